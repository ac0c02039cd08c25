// The rebuild's programs: adapters over the real address sets, iptables
// manager and proxy control.
//
// Each adapter makes its real object when it is made itself (when the
// rebuild reaches that step) and keeps it until it is destroyed, so the
// address sets' file lock, taken by generate_configuration, is held as long
// as the rebuild keeps the adapter. Before every call the attributes the
// rebuild set on the adapter are handed to the real object: the large ones
// (the configuration, the rule lists) are moved there for the call and moved
// back after it, whatever the call does; the small ones are copied.
//
// The working configuration is one object shared by the three programs.
// None of the three changes its `configuration`: Ipset and Iptables only
// read it (their look-ups test for a key before they index), and Squid reads
// it for the helper data and the route rules' addresses (rewriting its own
// `active_route_rules`, not the configuration). So separate copies behave
// as the one shared object would, and nothing needs to flow from one program
// to the next. What the real objects change in their own attributes (the
// iptables records' rewrites, the route rules' addresses) comes back to the
// adapter with the move.
//
// Putting iptables back reloads its static base set, which empties the
// mangle table, and with it the marks of traffic shaping and policy routing
// (their own chains, made by their scripts). The iptables adapter's restore
// therefore runs the two marking scripts in force again afterwards: the
// copies the QoS and route managers keep of the script they last ran, and
// only while no flush went through since (helpers/files.hpp). A rolled-back
// rebuild leaves the marks as they were, or as a shaping or routing task
// that had already finished or flushed left them; a script written but never
// run, or flushed, never comes back from there.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/ipset.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/squid.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/process.hpp"

namespace library::firewall::firewall {

namespace {

using library::helper::settings::Paths;

// `value` moved into `slot` for the length of one call, and back after it.
template <typename T>
class Lent {
public:
    Lent(T& value, T& slot) : value_(value), slot_(slot) { slot_ = std::move(value_); }
    ~Lent() { value_ = std::move(slot_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    T& value_;
    T& slot_;
};

class RealIpset final : public IpsetProgram {
public:
    void generate_configuration() override {
        Lent lent(configuration, real_.configuration);
        real_.generate_configuration();
    }
    bool apply_config() override {
        Lent lent(configuration, real_.configuration);
        return real_.apply_config();
    }
    bool restore() override {
        Lent lent(configuration, real_.configuration);
        return real_.restore();
    }
    void destroy_stale_sets() override { ipset::Ipset::destroy_stale_sets(); }

private:
    ipset::Ipset real_;
};

class RealIptables final : public IptablesProgram {
public:
    void generate_configuration() override {
        Attributes attributes(*this);
        real_.generate_configuration();
    }
    bool set_static_ruleset() override {
        Attributes attributes(*this);
        return real_.set_static_ruleset();
    }
    bool apply_config() override {
        Attributes attributes(*this);
        return real_.apply_config();
    }
    bool restore() override {
        bool restored = false;
        {
            Attributes attributes(*this);
            restored = real_.restore();
        }
        reapply_marks();
        return restored;
    }

    // The shaping and routing marking scripts in force, run again; one that
    // fails is reported and the other still runs.
    void reapply_marks() {
        for (const std::string_view script : {Paths::System::qos, Paths::System::routes}) {
            const std::string path = helpers::files::in_force_record(std::string(script));
            std::error_code error;
            if (!std::filesystem::is_regular_file(path, error)) continue;
            const auto run =
                helper::helper::Helper::run_process(platform::process::shell_quote(path), kMarkTimeout);
            if (!run.successful)
                real_.log.error("Marks of " + path + " not put back: " + run.error.value_or("exit status"),
                                "iptables.restore");
        }
    }

private:
    static constexpr double kMarkTimeout = 30;

    struct Attributes {
        explicit Attributes(RealIptables& self)
            : configuration(self.configuration, self.real_.configuration),
              rules(self.rules, self.real_.rules) {
            self.real_.ips_active = self.ips_active;
            self.real_.proxy_active = self.proxy_active;
            self.real_.mode = self.mode;
            self.real_.ts_enabled = self.ts_enabled;
        }
        Lent<json> configuration;
        Lent<std::vector<RuleRecord>> rules;
    };

    iptables::Iptables real_;
};

class RealSquid final : public SquidProgram {
public:
    bool start() override {
        Attributes attributes(*this);
        return real_.start();
    }
    bool stop() override {
        Attributes attributes(*this);
        return real_.stop();
    }
    bool configure_proxy_helper_db() override {
        Attributes attributes(*this);
        return real_.configure_proxy_helper_db();
    }
    void generate_configuration(const json& network_information) override {
        Attributes attributes(*this);
        real_.generate_configuration(network_information);
    }
    bool apply_config() override {
        Attributes attributes(*this);
        return real_.apply_config();
    }
    bool restore() override {
        Attributes attributes(*this);
        return real_.restore();
    }
    bool reload() override {
        Attributes attributes(*this);
        return real_.reload();
    }

private:
    struct Attributes {
        explicit Attributes(RealSquid& self)
            : configuration(self.configuration, self.real_.configuration),
              rules(self.rules, self.real_.rules),
              active_route_rules(self.active_route_rules, self.real_.active_route_rules) {
            self.real_.state = self.state;
            self.real_.antivirus_state = self.antivirus_state;
        }
        Lent<json> configuration;
        Lent<std::vector<helpers::rules::FirewallRule>> rules;
        Lent<json> active_route_rules;
    };

    squid::Squid real_;
};

}  // namespace

RebuildPrograms real_programs() {
    return {
        .ipset = [] { return std::unique_ptr<IpsetProgram>(std::make_unique<RealIpset>()); },
        .iptables = [] { return std::unique_ptr<IptablesProgram>(std::make_unique<RealIptables>()); },
        .squid = [] { return std::unique_ptr<SquidProgram>(std::make_unique<RealSquid>()); },
    };
}

}  // namespace library::firewall::firewall
