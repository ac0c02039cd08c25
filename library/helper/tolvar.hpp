#pragma once
// The service watchdog: a fixed list of the node's watched services, checked
// one after another, then a pause of 60 seconds, for ever. The watchdog
// decides nothing itself: each entry hands its name to the `check_service`
// of the object that owns the service (the node service table, the IPS
// control or the antivirus control) and the loop goes on whatever the
// outcome. An error of one check is logged and the next entry is checked.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/firewall/antivirus.hpp"
#include "library/helper/logger.hpp"
#include "library/ips/ips.hpp"
#include "library/system/vesk.hpp"

namespace library::helper::tolvar {

using firewall::antivirus::Clamav;
using ips::ips::IPS;
using system::vesk::Vesk;

// The object that checks a watched service: one of the watchdog's own three.
using CheckObject = std::variant<Vesk*, IPS*, Clamav*>;

struct WatchedService {
    std::string name;  // passed unchanged to the check
    CheckObject module;
};

class Tolvar {
public:
    static constexpr std::chrono::seconds cycle_pause{60};

    // Builds the watchdog's log, then its node service table, IPS control and
    // antivirus control (in this order), then the list. Errors pass on.
    Tolvar();
    // The same with an IPS control that `make_ips` builds, in its turn
    // (another implementation of its check).
    explicit Tolvar(const std::function<std::unique_ptr<IPS>()>& make_ips);
    Tolvar(const Tolvar&) = delete;
    Tolvar& operator=(const Tolvar&) = delete;

    // Writes "Checking <name>" and returns what the check returned; errors
    // pass on.
    std::optional<bool> check_service(const std::string& service_name, const CheckObject& service_module);
    // One pass over the list: every entry is checked in order; an error of
    // one entry is logged and the pass goes on; any other error is logged
    // and ends the pass.
    void run_cycle();
    // "Service started", then passes for ever, each followed by `pause`.
    // Ends only by an error of `pause` itself.
    [[noreturn]] void run();

    logger::Log log;
    std::string log_definer = "Tolvar";
    Vesk vesk;
    std::unique_ptr<IPS> ips;
    Clamav antivirus;
    std::vector<WatchedService> services;
    // Waits between passes; replaceable so a pass can be driven without
    // waiting a minute.
    std::function<void(std::chrono::seconds)> pause;

private:
    void log_error(const std::exception& error);
    void log_unknown_error();
};

// The watched services' names, in checking order.
std::vector<std::string> watched_names();

}  // namespace library::helper::tolvar
