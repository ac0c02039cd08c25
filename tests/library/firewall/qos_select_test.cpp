// QoS rule selection: buckets, rewrites, sub-class numbers and the error line
// of every rule left out; hostile values that never reach a script; the
// rules file fetched through the real worker when it is missing.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "library/firewall/helpers/module.hpp"
#include "library/firewall/qos.hpp"
#include "library/helper/settings.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using namespace policy_test;
using library::firewall::qos::QOS;

// Written anew by each `select()` call and removed in `TearDown`. The fetch test leaves it alone
// and works on the path from the settings instead.
const fs::path kRules = "/tmp/qos-select-test.json";

// The selection with a look-up context of the test's own.
class FixedQOS : public QOS {
public:
    // Ids are text keys. User "5" and group "9" are known although their lists are empty, while a
    // rule whose user id is the number 5 is expected to be left out as not applicable.
    json devices_config = json{{"Users", {{"5", json::array()}}}, {"Groups", {{"9", json::array()}}}};
    json devices = json{{"aa:aa:aa:aa:aa:01", "10.1.0.11"}};
    // Keyed by number, yet a rule may name network 12 as 12 or as "12". Network 13 has an empty
    // subnet, so rules naming it are expected to be dropped.
    std::map<long long, json> networks = {{12, "10.12.0.0/24"}, {13, ""}};

    // The three look-ups return the public members above, so a test changes what the selection
    // sees by assigning to them before it calls `select()`.
    json get_active_users() override { return devices_config; }
    json get_active_devices() override { return devices; }
    std::map<long long, json> get_internal_networks() override { return networks; }
};

// Builds a rule from defaults that `fields` replaces or extends. A rule made without an "id" keeps
// 1, which the messages expected below rely on ("the rule 1 is left out"). The source and
// destination keys are absent unless given, which is not the same input as null.
json qos_rule(json fields) {
    json rule = {{"id", 1}, {"limit_rx", 100}, {"limit_tx", 50}, {"limit_unit", "kbit"}};
    for (auto& [key, value] : fields.items()) rule[key] = value;
    return rule;
}

// "bucket id sub-class source_type source_id destination_type destination_id" per rule.
std::vector<std::string> summary(const json& selected) {
    // Values are dumped as JSON text, so the string "12" and the number 12, or "" and null, give
    // different lines. Lines come out bucket by bucket, not in document order, and every selected
    // rule has to carry all six fields, with null where there is no value.
    std::vector<std::string> lines;
    for (const auto& [bucket, rules] : selected.items())
        for (const auto& r : rules)
            lines.push_back(bucket + " " + r["rule_id"].dump() + " " + r["sub_class_id"].dump() + " " +
                            r["source_type"].dump() + " " + r["source_id"].dump() + " " +
                            r["destination_type"].dump() + " " + r["destination_id"].dump());
    return lines;
}

// The prefix matters to the substring searches: with it, "the rule is not applicable" cannot match
// the longer "Source type is ip and the rule is not applicable", because the text must follow the
// colon directly.
std::string error(const std::string& message) {
    return "ERROR | qos.get_active_rules: " + message;
}

// Feeds rule documents to the selection under a fixed clock and hands back the error lines that
// each selection added.
class QosSelect : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        // 12:00 UTC on a Wednesday.
        library::firewall::helpers::module::set_time_source({[] { return std::time_t{1767787200}; }, "UTC"});
    }
    // The time source is set through a free function and not held by the fixture, so it would
    // outlast the test without this reset. Removing the rules file is no error when a test never
    // wrote it.
    void TearDown() override {
        library::firewall::helpers::module::set_time_source({});
        fs::remove(kRules);
        PolicyTest::TearDown();
    }
    // Puts `document` on disk and runs the real selection on it. The caller record can stay empty
    // because the file exists, so no sub-task has to be sent in its name. `qos` keeps its path and
    // look-ups, so one object can be used for several documents.
    json select(const json& document, FixedQOS& qos) {
        write_file(kRules, platform::json_text::compact(document));
        qos.json_config_path = kRules.string();
        json caller = json::object();
        return qos.get_active_rules(caller);
    }
    // `before` is the number of error lines noted ahead of the selection and must not exceed the
    // present number. With 4 lines then and 6 now, the last two are returned.
    std::vector<std::string> errors_since(std::size_t before) const {
        const auto all = new_errors();
        return {all.begin() + static_cast<long>(before), all.end()};
    }
};

TEST_F(QosSelect, BucketsRewritesNumbersAndLines) {
    // `selected` is compared exactly, `errors` by count and order with each entry only a part of
    // its line. `devices_config` has a default, so just the row without users has to give its own.
    struct Case {
        const char* label;
        json document;
        std::vector<std::string> selected;
        std::vector<std::string> errors;
        json devices_config = json{{"Users", {{"5", json::array()}}}, {"Groups", {{"9", json::array()}}}};
    };
    // The window is the first minute after midnight, and the fixture's clock stands at noon, so a
    // rule carrying it is outside its hours.
    const json closed = {{"time", "X@00:00-00:01"}};
    // In the second row rules 2 and 4 bring their own numbers 2 and 7. Rule 1 gets 1, rule 3 asks
    // for 0 and gets 3 because 2 is taken, and rule 5 gets 4. Rule 2 still heads the expected list
    // since its bucket comes first. In the last row rule 1 holds 3, rules 2 to 4 are left out, and
    // rule 5 gets 1, the lowest free number. In the rewrite row three rules are dropped but one
    // line is expected, so a drop can be silent.
    const std::vector<Case> cases = {
        {"empty document", json::array(), {}, {}},
        {"numbers follow the document over all buckets; own numbers are skipped, 0 takes one",
         json::array(
             {qos_rule({{"id", 1},
                        {"source_type", "ip"},
                        {"source_id", "10.0.0.1"},
                        {"destination_type", "ip"},
                        {"destination_id", "10.0.0.2"}}),
              qos_rule({{"id", 2}, {"source_type", nullptr}, {"destination_type", nullptr}, {"subclass", 2}}),
              qos_rule({{"id", 3}, {"source_type", "user"}, {"source_id", "5"}, {"subclass", 0}}),
              qos_rule({{"id", 4}, {"source_type", "group"}, {"source_id", "9"}, {"subclass", 7}}),
              qos_rule({{"id", 5}, {"source_type", "interface"}, {"source_id", "eth1"}})}),
         {"no_source 2 2 null null null null", "ip 1 1 \"ip\" \"10.0.0.1\" \"ip\" \"10.0.0.2\"",
          "user 3 3 \"user\" \"5\" null null", "group 4 7 \"group\" \"9\" null null",
          "interface 5 4 \"interface\" \"eth1\" null null"},
         {}},
        {"device and network rewrites; a dropped rule takes no number",
         json::array({qos_rule({{"id", 1}, {"source_type", "device"}, {"source_id", "aa:aa:aa:aa:aa:02"}}),
                      qos_rule({{"id", 2},
                                {"source_type", "device"},
                                {"source_id", "aa:aa:aa:aa:aa:01"},
                                {"destination_type", "network"},
                                {"destination_id", "12"}}),
                      qos_rule({{"id", 3},
                                {"source_type", "network"},
                                {"source_id", 12},
                                {"destination_type", "device"},
                                {"destination_id", "aa:aa:aa:aa:aa:01"}}),
                      qos_rule({{"id", 4},
                                {"source_type", "ip"},
                                {"source_id", "10.0.0.1"},
                                {"destination_type", "network"},
                                {"destination_id", "13"}}),
                      qos_rule({{"id", 5}, {"source_type", "network"}, {"source_id", "13"}})}),
         {"device 2 1 \"ip\" \"10.1.0.11\" \"network\" \"10.12.0.0/24\"",
          "network 3 2 \"ip\" \"10.12.0.0/24\" \"ip\" \"10.1.0.11\""},
         {error("the rule is not applicable")}},
        {"destination cases and their messages",
         json::array(
             {qos_rule({{"id", 1},
                        {"source_type", "ip"},
                        {"source_id", "10.0.0.1"},
                        {"destination_type", "device"},
                        {"destination_id", "aa:aa:aa:aa:aa:09"}}),
              qos_rule(
                  {{"id", 2}, {"source_type", "ip"}, {"source_id", "10.0.0.1"}, {"destination_type", ""}}),
              qos_rule({{"id", 3}, {"source_type", nullptr}, {"destination_type", ""}}),
              qos_rule(
                  {{"id", 4}, {"source_type", "interface"}, {"source_id", "eth1"}, {"destination_type", ""}}),
              qos_rule({{"id", 5},
                        {"source_type", "user"},
                        {"source_id", "5"},
                        {"destination_type", "group"},
                        {"destination_id", "8"}}),
              qos_rule({{"id", 6}, {"source_type", ""}}),
              qos_rule({{"id", 7}, {"source_type", "user"}, {"source_id", 5}})}),
         {"interface 4 1 \"interface\" \"eth1\" \"\" null"},
         {error("Source type is ip and the rule is not applicable"),
          error("Source type is ip and the rule is not applicable"),
          error("Source type is not exist and the rule is not applicable"),
          error("Source type is user, source_id is in users list and the rule is not applicable"),
          error("the rule is not applicable"), error("the rule is not applicable")}},
        {"no users: user rules go before their source is looked at",
         json::array({qos_rule({{"id", 1},
                                {"source_type", "device"},
                                {"source_id", "aa:aa:aa:aa:aa:01"},
                                {"destination_type", "user"},
                                {"destination_id", "5"}}),
                      qos_rule({{"id", 2}, {"source_type", "group"}, {"source_id", "9"}})}),
         {"group 2 1 \"group\" \"9\" null null"},
         {error("No active user but the rule is user dependent")},
         json{{"Users", json::object()}, {"Groups", {{"9", json::array()}}}}},
        {"time windows, as a map and as text; a malformed one and an invalid record go alone",
         json::array(
             {qos_rule({{"id", 1}, {"source_type", nullptr}, {"modules", closed}}),
              qos_rule({{"id", 2}, {"source_type", nullptr}, {"modules", closed.dump()}}),
              qos_rule({{"id", 3}, {"source_type", nullptr}, {"modules", {{"time", "X"}}}}),
              qos_rule({{"id", 4}, {"source_type", nullptr}, {"modules", {{"time", "Q@25:00-26:00"}}}}),
              qos_rule({{"id", 5}, {"source_type", nullptr}, {"priority", 9}}),
              qos_rule({{"id", 6}, {"source_type", nullptr}})}),
         {"no_source 3 1 null null null null", "no_source 6 2 null null null null"},
         {"Invalid priority", "Invalid priority", error("check if applicable by time"),
          error("check if applicable by time"), "schedule"}},
        {"a number twice, out of range or the uplinks' default class",
         json::array({qos_rule({{"id", 1}, {"source_type", nullptr}, {"subclass", 3}}),
                      qos_rule({{"id", 2}, {"source_type", nullptr}, {"subclass", 3}}),
                      qos_rule({{"id", 3}, {"source_type", nullptr}, {"subclass", 70000}}),
                      qos_rule({{"id", 4}, {"source_type", nullptr}, {"subclass", 16}}),
                      qos_rule({{"id", 5}, {"source_type", nullptr}})}),
         {"no_source 1 3 null null null null", "no_source 5 1 null null null null"},
         {error("the rule 2 is left out: sub-class 3 belongs to an earlier rule"),
          error("the rule 3 is left out: sub-class 70000 is not 1 to 65535"),
          error("the rule 4 is left out: sub-class 16 is the uplinks' default class")}},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps look-ups changed for one row out of the next.
        FixedQOS qos;
        qos.devices_config = c.devices_config;
        const auto before = new_errors().size();
        const json selected = select(c.document, qos);
        EXPECT_EQ(summary(selected), c.selected) << c.label;
        // All seven buckets must be there in this order, even for an empty document.
        std::vector<std::string> keys;
        for (const auto& [key, value] : selected.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"no_source", "ip", "device", "user", "group", "interface",
                                                  "network"}))
            << c.label;
        const auto errors = errors_since(before);
        // Has to be an assertion that ends the test: the loop below indexes `c.errors` by the
        // number of lines really written.
        ASSERT_EQ(errors.size(), c.errors.size()) << c.label << "\n" << ::testing::PrintToString(errors);
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << c.label << ": " << errors[i];
    }
}

// A network id that is no whole number (a name, or null once its interface
// was removed) leaves out its own rule with an error line; the rules after
// it are still selected.
TEST_F(QosSelect, ANetworkIdThatIsNoNumberLeavesOutItsRuleAlone) {
    FixedQOS qos;
    for (const json& id : {json("x12"), json(nullptr), json("lan")}) {
        SCOPED_TRACE(id.dump());
        // The bad id is tried at either end of the rule. In the "destination" round the rule has
        // no source type at all.
        for (const char* end : {"source", "destination"}) {
            const std::string type = std::string(end) + "_type";
            const std::string key = std::string(end) + "_id";
            const auto before = new_errors().size();
            // Rule 2 is expected with sub-class 1, so the rule left out before it used up no
            // number. Its bucket stays "network" although its source type is rewritten to "ip"
            // with the subnet of network 12.
            const json selected =
                select(json::array({qos_rule({{"id", 1}, {type, "network"}, {key, id}}),
                                    qos_rule({{"id", 2}, {"source_type", "network"}, {"source_id", 12}})}),
                       qos);
            EXPECT_EQ(summary(selected),
                      std::vector<std::string>{"network 2 1 \"ip\" \"10.12.0.0/24\" null null"})
                << end;
            const auto errors = errors_since(before);
            ASSERT_EQ(errors.size(), 1u) << end << ::testing::PrintToString(errors);
            EXPECT_NE(errors[0].find(error("the rule 1 is left out: ")), std::string::npos) << errors[0];
        }
    }
    // A document that is not a list is a failure of the whole selection: it throws to the caller
    // and is not turned into an error line for one rule.
    EXPECT_ANY_THROW(select(json{{"not", "a list"}}, qos));
}

TEST_F(QosSelect, HostileValuesLeaveTheirRuleOutAndNeverReachAScript) {
    struct Case {
        const char* label;
        json rule;
        json devices = json{{"aa:aa:aa:aa:aa:01", "10.1.0.11"}};
    };
    // Each rule here keeps the default id 1 and is followed by a plain rule 2, which must survive
    // with sub-class 1.
    const std::vector<Case> cases = {
        {"newline in an address",
         qos_rule({{"source_type", "ip"}, {"source_id", "10.0.0.1\ntouch /tmp/owned"}})},
        {"semicolon in an interface", qos_rule({{"source_type", "interface"}, {"source_id", "eth0;reboot"}})},
        {"command substitution in a user id", qos_rule({{"source_type", "ip"},
                                                        {"source_id", "10.0.0.1"},
                                                        {"destination_type", "user"},
                                                        {"destination_id", "$(reboot)"}})},
        {"leading dash in an interface", qos_rule({{"source_type", "interface"}, {"source_id", "-j DROP"}})},
        {"no address", qos_rule({{"source_type", "ip"}, {"source_id", "ten.0.0.1"}})},
        {"a hostile application id", qos_rule({{"source_type", nullptr},
                                               {"destination_type", "application"},
                                               {"destination_id", "a b;$(x)"}})},
        {"rate -1", qos_rule({{"source_type", nullptr}, {"limit_rx", -1}})},
        {"sub-class 70000", qos_rule({{"source_type", nullptr}, {"subclass", 70000}})},
        {"a device row with a command",
         qos_rule({{"source_type", "device"}, {"source_id", "aa:aa:aa:aa:aa:01"}}),
         json{{"aa:aa:aa:aa:aa:01", "10.1.0.11 -j ACCEPT; reboot"}}},
    };
    for (const auto& c : cases) {
        FixedQOS qos;
        // Makes the odd user id a known one. Otherwise the rule would be dropped as not
        // applicable, and the check of the id's text would not be what the row tests.
        qos.devices_config["Users"]["$(reboot)"] = json::array();
        qos.devices = c.devices;
        const auto before = new_errors().size();
        const json selected =
            select(json::array({c.rule, qos_rule({{"id", 2}, {"source_type", nullptr}})}), qos);
        EXPECT_EQ(summary(selected), std::vector<std::string>{"no_source 2 1 null null null null"})
            << c.label;
        const auto errors = errors_since(before);
        ASSERT_EQ(errors.size(), 1u) << c.label;
        // This wording tells a refused value from a rule that merely does not apply, whose message
        // has no rule number.
        EXPECT_NE(errors[0].find("the rule 1 is left out: "), std::string::npos)
            << c.label << ": " << errors[0];

        const auto scripts =
            library::firewall::qos::render_scripts(vesk::testing::source_dir() / "templates/firewall",
                                                   "qos.rules.template", "qos_tc.rules.template", selected);
        // Every fragment is searched for in every row's scripts, so the templates and the plain
        // rule 2 must not produce these texts either, "-1" included.
        for (const char* bad : {"owned", "reboot", "-j DROP", "ten.0", "$(x)", "-1", "70000"}) {
            EXPECT_EQ(scripts.marking.find(bad), std::string::npos) << c.label << ": " << bad;
            EXPECT_EQ(scripts.shaping.find(bad), std::string::npos) << c.label << ": " << bad;
        }
    }
}

TEST_F(QosSelect, AMissingRulesFileIsFetchedOnceAsASubTaskOnTheWorker) {
    // `json_config_path` is not set in this test, so the file to remove is the one named in the
    // settings.
    const std::string path(library::helper::settings::Paths::System::qos_json);
    fs::remove(path);
    cloud_.on(
        "GET", "/qos",
        CannedReply{200, platform::json_text::compact(json::array({qos_rule({{"source_type", nullptr}})}))});
    vesk::testing::Answers answers;
    vesk::testing::WorkerProcess worker({"--imports", "tasks.qosjobs"});
    // A full event record is needed here, because the sub-task must name its id as the initiator.
    json caller = vesk::testing::event_record("qos.recreate_rules");
    const std::string caller_id = caller["id"];
    FixedQOS qos;
    const json selected = qos.get_active_rules(caller);
    EXPECT_EQ(summary(selected), std::vector<std::string>{"no_source 1 1 null null null null"});
    EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /qos"});
    // The sub-task's answer arrives on its own time, so it is polled for. The defaults in the
    // look-up let answers without these keys be passed over.
    std::optional<json> sub_answer;
    vesk::testing::eventually([&] {
        for (const auto& answer : answers.all())
            if (answer.value("kwargs", json::object()).value("event", "") == "qos.request_rules")
                sub_answer = answer;
        return sub_answer.has_value();
    });
    // Ends the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(sub_answer) << "no answer of qos.request_rules";
    EXPECT_EQ((*sub_answer)["kwargs"]["initiator_event_id"], caller_id);
    EXPECT_EQ((*sub_answer)["kwargs"]["payload"]["success"], true);

    // With the file in place nothing is fetched.
    cloud_.clear();
    // The recorded requests were just cleared, so any path listed after this second call would be
    // a new fetch.
    json second = vesk::testing::event_record("qos.recreate_rules");
    qos.get_active_rules(second);
    EXPECT_TRUE(request_paths().empty());
    // `TearDown` removes only `kRules`. Left here, this file would be found by a later selection
    // that expects it to be missing.
    fs::remove(path);
}

}  // namespace
