#pragma once
// Doubles of the address sets, iptables and the proxy for the rebuild's
// tests. All the doubles a Journal makes write into that journal, in one
// order: their making ("ipset.new"), every call ("iptables.apply_config"),
// and their end ("squid.destroyed"), with what the call saw of the
// attributes the rebuild sets. A fault makes a call answer false or raise
// (a making that raises leaves no object).

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "library/firewall/firewall.hpp"

namespace firewall_test {

namespace doubles {

using json = nlohmann::ordered_json;
using library::firewall::firewall::IpsetProgram;
using library::firewall::firewall::IptablesProgram;
using library::firewall::firewall::RebuildPrograms;
using library::firewall::firewall::RuleRecord;
using library::firewall::firewall::SquidProgram;
using library::firewall::helpers::rules::FirewallRule;
using library::firewall::helpers::rules::ForwardRule;

enum class Fault { none, answer_false, raise };

struct Journal {
    std::vector<std::string> calls;
    // What each call saw, by "<program>.<operation>" (the last such call).
    std::map<std::string, json> seen;
    std::map<std::string, Fault> faults;
    // Appended to each "<program>.destroyed" entry when set.
    std::function<std::string()> probe;

    // Notes the call; false when it is to answer false; raises when told to.
    bool call(const std::string& name, json attributes = json::object()) {
        calls.push_back(name);
        seen[name] = std::move(attributes);
        const auto fault = faults.find(name);
        if (fault == faults.end() || fault->second == Fault::none) return true;
        if (fault->second == Fault::raise) throw std::runtime_error(name + " raised");
        return false;
    }
    void destroyed(const std::string& program) {
        calls.push_back(program + ".destroyed" + (probe ? probe() : ""));
    }

    RebuildPrograms programs();
};

// The ids of rule records: a firewall rule's rule id, a port forward's id.
inline json rule_ids(const std::vector<RuleRecord>& rules) {
    json ids = json::array();
    for (const auto& record : rules) {
        if (const auto* rule = std::get_if<FirewallRule>(&record))
            ids.push_back(rule->rule_id);
        else
            ids.push_back(std::get<ForwardRule>(record).id);
    }
    return ids;
}
inline json rule_ids(const std::vector<FirewallRule>& rules) {
    json ids = json::array();
    for (const auto& rule : rules) ids.push_back(rule.rule_id);
    return ids;
}

class IpsetDouble final : public IpsetProgram {
public:
    explicit IpsetDouble(Journal& journal) : journal_(journal) {}
    ~IpsetDouble() override { journal_.destroyed("ipset"); }
    void generate_configuration() override { journal_.call("ipset.generate_configuration", seen()); }
    bool apply_config() override { return journal_.call("ipset.apply_config", seen()); }
    bool restore() override { return journal_.call("ipset.restore", seen()); }

private:
    json seen() const { return {{"configuration", configuration}}; }
    Journal& journal_;
};

class IptablesDouble final : public IptablesProgram {
public:
    explicit IptablesDouble(Journal& journal) : journal_(journal) {}
    ~IptablesDouble() override { journal_.destroyed("iptables"); }
    void generate_configuration() override { journal_.call("iptables.generate_configuration", seen()); }
    bool set_static_ruleset() override { return journal_.call("iptables.set_static_ruleset", seen()); }
    bool apply_config() override { return journal_.call("iptables.apply_config", seen()); }
    bool restore() override { return journal_.call("iptables.restore", seen()); }

private:
    json seen() const {
        return {{"ips_active", ips_active},
                {"proxy_active", proxy_active},
                {"mode", mode},
                {"configuration", configuration},
                {"ts_enabled", ts_enabled ? json(*ts_enabled) : json(nullptr)},
                {"rules", rule_ids(rules)}};
    }
    Journal& journal_;
};

class SquidDouble final : public SquidProgram {
public:
    explicit SquidDouble(Journal& journal) : journal_(journal) {}
    ~SquidDouble() override { journal_.destroyed("squid"); }
    bool start() override { return journal_.call("squid.start", seen()); }
    bool stop() override { return journal_.call("squid.stop", seen()); }
    bool configure_proxy_helper_db() override {
        return journal_.call("squid.configure_proxy_helper_db", seen());
    }
    void generate_configuration(const json& network_information) override {
        json attributes = seen();
        attributes["network_information"] = network_information;
        journal_.call("squid.generate_configuration", std::move(attributes));
    }
    bool apply_config() override { return journal_.call("squid.apply_config", seen()); }
    bool restore() override { return journal_.call("squid.restore", seen()); }
    bool reload() override { return journal_.call("squid.reload", seen()); }

private:
    json seen() const {
        return {{"state", state},
                {"antivirus_state", antivirus_state},
                {"configuration", configuration},
                {"rules", rule_ids(rules)},
                {"active_route_rules", active_route_rules}};
    }
    Journal& journal_;
};

inline RebuildPrograms Journal::programs() {
    return {
        .ipset =
            [this] {
                call("ipset.new");
                return std::unique_ptr<IpsetProgram>(std::make_unique<IpsetDouble>(*this));
            },
        .iptables =
            [this] {
                call("iptables.new");
                return std::unique_ptr<IptablesProgram>(std::make_unique<IptablesDouble>(*this));
            },
        .squid =
            [this] {
                call("squid.new");
                return std::unique_ptr<SquidProgram>(std::make_unique<SquidDouble>(*this));
            },
    };
}

}  // namespace doubles

}  // namespace firewall_test
