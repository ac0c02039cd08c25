#pragma once
// An uplink as the uplink init script sets it up, in the test's own network
// namespace, for the QoS scripts: a bridge-mode macvlan "qmv0" (10.9.0.2/24)
// on a tap whose file this object holds open (so the link has a carrier),
// with routing mark 5, its IFB "ifb105" and the qdiscs of the init script
// (rendered from the real template). The far end is a second macvlan in a
// child network namespace, with 10.9.0.1 and 10.9.0.3.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "platform/template.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/held_tap.hpp"

namespace qos_test {

using json = nlohmann::ordered_json;
using vesk::testing::sh;

inline std::string must(const std::string& command) {
    const auto result = sh(command);
    if (result.status != 0) throw std::runtime_error(command + ": " + result.output);
    return result.output;
}

class Uplink {
public:
    static constexpr const char* kName = "qmv0";
    static constexpr const char* kIfb = "ifb105";

    Uplink() {
        sh("ip link set lo up");
        tap_ = vesk::testing::HeldTap("qtap");
        if (!tap_.held()) throw std::runtime_error("cannot make the tap");
        must("ip link set qtap up");
        must("ip link add qmv0 link qtap type macvlan mode bridge");
        must("ip link add qmv1 link qtap type macvlan mode bridge");
        far_ = ::fork();
        if (far_ == 0) {
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        // The child is in its own namespace once its link differs from ours.
        for (int i = 0; i < 500 && sh("[ \"$(readlink /proc/" + std::to_string(far_) +
                                      "/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ]")
                                           .status != 0;
             ++i)
            ::usleep(10000);
        must("ip link set qmv1 netns " + std::to_string(far_));
        far("ip link set lo up && ip addr add 10.9.0.1/24 dev qmv1 && ip addr add 10.9.0.3/24 dev qmv1 && "
            "ip link set qmv1 up");
        must("ip addr add 10.9.0.2/24 dev qmv0 && ip link set qmv0 up");

        platform::templates::Options options;
        options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
        const std::string script = platform::templates::render_file(
            vesk::testing::source_dir() / "templates/network/route_script.template",
            json{{"name", kName}, {"mark", 5}}, options);
        vesk::testing::write_file("/tmp/qos-test-uplink.sh", script);
        must("bash /tmp/qos-test-uplink.sh");
        // Uplink routing's marks, which QoS must leave as they are.
        must(
            "iptables -t mangle -A PREROUTING -i qmv0 -j MARK --set-mark 5 && "
            "iptables -t mangle -A POSTROUTING -o qmv0 -j CONNMARK --save-mark");
    }

    ~Uplink() {
        if (far_ > 0) {
            ::kill(far_, SIGKILL);
            ::waitpid(far_, nullptr, 0);
        }
        sh("ip link del qmv0; ip link del ifb105; ip link del qtap");
        tap_.close();
    }
    Uplink(const Uplink&) = delete;
    Uplink& operator=(const Uplink&) = delete;

    // Runs a command in the far end's namespace.
    std::string far(const std::string& command) const {
        return must("nsenter -t " + std::to_string(far_) + " -n sh -c " +
                    platform::process::shell_quote(command));
    }
    pid_t far_pid() const { return far_; }

private:
    vesk::testing::HeldTap tap_;
    pid_t far_ = -1;
};

// What the QoS scripts make, without counters: the mangle table, the classes
// of the uplink and its IFB, and the IFB's filters.
inline std::string shaping_state() {
    return must("iptables-save -t mangle | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'") + "--\n" +
           must("tc class show dev qmv0") + "--\n" + must("tc class show dev ifb105") + "--\n" +
           must("tc filter show dev ifb105 parent 1:");
}

// A selected rule as the selection hands it over.
inline json rule(long long sub_class, json source_type, json source_id, json destination_type,
                 json destination_id, long long limit_rx, long long limit_tx,
                 const std::string& unit = "mbit") {
    return json{{"rule_id", sub_class},
                {"source_type", source_type},
                {"source_id", source_id},
                {"destination_type", destination_type},
                {"destination_id", destination_id},
                {"priority", 2},
                {"limit_rx", limit_rx},
                {"ceil_rx", nullptr},
                {"burst_rx", nullptr},
                {"limit_tx", limit_tx},
                {"ceil_tx", nullptr},
                {"burst_tx", nullptr},
                {"limit_unit", unit},
                {"ceil_unit", nullptr},
                {"burst_unit", nullptr},
                {"optimization", nullptr},
                {"sub_class_id", sub_class},
                {"modules", nullptr}};
}

inline json rule_set(json no_source, json ip = json::array(), json user = json::array()) {
    return json{{"no_source", std::move(no_source)}, {"ip", std::move(ip)},    {"device", json::array()},
                {"user", std::move(user)},           {"group", json::array()}, {"interface", json::array()},
                {"network", json::array()}};
}

}  // namespace qos_test
