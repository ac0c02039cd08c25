// The firewall dataset: the rule file, the grouping of the online devices,
// tag membership, and the ids that name interface files and cloud endpoints.

#include <gtest/gtest.h>

#include "library/helper/errors.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"

namespace {

using namespace policy_test;
using library::firewall::helpers::common::ValueError;

// Checks how the cloud's firewall dataset turns into the rule file, the grouped devices and the
// addresses behind each tag. Grouping hands user lists and bypass records straight to get_devices,
// while Dataset sets a canned answer, calls get_dataset and looks at the returned map, the rule
// file and the requests made. Unusable input is met in different ways, and the tests keep these
// apart: some values are skipped, some turn the whole result into null, and some raise ValueError
// or CloudError. The rule file is written before the online list is judged, so an error can still
// leave new rules on disk.
class Grouping : public PolicyTest {};

TEST_F(Grouping, TheGroupingTable) {
    struct Case {
        const char* label;
        const char* response;
        const char* bypass;
        const char* expected;  // the grouping map, or the value given back
    };
    // An empty list still gives all five keys, so it can be told from input that is no list, for
    // which the result is null.
    const char* kEmpty = R"({"users": {}, "groups": {}, "online": [], "local": [], "guest": []})";
    // A device counts only with a non-empty "ip", and a user left without devices gets no key. Id
    // 0 is refused for a user but accepted for a group. In the case with a text user id, the
    // bypass id " 5 " is read as the number 5 and joins the user whose id is the number 5, not the
    // one with the text "5". Both users still share the key "5", which gives a, p, b. A user in
    // two groups brings the bypass device along twice.
    const std::vector<Case> cases = {
        {"empty list", "[]", "[]", kEmpty},
        {"null", "null", "[]", "null"},
        {"false", "false", "[]", "null"},
        {"zero", "0", "[]", "null"},
        {"map", R"({"id": 1})", "[]", "null"},
        {"group without id or with an empty id",
         R"([{"users": [{"id": 1, "devices": [{"ip": "a"}]}]}, {"id": "", "users": [{"id": 1, "devices": [{"ip": "b"}]}]}])",
         "[]", kEmpty},
        {"group id zero counts", R"([{"id": 0, "users": [{"id": 1, "devices": [{"ip": "a"}]}]}])", "[]",
         R"({"users": {"1": [{"ip": "a"}]}, "groups": {"0": [{"ip": "a"}]}, "online": [{"ip": "a"}], "local": [], "guest": []})"},
        {"users without id, with id zero, without addresses",
         R"([{"id": 3, "users": [{"devices": [{"ip": "a"}]}, {"id": 0, "devices": [{"ip": "b"}]},
                                 {"id": 2, "devices": [{"mac": "m"}, {"ip": ""}]}, {"id": 4, "devices": null}]}])",
         "[]", kEmpty},
        {"types by exact text",
         R"([{"id": 3, "users": [{"id": 1, "type": "Local", "devices": [{"ip": "a"}]},
                                 {"id": 2, "type": "local", "devices": [{"ip": "b"}]},
                                 {"id": 5, "type": "guest", "devices": [{"ip": "c"}, {"mac": "x"}]}]}])",
         "[]",
         R"({"users": {"1": [{"ip": "a"}], "2": [{"ip": "b"}], "5": [{"ip": "c"}]},
             "groups": {"3": [{"ip": "a"}, {"ip": "b"}, {"ip": "c"}]},
             "online": [{"ip": "a"}, {"ip": "b"}, {"ip": "c"}], "local": [{"ip": "b"}], "guest": [{"ip": "c"}]})"},
        {"bypass bound by a text user id, after the user's own devices",
         R"([{"id": 3, "users": [{"id": 5, "devices": [{"ip": "a"}]}, {"id": "5", "devices": [{"ip": "b"}]}]}])",
         R"([{"user_id": " 5 ", "ip": "p"}, {"user_id": 6, "ip": "q"}, {"user_id": 5}])",
         R"({"users": {"5": [{"ip": "a"}, {"user_id": " 5 ", "ip": "p"}, {"ip": "b"}]},
             "groups": {"3": [{"ip": "a"}, {"user_id": " 5 ", "ip": "p"}, {"ip": "b"}]},
             "online": [{"ip": "a"}, {"user_id": " 5 ", "ip": "p"}, {"ip": "b"}], "local": [], "guest": []})"},
        {"a user with only a bypass device", R"([{"id": 3, "users": [{"id": 5, "type": "guest"}]}])",
         R"([{"user_id": 5, "ip": "p"}])",
         R"({"users": {"5": [{"user_id": 5, "ip": "p"}]}, "groups": {"3": [{"user_id": 5, "ip": "p"}]},
             "online": [{"user_id": 5, "ip": "p"}], "local": [], "guest": [{"user_id": 5, "ip": "p"}]})"},
        {"a user in two groups, with a bypass device",
         R"([{"id": 1, "users": [{"id": 5, "devices": [{"ip": "a"}]}]}, {"id": 2, "users": [{"id": 5, "devices": [{"ip": "b"}]}]}])",
         R"([{"user_id": 5, "ip": "p"}])",
         R"({"users": {"5": [{"ip": "a"}, {"user_id": 5, "ip": "p"}, {"ip": "b"}, {"user_id": 5, "ip": "p"}]},
             "groups": {"1": [{"ip": "a"}, {"user_id": 5, "ip": "p"}], "2": [{"ip": "b"}, {"user_id": 5, "ip": "p"}]},
             "online": [{"ip": "a"}, {"user_id": 5, "ip": "p"}, {"ip": "b"}, {"user_id": 5, "ip": "p"}],
             "local": [], "guest": []})"},
        {"a repeated record is kept each time",
         R"([{"id": 1, "users": [{"id": 5, "devices": [{"ip": "a"}, {"ip": "a"}]}]}])", "[]",
         R"({"users": {"5": [{"ip": "a"}, {"ip": "a"}]}, "groups": {"1": [{"ip": "a"}, {"ip": "a"}]},
             "online": [{"ip": "a"}, {"ip": "a"}], "local": [], "guest": []})"},
    };
    PolicyRules rules;
    // One manager serves all the cases, so a grouping that carried devices over from one call to
    // the next would show up here.
    for (const auto& c : cases)
        EXPECT_EQ(rules.get_devices("online", json::parse(c.response), json::parse(c.bypass)),
                  json::parse(c.expected))
            << c.label;

    const json list = json::parse(R"([{"id": 1}])");
    EXPECT_EQ(rules.get_devices("offline", list, json::array()), list) << "another type gives the list back";
    // The ids of the bypass records are converted on their own, before any match with a user.
    // "five" therefore fails the whole call, although user 2 has nothing to do with that record.
    EXPECT_THROW(rules.get_devices("online", json::parse(R"([{"id": 1, "users": [{"id": 2}]}])"),
                                   json::parse(R"([{"user_id": "five"}])")),
                 ValueError)
        << "a user id text that is no whole number";
    // Only the outermost value may have the wrong type and give null; inside the list, a text in
    // the place of a user raises.
    EXPECT_THROW(rules.get_devices("online", json::parse(R"([{"id": 1, "users": ["u"]}])"), json::array()),
                 ValueError)
        << "a user that is no map";
}

class Dataset : public PolicyTest {};

// An absent "online" counts as an empty list here, whereas an "online" of null is an error in
// NoUsableOnlineListIsNoResponseFromTheCloud.
TEST_F(Dataset, AnEmptyMapGivesEmptyEverything) {
    dataset_answer(json::object());
    PolicyRules rules;
    EXPECT_EQ(
        rules.get_dataset(),
        json::parse(
            R"({"rules": [], "online": {"users": {}, "groups": {}, "online": [], "local": [], "guest": []},
                             "bypass": [], "bypassall": [], "tags": {}})"));
    // The file is written even without rules, so that rules from an earlier dataset do not stay
    // behind.
    EXPECT_EQ(read_file(kRuleFile), "[]");
    EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /firewall/dataset"});
}

// A list, a text and an empty body all give null without an error, and they are turned down before
// the rule file is written. The caller has to check for null before using the dataset.
TEST_F(Dataset, AnAnswerThatIsNoMapChangesNothing) {
    write_file(kRuleFile, "old rules");
    PolicyRules rules;
    for (const char* body : {"[1]", R"("text")", ""}) {
        cloud_.on("GET", "/firewall/dataset", CannedReply{200, body});
        EXPECT_EQ(rules.get_dataset(), nullptr) << body;
        EXPECT_EQ(read_file(kRuleFile), "old rules") << body;
    }
}

TEST_F(Dataset, TheRuleFileHoldsFirewallRulesThenForwards) {
    // The lists come in two forms, as JSON and as a text holding JSON, and both are accepted:
    // firewall_rules and bypass_all are texts here, forwarding_rules is a real list. The answer
    // names the forwards first, so the order in the file cannot come from the order of the answer.
    dataset_answer({{"forwarding_rules", json::parse(R"([{"action": "forward", "id": 9}])")},
                    {"firewall_rules", R"([{"id": 1, "action": "allow", "note": "\u00fcber"}, {"id": 2}])"},
                    {"bypass_all", R"([{"mac": "m", "ip": "i"}])"},
                    {"bypassall", json::parse(R"([{"mac": "ignored"}])")},
                    {"bypass", json::array()}});
    PolicyRules rules;
    const json dataset = rules.get_dataset();
    EXPECT_EQ(read_file(kRuleFile),
              "[\n    {\n        \"action\": \"allow\",\n        \"id\": 1,\n        \"note\": "
              "\"\\u00fcber\"\n    },\n"
              "    {\n        \"id\": 2\n    },\n    {\n        \"action\": \"forward\",\n        \"id\": "
              "9\n    }\n]");
    EXPECT_EQ(
        dataset["rules"],
        json::parse(
            R"([{"id": 1, "action": "allow", "note": "über"}, {"id": 2}, {"action": "forward", "id": 9}])"));
    EXPECT_EQ(dataset["bypassall"], json::parse(R"([{"mac": "m", "ip": "i"}])")) << "read from bypass_all";
}

TEST_F(Dataset, NoUsableOnlineListIsNoResponseFromTheCloud) {
    PolicyRules rules;
    for (const json& online : {json(nullptr), json::parse(R"({"id": 1})")}) {
        // Removing the file in each round makes sure that the text read further down was written
        // by this round's call.
        fs::remove(kRuleFile);
        dataset_answer({{"firewall_rules", json::parse(R"([{"id": 1}])")}, {"online", online}});
        try {
            rules.get_dataset();
            ADD_FAILURE() << "no error for " << online;
        } catch (const library::helper::errors::CloudError& error) {
            EXPECT_STREQ(error.what(), "NO RESPONSE FROM CLOUD");
        }
        // The rules are stored first and the online list is judged afterwards. A CloudError from
        // get_dataset() therefore doesn't mean that the rule file is unchanged.
        EXPECT_EQ(read_file(kRuleFile), "[\n    {\n        \"id\": 1\n    }\n]") << "the new rule file stays";
    }
}

TEST_F(Dataset, TagMembers) {
    // Only interface 7 has a local file. Its private networks name id 12 as a number, as a text
    // and once with an empty network, next to an unrelated id 13.
    interface_file(7, {{"network", "192.0.2.0/24"},
                       {"private_interfaces", json::parse(R"([{"id": 12, "network": "10.12.0.0/16"},
                                                              {"id": "12", "network": "10.13.0.0/16"},
                                                              {"id": 13, "network": "10.99.0.0/16"},
                                                              {"id": 12, "network": ""}])")}});
    // Interface 8 has no local file, so its network comes from the cloud. Interface 9 gets an
    // empty answer and adds no member to a tag.
    cloud_.on("GET", "/interfaces/private/8", CannedReply{200, R"({"network": "198.51.100.0/24"})"});
    cloud_.on("GET", "/interfaces/private/9", CannedReply{200, ""});
    dataset_answer(json::parse(R"({
        "online": [{"id": 1, "users": [{"id": 5, "devices": [
            {"mac": "aa:bb", "ip": "10.0.0.1"}, {"mac": "AA:CC", "ip": "10.0.0.2"}, {"mac": "aa:dd", "ip": ""}]}]}],
        "bypass": [{"user_id": 5, "mac": "aa:bb", "ip": "10.0.0.3"}],
        "bypass_all": [{"mac": "aa:ee", "ip": "10.0.0.4"}],
        "tags": [
            {"devices": ["aa:bb"]},
            {"name": "", "devices": ["aa:bb"]},
            {"name": "macs", "devices": ["aa:bb", "aa:cc", "aa:dd", "aa:ee", "aa:bb"]},
            {"name": "public", "networks": [{"type": "public", "id": 7}, {"type": "public", "id": "8"},
                                            {"type": "public", "id": 9}, {"type": "other", "id": 7}]},
            {"name": "private", "networks": [{"type": "private", "id": "12", "cloud_interface_id": 7},
                                             {"type": "private", "id": 12, "cloud_interface_id": 9},
                                             {"type": "private", "id": 0, "cloud_interface_id": 7},
                                             {"type": "private", "id": 12, "cloud_interface_id": 0}]},
            {"name": "empty", "devices": ["ff:ff"]},
            {"name": "public", "devices": []}
        ]})"));
    PolicyRules rules;
    // Tags without a name and tags without members are left out altogether. The second "public"
    // has no members either, and it does not wipe the first one's networks.
    EXPECT_EQ(rules.get_dataset()["tags"], json::parse(R"({
        "macs": ["10.0.0.1", "10.0.0.3", "10.0.0.1", "10.0.0.3"],
        "public": ["192.0.2.0/24", "198.51.100.0/24"],
        "private": ["10.12.0.0/16", "10.13.0.0/16"]})"))
        << "MACs by exact case, bypass records only where bound to an online user, repeats kept";
    // Interface 9 is asked for twice, once for a public and once for a private network, so an
    // empty answer is not remembered. The entries with an id of 0 cause no request.
    EXPECT_EQ(request_paths(),
              (std::vector<std::string>{"GET /firewall/dataset", "GET /interfaces/private/8",
                                        "GET /interfaces/private/9", "GET /interfaces/private/9"}))
        << "a local interface file spares the cloud request";
}

TEST_F(Dataset, IdsThatWouldNameAPathOrAnEndpoint) {
    struct Case {
        const char* label;
        const char* network;
        bool conversion_error;
    };
    // A text that is no whole number raises, whereas a fraction, a map or a missing id only drops
    // that network. "../x" and "1/2" would otherwise end up in a file name or in a cloud path.
    const std::vector<Case> cases = {
        {"public ../x", R"({"type": "public", "id": "../x"})", true},
        {"public 1/2", R"({"type": "public", "id": "1/2"})", true},
        {"private ../x", R"({"type": "private", "id": 12, "cloud_interface_id": "../x"})", true},
        {"public fraction", R"({"type": "public", "id": 1.5})", false},
        {"public map", R"({"type": "public", "id": {"x": 1}})", false},
        {"public missing", R"({"type": "public"})", false},
        {"private fraction", R"({"type": "private", "id": 12, "cloud_interface_id": 7.5})", false},
        {"private map", R"({"type": "private", "id": {"a": 1}, "cloud_interface_id": 7})", false},
    };
    PolicyRules rules;
    for (const auto& c : cases) {
        cloud_.clear();
        json tag = {{"name", "t"}, {"networks", json::array({json::parse(c.network)})}};
        dataset_answer({{"tags", json::array({tag})}});
        if (c.conversion_error) {
            EXPECT_THROW(rules.get_dataset(), ValueError) << c.label;
        } else {
            // With its only network dropped, tag "t" has no members and does not appear at all.
            EXPECT_EQ(rules.get_dataset()["tags"], json::object()) << c.label;
        }
        // This holds for both outcomes: the ids are checked before anything is built from them, so
        // the dataset request stays the only one.
        EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /firewall/dataset"}) << c.label;
    }
}

}  // namespace
