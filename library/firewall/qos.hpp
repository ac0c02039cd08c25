#pragma once
// Traffic shaping: the QoS rule manager.
//
// A cycle selects the QoS rules that apply now (their time window is open
// and the users, groups, devices or networks they name are active or known
// here), numbers their shaping classes, renders two scripts from them and
// runs them in place of the rules in force:
//
//   marking script  (iptables) the mangle chain QOS_CLASSIFY, jumped to from
//                   FORWARD and OUTPUT, puts upload traffic into the class
//                   1:<sub-class> with CLASSIFY. It sets the packet's
//                   priority only: the packet and connection marks belong to
//                   uplink routing and are never touched.
//   shaping script  (tc) one htb class 1:<sub-class> per rule on every
//                   uplink (upload) and on its IFB device (download), and on
//                   the IFB the u32 address filters that pick download
//                   classes (packets redirected there have not passed
//                   iptables, so nothing iptables does can classify them).
//
// Both scripts rebuild their whole part in one transaction (iptables-restore,
// tc -batch), so running one twice leaves the same rules. The flush script
// (Paths::Scripts::qos_rules_flush) removes what they made and nothing else.

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/firewall/helpers/common.hpp"

namespace library::firewall::qos {

using json = nlohmann::ordered_json;

// The lists of a selected QoS rule set, in their order.
inline constexpr std::array<std::string_view, 7> buckets{"no_source", "ip",        "device", "user",
                                                         "group",     "interface", "network"};

// The class minor number the uplinks' htb root sends unclassified traffic
// to ("default 10", read as hex): no rule may own it.
inline constexpr long long uplink_default_class = 0x10;

// The two scripts of one rule set.
struct Scripts {
    std::string marking;
    std::string shaping;
};

// Renders both templates of `folder` with `data` (a selected rule set or
// null). Every value reaches the scripts as one quoted shell word.
Scripts render_scripts(const std::filesystem::path& folder, std::string_view marking_template,
                       std::string_view shaping_template, const json& data);

// Why a selected rule (its field map, after the rewrites) cannot reach the
// scripts, or nothing when every value is of its kind: addresses and
// networks (IPv4), interface names, user and group ids, rates and bursts not
// negative, priority 2 to 4, units, sub-class 1 to 65535 but not the
// uplinks' default class.
std::optional<std::string> script_value_problem(const json& rule);

class QOS : public helpers::common::PolicyRules {
public:
    QOS();

    // The selected QoS rule set {no_source, ip, device, user, group,
    // interface, network} for this moment. `kwargs` is the record of the
    // task in progress, the parent of the rule fetch sent when the rules
    // file is missing.
    json get_active_rules(json& kwargs);
    // The whole cycle: select, back up the scripts in force, write the new
    // ones, flush the rules in force (sub-task), apply. The result of apply.
    bool recreate_rules(json& kwargs);
    // Runs the marking script, then the shaping script. When either fails,
    // logs it ("qos.apply"), keeps both new scripts as failure copies, puts
    // the backups back and runs them; false. failed_script names it.
    bool apply_config() override;
    // Renders both scripts (both before either is written) and writes them
    // executable.
    void write_configuration() override;
    // Copies the scripts in force to their backups; true.
    bool backup() override;
    void generate_configuration() override;
    // Puts the backups back and runs them, the shaping script first; false
    // when there is no marking backup (nothing is changed then).
    bool restore() override;
    // The flush script; once it went through, the marking script has no
    // record in force any more (helpers/files.hpp). A run of the marking
    // script that went through (apply or restore) is recorded.
    bool flush_current_ruleset() override;

    std::string tc_config_path;
    std::string tc_backup_config_path;
    std::string tc_template_name;
    std::string fail_copy = "/tmp/qos.fail";
    std::string tc_fail_copy = "/tmp/tc_qos.fail";
    // Expiry of, and longest wait for, the sub-tasks of a cycle.
    double subtask_seconds = 100;
    // The script whose run failed in the last apply_config, or nothing.
    std::optional<std::string> failed_script;
};

}  // namespace library::firewall::qos
