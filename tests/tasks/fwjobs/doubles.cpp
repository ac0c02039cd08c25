// Doubles of the programs a firewall rebuild drives, put into the firewall
// facade of every process of the worker that runs tasks (loaded after
// tasks.fwjobs). Each double notes its calls in the list
// "test:fwjobs:programs" (database 0) as "<program>.<operation> <pid>"; the
// address sets' generation notes "ipset.generate start" and, after the
// seconds kept in "test:fwjobs:generate_seconds" (none when there is no
// such key), "ipset.generate end".

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "library/database/kvlink.hpp"
#include "tasks/fwjobs.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fw = library::firewall::firewall;

void note(const std::string& what) {
    library::database::kvlink::RedisClient("default").connection().execute_command(
        {"RPUSH", "test:fwjobs:programs", what + " " + std::to_string(::getpid())});
}

class IpsetDouble : public fw::IpsetProgram {
public:
    void generate_configuration() override {
        note("ipset.generate start");
        const json seconds = library::database::kvlink::RedisClient("default").connection().get(
            "test:fwjobs:generate_seconds");
        if (seconds.is_string())
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(seconds.get<std::string>())));
        note("ipset.generate end");
    }
    bool apply_config() override {
        note("ipset.apply");
        return true;
    }
    bool restore() override {
        note("ipset.restore");
        return true;
    }
};

class IptablesDouble : public fw::IptablesProgram {
public:
    void generate_configuration() override { note("iptables.generate"); }
    bool set_static_ruleset() override {
        note("iptables.static");
        return true;
    }
    bool apply_config() override {
        note("iptables.apply");
        return true;
    }
    bool restore() override {
        note("iptables.restore");
        return true;
    }
};

class SquidDouble : public fw::SquidProgram {
public:
    bool start() override {
        note("squid.start");
        return true;
    }
    bool stop() override {
        note("squid.stop");
        return true;
    }
    bool configure_proxy_helper_db() override {
        note("squid.helper_db");
        return true;
    }
    void generate_configuration(const json&) override { note("squid.generate"); }
    bool apply_config() override {
        note("squid.apply");
        return true;
    }
    bool restore() override {
        note("squid.restore");
        return true;
    }
    bool reload() override {
        note("squid.reload");
        return true;
    }
};

void install_doubles() {
    tasks::fwjobs::firewall().firewall->programs = {
        .ipset = [] { return std::make_unique<IpsetDouble>(); },
        .iptables = [] { return std::make_unique<IptablesDouble>(); },
        .squid = [] { return std::make_unique<SquidDouble>(); },
    };
}

struct Installation {
    Installation() { tasks::taskhub::executer().signals().child_after_fork.push_back(install_doubles); }
} installation;

}  // namespace
