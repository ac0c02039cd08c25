// The active rule selection: which rules of the rule file apply to the users,
// groups, devices, tags, sites and private networks present, inside their
// time windows, with private network ends rewritten into addresses.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/library/firewall/selection_fixture.hpp"

namespace firewall_test {
namespace {

// One rule of the table and what the selection makes of it.
struct Case {
    std::string what;
    json map;
    int selected;  // how many records of it are selected
    // The ends of a selected firewall rule (type, id, type, id); null: as given.
    json ends = nullptr;
    bool exception_line = false;  // one "FIREWALL RULE EXCEPTION" line names it
    int copies = 1;               // how often the map stands in the rule file
};

// Packs both ends into one JSON array so that a single comparison covers all four parts. JSON
// equality tells a number from a text, so 12 and "12" count as different ids here.
json ends(const std::string& source_type, const json& source_id, const std::string& destination_type,
          const json& destination_id) {
    return json::array({source_type, source_id, destination_type, destination_id});
}

// Gives the id as JSON text, so the number 1 becomes "1". That is the same key run() builds with
// std::to_string(rule_id), which lets the counts and the cases meet. The map must have an "id".
std::string id_text(const json& map) {
    return platform::json_text::compact(map["id"]);
}

class Selection : public SelectionTest {
protected:
    // Writes `before` and then the cases' maps as the rule file, selects, and
    // checks every case: how often it is selected, its ends, its error line,
    // and the order of the whole selection.
    RuleSelection run(const std::vector<Case>& cases, const json& before = json::array()) {
        // The maps in `before` stand ahead of the cases and get no entry in the expected order, so
        // they must be maps that select nothing and write no exception line. Otherwise the closing
        // checks of run() fail.
        json maps = before;
        for (const auto& c : cases)
            for (int n = 0; n < c.copies; ++n) maps.push_back(c.map);
        rule_file(maps);
        Firewall firewall;
        const RuleSelection selected = selection(firewall);

        // Each case adds its id as often as it should be selected, in table order. Two selected
        // copies of rule 37 therefore appear as 37, 37, and the comparison at the end also proves
        // that the selection keeps the order of the file.
        std::vector<json> expected_order;
        // The pointers refer to records inside `selected`, which is const and lives until run()
        // returns, so they stay valid during the checks below.
        std::map<std::string, std::vector<const FirewallRule*>> rules_by_id;
        std::map<std::string, int> count_by_id;
        for (const auto& c : cases)
            for (int n = 0; n < c.selected; ++n) expected_order.push_back(c.map["id"]);
        // No value means that nothing was selected. Both maps then stay empty and every lookup
        // below yields a count of zero or an empty list.
        if (selected)
            for (const RuleRecord& record : *selected) {
                // A record that is no FirewallRule must be a ForwardRule, since std::get throws on
                // any other alternative. Only firewall rules are kept by pointer, because only
                // they have ends to compare.
                if (const auto* rule = std::get_if<FirewallRule>(&record)) {
                    ++count_by_id[std::to_string(rule->rule_id)];
                    rules_by_id[std::to_string(rule->rule_id)].push_back(rule);
                } else {
                    ++count_by_id[platform::json_text::compact(std::get<ForwardRule>(record).id)];
                }
            }

        // Read after the selection has run, as the lines are written while it works.
        const auto lines = errors_of("FIREWALL RULE EXCEPTION");
        int expected_lines = 0;
        for (const auto& c : cases) {
            const std::string id = id_text(c.map);
            // operator[] creates a zero for an id that was not selected, which is what a case with
            // `selected` 0 expects. Counting goes by id, so two cases of one table must not share
            // an id; repeats are made with `copies`.
            EXPECT_EQ(count_by_id[id], c.selected) << c.what;
            // For a port forward or an unselected rule this list is empty and the body does not
            // run. That matters because at() throws on a map without the four end members.
            for (const FirewallRule* rule : rules_by_id[id]) {
                const json given = ends(c.map.at("source_type"), c.map.at("source_id"),
                                        c.map.at("destination_type"), c.map.at("destination_id"));
                // Without `ends` in the case, the rule must come back exactly as written in the
                // file, including whether an id was a number or a text. Network ends are the ones
                // that need expected values of their own.
                EXPECT_EQ(
                    ends(rule->source_type, rule->source_id, rule->destination_type, rule->destination_id),
                    c.ends.is_null() ? given : c.ends)
                    << c.what;
            }
            int lines_of_case = 0;
            // The comma and space after the id are part of the pattern. Without them the search
            // for id 1 would also hit the lines of rules 17 and 16.
            for (const auto& line : lines)
                if (line.find("[{\"rule_id\": " + id + ", ") != std::string::npos) ++lines_of_case;
            EXPECT_EQ(lines_of_case, c.exception_line ? 1 : 0) << c.what;
            expected_lines += c.exception_line ? 1 : 0;
        }
        // Catches exception lines that belong to no case, which the search by id above cannot see.
        EXPECT_EQ(static_cast<int>(lines.size()), expected_lines) << testing::PrintToString(lines);
        EXPECT_EQ(ids(selected), expected_order);
        return selected;
    }
};

TEST_F(Selection, EveryKindOfEndScheduleAndModule) {
    controller(3, "10.0.0.0/24");
    edge(5, 9, "10.1.0.0/24", "172.16.5.0/24");
    edge(6, 10, "10.2.1.0/16", "172.16.6.0/24");  // 10.2.1.0 lies beyond a /24
    // An empty network makes rule 27 drop out quietly, whereas the unknown interface 404 in rules
    // 25 and 26 costs an exception line each.
    controller(11, "");
    // Interface 404 is unknown to the cloud.
    const json web = {{"destination_factor_type", "website"}, {"destination_factor_id", "example.org"}};
    // The module is passed on as given, so a case can supply either a JSON object or a text. Rules
    // 29, 31, 36, 38 and 39 depend on this to tell a text that parses to something useful from one
    // that does not.
    const auto with_module = [](long long id, const json& module) {
        return rule(id, "user", 12, "ip", "8.8.8.8", {{"module", module}});
    };
    // The clock stands at 21:00 on Monday in Tokyo, 12:00 in UTC.
    const std::vector<Case> cases = {
        {"user id as integer against the text key", rule(1, "user", 12, "ip", "8.8.8.8"), 1},
        {"user id as text", rule(2, "user", "12", "ip", "8.8.8.8"), 1},
        {"user not present", rule(3, "user", 99, "ip", "8.8.8.8"), 0},
        {"user to a device not active", rule(4, "user", 12, "device", "aa:bb:cc:00:00:02"), 0},
        {"user to an active device", rule(5, "user", 13, "device", kActiveMac), 1},
        {"active device to a tag present", rule(6, "device", kActiveMac, "tag", 3), 1},
        {"active device to a tag absent", rule(7, "device", kActiveMac, "tag", 77), 1},
        {"device not active", rule(8, "device", "aa:bb:cc:00:00:09", "ip", "8.8.8.8"), 0},
        {"group present to an interface", rule(9, "group", 4, "interface", "eth1"), 1},
        {"group absent", rule(10, "group", 5, "ip", "8.8.8.8"), 0},
        {"tag present", rule(11, "tag", "3", "ip", "8.8.8.8"), 1},
        {"tag absent", rule(12, "tag", 77, "ip", "8.8.8.8"), 0},
        {"any to a device not active", rule(13, "any", "", "device", "aa:bb:cc:00:00:02"), 0},
        {"any to an address", rule(14, "any", "", "ip", "8.8.8.8"), 1},
        {"to site 7 as text, its set loaded by the site script",
         rule(15, "ip", "192.168.1.0/24", "site", "7"), 1},
        {"to a site whose set is not loaded", rule(16, "ip", "192.168.1.0/24", "site", 8), 0},
        {"to a site id that is no number", rule(17, "ip", "192.168.1.0/24", "site", "seven"), 0, nullptr,
         true},
        {"from site 7 to a user", rule(18, "site", 7, "user", 12), 1},
        {"to any without a factor type", rule(19, "user", 12, "any", ""), 0},
        {"to any with a website factor", rule(20, "user", 12, "any", "", web), 1},
        {"any to a controller network", rule(21, "any", "", "network", 3), 1,
         ends("any", "", "ip", "10.0.0.0/24")},
        {"the worked example: user 12 to edge interface 5", rule(22, "user", 12, "network", 5), 1,
         ends("user", 12, "ip", "172.16.5.0/24")},
        {"from an edge network", rule(23, "network", "5", "ip", "8.8.8.8"), 1,
         ends("ip", "172.16.5.0/24", "ip", "8.8.8.8")},
        {"to an edge network too large for its controller network", rule(24, "user", 12, "network", 6), 0},
        {"to an interface the cloud does not know", rule(25, "any", "", "network", 404), 0, nullptr, true},
        {"from an interface the cloud does not know", rule(26, "network", 404, "ip", "8.8.8.8"), 0, nullptr,
         true},
        {"to a controller interface without a network", rule(27, "user", 12, "network", 11), 0},
        {"status false is selected like any other",
         rule(28, "user", 12, "ip", "8.8.8.8", {{"status", false}}), 1},
        {"module text null", with_module(29, "null"), 1},
        {"module without time", with_module(30, {{"limit", {{"limit", 5}}}}), 1},
        {"module text naming time without the member", with_module(31, {{"note", "overtime"}}), 0},
        {"inside its window", with_module(32, {{"time", "M@20:00-22:00"}}), 1},
        {"malformed schedule", with_module(33, {{"time", "MT"}}), 0, nullptr, true},
        {"outside its window, after the malformed one", with_module(34, {{"time", "M@11:00-13:00"}}), 0},
        {"every day, after the malformed one", with_module(35, {{"time", "X"}}), 1},
        {"module that is no JSON", with_module(36, "overtime!"), 0, nullptr, true},
        {"identical maps, twice", rule(37, "user", 12, "ip", "8.8.4.4"), 2, nullptr, false, 2},
        {"module text that is no JSON and names no time", with_module(38, "limit=5"), 0, nullptr, true},
        {"module text of a list", with_module(39, "[{\"limit\": 5}]"), 0, nullptr, true},
        {"a rule after them", rule(40, "user", 12, "ip", "8.8.4.4"), 1},
        {"port forward inside its schedule", forward(101, "M@20:00-22:00"), 1},
        {"port forward outside its schedule", forward(102, "M@11:00-13:00"), 0},
        {"port forward with an empty schedule", forward(103, ""), 0},
        {"port forward without a schedule", forward(104, nullptr), 0},
    };
    // Maps no record accepts come first: two lines each, and the rest goes on.
    EXPECT_FALSE(fs::exists(kSiteRuns));
    // Map 200 lacks most members and rule 201 has an unknown source type. Both stand first, so the
    // table also proves that an invalid map does not stop the ones after it.
    run(cases, json::array({{{"id", 200}, {"source_type", "any"}}, rule(201, "bogus", 1, "ip", "8.8.8.8")}));

    const auto invalid_lines = errors_of("Invalid Rule Detected");
    // Two maps with two lines each give 4. This has to be an ASSERT, because the checks below
    // index the list up to 3.
    ASSERT_EQ(invalid_lines.size(), 4u) << testing::PrintToString(invalid_lines);
    EXPECT_NE(invalid_lines[0].find(R"(Invalid Rule Detected: {"id": 200, "source_type": "any"})"),
              std::string::npos)
        << invalid_lines[0];
    // Index 3 is the second line of the second map, the one that carries the reason for refusing
    // "bogus".
    EXPECT_NE(invalid_lines[3].find("Invalid Source Type"), std::string::npos) << invalid_lines[3];

    // The site script ran once, before the sets were listed.
    EXPECT_EQ(read_file(kSiteRuns), "run\n");
    // One look-up per network end, two for an edge's interface; nothing cached.
    std::map<std::string, int> looked_up;
    // Rules 22 and 23 both name interface 5, which makes two requests for 5 and two for 9. Rules
    // 25 and 26 both ask for 404, so a failed look-up is repeated as well.
    for (const auto& path : request_paths()) ++looked_up[path];
    // Comparing the whole map also fails on a request to any path not listed here.
    EXPECT_EQ(looked_up, (std::map<std::string, int>{{"GET /interfaces/private/3", 1},
                                                     {"GET /interfaces/private/5", 2},
                                                     {"GET /interfaces/private/9", 2},
                                                     {"GET /interfaces/private/6", 1},
                                                     {"GET /interfaces/private/10", 1},
                                                     {"GET /interfaces/private/404", 2},
                                                     {"GET /interfaces/private/11", 1}}));
}

TEST_F(Selection, HostileInterfaceDetailsDropTheirRecordOnly) {
    controller(21, "10.0.0.0/24\n-A INPUT -j ACCEPT");
    controller(22, "-j ACCEPT");
    controller(23, "10.0.0.0/24 x");
    controller(24, json::array({"10.0.0.0/24"}));
    edge(25, 26, "10.1.0.0", "172.16.5.0/24");  // an edge network without a prefix
    edge(27, 28, "10.1.0.0/24", "172.16.5.0/24\n");
    edge(29, 30, "10.1.0.0/24;reboot", "172.16.5.0/24");
    // Interface 31 is sound and serves as the source of rules 8 and 9. Rule 8 must still be
    // dropped as a whole when its destination cannot be resolved, not selected with one end
    // rewritten.
    controller(31, "10.9.0.0/16");
    controller(32, "10.9.1.7");  // an address is a network of one
    // Each network value that is not exactly one network costs its own rule and one exception
    // line. Rule 9 comes last to show that the selection carries on after eight failures.
    run({
        {"network with a newline", rule(1, "user", 12, "network", 21), 0, nullptr, true},
        {"an option word", rule(2, "network", 22, "ip", "8.8.8.8"), 0, nullptr, true},
        {"trailing text", rule(3, "any", "", "network", 23), 0, nullptr, true},
        {"a list", rule(4, "any", "", "network", 24), 0, nullptr, true},
        {"edge network without /", rule(5, "network", 25, "ip", "8.8.8.8"), 0, nullptr, true},
        {"master network with a newline", rule(6, "any", "", "network", 27), 0, nullptr, true},
        {"edge network with a command", rule(7, "user", 12, "network", 29), 0, nullptr, true},
        {"source resolved, destination hostile", rule(8, "network", 31, "network", 21), 0, nullptr, true},
        {"the sound one", rule(9, "network", 31, "network", 32), 1,
         ends("ip", "10.9.0.0/16", "ip", "10.9.1.7")},
    });
}

TEST_F(Selection, TheZoneOfTheClockDecidesTheWindow) {
    // The same two windows are used on firewall rules and on port forwards, so both kinds have to
    // follow the same clock.
    const json maps =
        json::array({rule(1, "user", 12, "ip", "8.8.8.8", {{"module", {{"time", "M@20:00-22:00"}}}}),
                     rule(2, "user", 12, "ip", "8.8.8.8", {{"module", {{"time", "M@11:00-13:00"}}}}),
                     forward(3, "M@20:00-22:00"), forward(4, "M@11:00-13:00|S")});
    rule_file(maps);
    // One object serves all three selections, so the time and the zone must be read anew on each
    // call.
    Firewall firewall;
    EXPECT_EQ(ids(selection(firewall)), (std::vector<json>{1, 3}));  // Tokyo: 21:00
    // This is the same moment as 21:00 in Tokyo, seen from another zone. 12:00 lies within
    // 11:00-13:00 and outside 20:00-22:00, so the selected rules swap. For forward 4 the Monday
    // part is enough; its other part "S" does not have to match.
    clock_at(monday_at(12, 0), "UTC");
    EXPECT_EQ(ids(selection(firewall)), (std::vector<json>{2, 4}));
    clock_at(monday_at(13, 1), "UTC");  // 13:00 is the last minute in force
    // At 13:01 both windows are closed, and the answer is no value at all instead of an empty
    // list.
    EXPECT_EQ(selection(firewall), std::nullopt);
}

TEST_F(Selection, NothingSelectedIsNothingAndTheTimedModeAnswers) {
    Firewall firewall;
    // `selects` says whether the selection has a value, `timed` what the timed mode answers for
    // the same rule file.
    struct Answer {
        std::string what;
        json rules;
        bool selects;
        bool timed;
    };
    // The clock stands on a Monday, so "T" and "S" are out of force while "M" and "X" are in
    // force. A schedule alone does not make the mode timed: the third row has two, both outside
    // their windows, and answers false. In the fifth row one forward in force is enough, though
    // rule 5 has no schedule.
    const std::vector<Answer> answers = {
        {"an empty rule file", json::array(), false, false},
        {"no rule applies", json::array({rule(1, "user", 99, "ip", "8.8.8.8")}), false, false},
        {"only rules outside their windows",
         json::array({forward(2, "T"), rule(3, "user", 12, "ip", "8.8.8.8", {{"module", {{"time", "S"}}}})}),
         false, false},
        {"rules without a schedule", json::array({rule(4, "user", 12, "ip", "8.8.8.8")}), true, false},
        {"a port forward in force", json::array({rule(5, "user", 12, "ip", "8.8.8.8"), forward(6, "M")}),
         true, true},
        {"a firewall rule in force",
         json::array({rule(7, "user", 12, "ip", "8.8.8.8", {{"module", {{"time", "X"}}}})}), true, true},
    };
    // The same object goes through all rows, so each answer has to come from the rule file just
    // written and not from an earlier row.
    for (const auto& a : answers) {
        rule_file(a.rules);
        const RuleSelection selected = selection(firewall);
        EXPECT_EQ(selected.has_value(), a.selects) << a.what;
        if (selected) {
            EXPECT_FALSE(selected->empty()) << a.what;  // never an empty list
        }
        EXPECT_EQ(timed(firewall), a.timed) << a.what;
    }
    // Rules that do not apply or lie outside their window are ordinary outcomes and leave no
    // exception line.
    EXPECT_TRUE(errors_of("FIREWALL RULE EXCEPTION").empty());
}

TEST_F(Selection, AMissingRuleFileIsFetchedWithTheDatasetOnce) {
    // The first round removes the rule file alone, the second the whole folder, so the fetch must
    // also cope with a folder that is gone.
    for (const char* missing : {kRuleFile, kFolder}) {
        std::error_code ignored;
        fs::remove_all(missing, ignored);
        // Drops the requests of the round before, so that the check below sees those of this round
        // alone.
        cloud_.clear();
        dataset_answer({{"firewall_rules", json::array({rule(1, "user", 12, "ip", "8.8.8.8")})},
                        {"forwarding_rules", json::array({forward(2, "M")})}});
        Firewall firewall;
        // Firewall rule 1 comes before forwarding rule 2, which fixes the order in which the two
        // lists of the dataset are joined.
        EXPECT_EQ(ids(selection(firewall)), (std::vector<json>{1, 2})) << missing;
        EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /firewall/dataset"}) << missing;
        // The dataset also brought the devices configuration.
        EXPECT_TRUE(fs::is_regular_file(kDevices)) << missing;
    }
    // With the file in place nothing is fetched.
    cloud_.clear();
    // A new object remembers nothing of the fetch, so its answer has to come from the file left on
    // disk. It is true because forward 2 runs all Monday.
    Firewall firewall;
    EXPECT_TRUE(timed(firewall));
    EXPECT_TRUE(request_paths().empty());
}

TEST_F(Selection, BadRuleFilesAndConfigurationsRaise) {
    Firewall firewall;
    // Broken JSON and values without elements to walk must throw. They must not look like a rule
    // file that selects nothing.
    for (const char* text : {"[{\"id\": 1", "null", "5", "true"}) {
        write_file(kRuleFile, text);
        EXPECT_ANY_THROW(selection(firewall)) << text;
    }
    // A map or a text is walked: every element is an invalid rule.
    write_file(kRuleFile, R"({"id": 1})");
    EXPECT_EQ(selection(firewall), std::nullopt);
    // One member makes one invalid rule, and each invalid rule writes two lines.
    EXPECT_EQ(errors_of("Invalid Rule Detected").size(), 2u);

    // From here on the rule file is valid, so a throw can only come from the devices
    // configuration.
    rule_file(json::array({rule(1, "user", 12, "ip", "8.8.8.8")}));
    for (const char* member : {"Users", "Groups", "Devices"}) {
        // A fresh copy in each round, so that exactly one member is absent at a time.
        json devices = configuration();
        devices.erase(member);
        EXPECT_ANY_THROW(selection(firewall, devices)) << member;
    }
    json devices = configuration();
    devices["Devices"].erase("active");
    EXPECT_ANY_THROW(selection(firewall, devices));
    devices = configuration();
    // A list holding "12" must not pass for an object with the key "12", even though rule 1 asks
    // for that user.
    devices["Users"] = json::array({"12"});
    EXPECT_ANY_THROW(selection(firewall, devices));
    // Tags may be absent: a rule from a tag then applies to nobody.
    devices = configuration();
    devices.erase("Tags");
    // Rule 1 needs tag 3 as its source and drops out. Rule 2 has it as destination, where a tag
    // need not be present, so it is still selected; rule 7 of the big table shows the same.
    rule_file(json::array({rule(1, "tag", 3, "ip", "8.8.8.8"), rule(2, "user", 12, "tag", 3)}));
    EXPECT_EQ(ids(selection(firewall, devices)), std::vector<json>{2});
}

}  // namespace
}  // namespace firewall_test
