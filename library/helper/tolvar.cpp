/*
 * Runs the watchdog loop: the constructor pairs each name of a fixed table with a pointer to the
 * control object owning it, and run repeats a pass over those pairs with a pause after each. A
 * pass calls check_service through the variant and logs what is thrown, so one failing check does
 * not keep the next from running.
 */
#include "library/helper/tolvar.hpp"

#include <stdexcept>
#include <thread>

#include "library/helper/settings.hpp"

namespace library::helper::tolvar {
namespace {

using settings::Paths;

enum class Owner { vesk, ips, antivirus };

struct Watched {
    const char* name;
    Owner owner;
};

// The watchdog itself, the network-services daemon and the logging daemon
// are not watched.
constexpr Watched watch_list[] = {
    {"receiver", Owner::vesk},       {"transmitter", Owner::vesk},   {"setup", Owner::vesk},
    {"alert_log", Owner::vesk},      {"interface_log", Owner::vesk}, {"http_log_sender", Owner::vesk},
    {"dpi_log_sender", Owner::vesk}, {"av-redir", Owner::vesk},      {"ips", Owner::ips},
    {"av", Owner::antivirus},        {"dhcrelay_log", Owner::vesk},  {"worker", Owner::vesk},
    {"beat", Owner::vesk},
};

// Wrapped in a plain function because std::this_thread::sleep_for is a template, which a
// std::function can't take by name.
void sleep_for(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace

std::vector<std::string> watched_names() {
    std::vector<std::string> names;
    for (const auto& entry : watch_list) names.emplace_back(entry.name);
    return names;
}

Tolvar::Tolvar() : Tolvar([] { return std::make_unique<IPS>(); }) {}

Tolvar::Tolvar(const std::function<std::unique_ptr<IPS>()>& make_ips)
    : log(std::string(Paths::Logs::Tags::tolvar)), vesk(), ips(make_ips()), antivirus(), pause(sleep_for) {
    if (!ips) throw std::invalid_argument("the watchdog needs an IPS control");
    for (const auto& entry : watch_list) {
        CheckObject module;
        // A new Owner value needs a case here; without one, module would stay a null Vesk pointer
        // and be called through.
        switch (entry.owner) {
            case Owner::vesk: module = &vesk; break;
            case Owner::ips: module = ips.get(); break;
            case Owner::antivirus: module = &antivirus; break;
        }
        // Points into this object's own members, so replacing ips later would leave the list with
        // a dangling pointer.
        services.push_back({entry.name, module});
    }
}

std::optional<bool> Tolvar::check_service(const std::string& service_name,
                                          const CheckObject& service_module) {
    log.info("Checking " + service_name, log_definer);
    // Compiles only while all three control classes offer check_service with a result that fits
    // std::optional<bool>.
    return std::visit(
        [&](auto* object) -> std::optional<bool> { return object->check_service(service_name); },
        service_module);
}

void Tolvar::log_error(const std::exception& error) {
    log.exception(error, log_definer);
}

void Tolvar::log_unknown_error() {
    log_error(std::runtime_error("an error of unknown kind"));
}

void Tolvar::run_cycle() {
    try {
        for (const auto& service : services) {
            // The inner handlers deal with the check itself; the outer ones take what is thrown
            // while such an error is being logged.
            try {
                check_service(service.name, service.module);
            } catch (const std::exception& error) {
                log_error(error);
            } catch (...) {
                log_unknown_error();
            }
        }
    } catch (const std::exception& error) {
        log_error(error);
    } catch (...) {
        log_unknown_error();
    }
}

void Tolvar::run() {
    log.info("Service started", log_definer);
    for (;;) {
        run_cycle();
        // The pause follows the pass, so a pass of 30 seconds puts 90 seconds between two starts.
        pause(cycle_pause);
    }
}

}  // namespace library::helper::tolvar
