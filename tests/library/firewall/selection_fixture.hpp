/*
 * Puts rules, cloud answers and a clock in place and asks Firewall which rules and port forwards
 * are in force. A test builds maps with rule() and forward(), stores them with rule_file(),
 * describes private interfaces with controller() or edge(), then calls selection() or timed() and
 * can reduce the result with ids(). SetUp changes state outside the process, namely a script at
 * its installed path, kernel address sets and files under /tmp, and TearDown undoes it. Tests that
 * share this host state must therefore not run at the same time.
 */
#pragma once
// A node for the rule selection's tests: the firewall node with a devices
// configuration, private interfaces at the stand-in cloud, a site script
// that loads the address set site_7 in this namespace, and a fixed clock.

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "library/firewall/helpers/module.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace firewall_test {

using library::firewall::firewall::ActiveRules;
using library::firewall::firewall::RuleRecord;
using library::firewall::firewall::RuleSelection;
using library::firewall::helpers::rules::FirewallRule;
using library::firewall::helpers::rules::ForwardRule;
using policy_test::kDevices;
using policy_test::kFolder;
using policy_test::kRuleFile;
using vesk::testing::sh;

// SetUp overwrites this path, so its earlier content is kept in saved_script_ for TearDown.
inline constexpr const char* kSiteScript = "/opt/control.setvesk/scripts/apply_all_site_ipset.sh";
// Where the stand-in apply-all script finds the site scripts it runs.
inline constexpr const char* kSitesFolder = "/tmp/site_scripts";
// Gains one line per run of the apply-all script, which lets a test count the runs. SetUp deletes
// it so that counting starts at zero.
inline constexpr const char* kSiteRuns = "/tmp/site_script_runs";

// 2024-01-01 00:00:00 UTC was a Monday.
inline constexpr std::time_t kMonday = 1704067200;
// The hour is in UTC: monday_at(12, 0) is 1704067200 + 43200 = 1704110400. In Tokyo, nine hours
// ahead, 15:00 UTC is already Tuesday.
inline std::time_t monday_at(int hour, int minute) {
    return kMonday + hour * 3600 + minute * 60;
}

// The same address is the key of the active device in configuration(); the two must stay in step.
inline const char* const kActiveMac = "aa:bb:cc:00:00:01";

class SelectionTest : public FirewallTest {
protected:
    void SetUp() override {
        FirewallTest::SetUp();
        // Clears sets an aborted run may have left, so that a site set found later was made during
        // this test.
        destroy_site_sets();
        fs::remove(kSiteRuns);
        // Must happen before the write below, which replaces the file.
        if (fs::exists(kSiteScript)) saved_script_ = read_file(kSiteScript);
        // The apply-all script's shape: every site script of the sites folder.
        fs::create_directories(fs::path(kSiteScript).parent_path());
        // With an empty sites folder the shell leaves the pattern unexpanded, and the -x check
        // then skips it. The script exits 0 whatever the site scripts return.
        write_file(kSiteScript, "#!/bin/sh\necho run >> " + std::string(kSiteRuns) + "\nfor script in " +
                                    kSitesFolder +
                                    "/*; do [ -x \"$script\" ] && \"$script\"; done\nexit 0\n");
        ::chmod(kSiteScript, 0755);
        // The site script uses -exist for both commands, so running it again is no error.
        fs::create_directories(kSitesFolder);
        write_file(
            std::string(kSitesFolder) + "/site_7.sh",
            "#!/bin/sh\nipset create -exist site_7 hash:net\nipset add -exist site_7 192.168.70.0/24\n");
        ::chmod((std::string(kSitesFolder) + "/site_7.sh").c_str(), 0755);
        // The zone differs from UTC so that a mix-up shows: a window of 20:00-22:00 is open at
        // this moment in Tokyo time but closed in UTC.
        clock_at(monday_at(12, 0), "Asia/Tokyo");  // 21:00 on Monday in Tokyo
    }
    void TearDown() override {
        library::firewall::helpers::module::set_time_source({});
        destroy_site_sets();
        // With an error code the removals do not throw, so a failed one cannot keep the rest of
        // the clean-up from running.
        std::error_code ignored;
        fs::remove_all(kSitesFolder, ignored);
        fs::remove(kSiteRuns, ignored);
        if (saved_script_) {
            write_file(kSiteScript, *saved_script_);
            ::chmod(kSiteScript, 0755);
        } else {
            // There was no script before the test, so none is left behind.
            fs::remove(kSiteScript, ignored);
        }
        FirewallTest::TearDown();
    }
    // Works on every set whose name contains site_, not only the site_7 created here.
    static void destroy_site_sets() {
        sh("for s in $(ipset list -n 2>/dev/null | grep site_); do ipset destroy $s; done");
    }
    static void clock_at(std::time_t when, const std::string& zone) {
        // The lambda holds a copy of `when` because it is called long after this function has
        // returned.
        library::firewall::helpers::module::set_time_source({[when] { return when; }, zone});
    }

    static json configuration() {
        return json::parse(R"({
            "Devices": {"active": {"aa:bb:cc:00:00:01": "192.168.1.10"}, "bypass": {}},
            "Users": {"12": ["192.168.1.10"], "13": []},
            "Groups": {"4": ["192.168.1.10"]},
            "Tags": {"3": ["192.168.1.10"]}})");
    }
    static void rule_file(const json& rules) { write_file(kRuleFile, platform::json_text::compact(rules)); }

    // A controller's private interface.
    void controller(long long id, const json& network) {
        // The null target_private_interface_id is what sets this answer apart from that of an
        // edge. `network` is JSON so that a test can also pass null.
        cloud_.on("GET", "/interfaces/private/" + std::to_string(id),
                  CannedReply{200, platform::json_text::compact({{"id", id},
                                                                 {"name", "lan" + std::to_string(id)},
                                                                 {"ip", nullptr},
                                                                 {"network", network},
                                                                 {"target_private_interface_id", nullptr}})});
    }
    // An edge's private interface `id`, bound to the controller interface
    // `master` with the edge network and the controller network.
    void edge(long long id, long long master, const json& edge_network, const json& master_network) {
        cloud_.on("GET", "/interfaces/private/" + std::to_string(id),
                  CannedReply{200, platform::json_text::compact({{"id", id},
                                                                 {"name", "edge" + std::to_string(id)},
                                                                 {"network", "192.0.2.0/24"},
                                                                 {"target_private_interface_id", master}})});
        cloud_.on("GET", "/interfaces/private/" + std::to_string(master),
                  CannedReply{200, platform::json_text::compact({{"id", master},
                                                                 {"name", "c" + std::to_string(master)},
                                                                 {"network", master_network},
                                                                 {"edge_network", edge_network}})});
    }

    static RuleSelection selection(Firewall& firewall, const json& devices = configuration()) {
        // get_active_rules returns a variant; std::get throws if it holds the other alternative,
        // which fails the test.
        return std::get<RuleSelection>(firewall.get_active_rules(devices));
    }
    static bool timed(Firewall& firewall, const json& devices = configuration()) {
        // The second argument true makes the same call answer with a bool in place of the records.
        return std::get<bool>(firewall.get_active_rules(devices, true));
    }
    // The rule id (firewall rule) or id (port forward) of every record.
    static std::vector<json> ids(const RuleSelection& rules) {
        std::vector<json> found;
        // A missing selection and an empty one both give an empty list, so a test that must tell
        // them apart has to look at the selection itself.
        if (!rules) return found;
        for (const RuleRecord& record : *rules) {
            if (const auto* rule = std::get_if<FirewallRule>(&record))
                found.emplace_back(rule->rule_id);
            else
                found.push_back(std::get<ForwardRule>(record).id);
        }
        return found;
    }

    // The error lines with `definer` written since the test began.
    std::vector<std::string> errors_of(const std::string& definer) const {
        std::vector<std::string> found;
        for (const auto& line : new_errors())
            if (line.find("| " + definer + ": ") != std::string::npos) found.push_back(line);
        return found;
    }

    // Empty when no script existed, which differs from a script with empty text.
    std::optional<std::string> saved_script_;
};

// A firewall rule map; `extra` members are added or replace the defaults.
inline json rule(long long id, const std::string& source_type, const json& source_id,
                 const std::string& destination_type, const json& destination_id,
                 const json& extra = json::object()) {
    json map = {{"id", id},
                {"source_type", source_type},
                {"source_id", source_id},
                {"destination_type", destination_type},
                {"destination_id", destination_id},
                {"action", "allow"},
                {"destination_factor_type", ""},
                {"destination_factor_id", ""},
                {"module", nullptr},
                {"status", true}};
    // Replaces a default or adds a member; a null value is stored, not skipped.
    for (const auto& [key, value] : extra.items()) map[key] = value;
    return map;
}

// A port-forward rule map with its schedule.
inline json forward(long long id, const json& schedule) {
    // Forwards TCP port 8080 to port 80 on the active device's address. The status is true, so the
    // schedule is what a test varies to switch the record on or off.
    return {{"id", id},
            {"action", "forward"},
            {"description", "web"},
            {"destination", {{"type", "ip"}, {"id", "192.168.1.10"}}},
            {"in_interfaces", json::array({{{"id", 2}}})},
            {"ports",
             {{"from", json::array({{{"proto", "tcp"}, {"port", {{"number", 8080}}}}})},
              {"to", json::array({{{"proto", "tcp"}, {"port", {{"number", 80}}}}})}}},
            {"schedule_at", schedule},
            {"sdn_id", 1},
            {"sources", json::array({{{"type", "ip"}, {"id", "0.0.0.0/0"}}})},
            {"status", true},
            {"created_at", "2024-01-01 00:00:00"},
            {"updated_at", "2024-01-01 00:00:00"}};
}

}  // namespace firewall_test
