// The firewall manager's single-object requests: the proxy whitelist and
// the private interface details.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/helper/api.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"

namespace firewall_test {
namespace {

using library::firewall::helpers::common::ValueError;
using library::helper::api::RequestError;

// Each test scripts the answer to GET /firewall/whitelist, calls request_whitelist() and compares
// both its return value and the whitelist file's text with what that answer should give.
class WhitelistTest : public FirewallTest {
protected:
    void answer(const std::string& body) { cloud_.on("GET", "/firewall/whitelist", CannedReply{200, body}); }
};

// A filled list gives true, with its order and duplicates kept, and text that itself holds a JSON
// list is decoded first. The empty answers (no body, null, false, empty text, an empty list or
// map) give false and leave an empty file.
TEST_F(WhitelistTest, WritesOneEntryALineOrAnEmptyFile) {
    struct Case {
        const char* name;
        std::string body;
        bool result;
        std::string file;
    };
    // In the control character case the \n is a JSON escape, so the decoded entry holds a real
    // line break; written unchanged, it would add a second line "all". That entry, the ones with a
    // tab or DEL and the map are dropped, and the two plain names around them stay.
    const std::vector<Case> cases = {
        {"a list", R"(["a.example.com", "b.example.com", "a.example.com"])", true,
         "a.example.com\nb.example.com\na.example.com\n"},
        {"its JSON text", R"("[\"a.example.com\", \"b.example.com\"]")", true,
         "a.example.com\nb.example.com\n"},
        {"a number", R"(["x.example.com", 5])", true, "x.example.com\n5\n"},
        {"an empty list", "[]", false, ""},
        {"nothing", "", false, ""},
        {"null", "null", false, ""},
        {"false", "false", false, ""},
        {"empty text", R"("")", false, ""},
        {"an empty map", "{}", false, ""},
        {"entries with control characters",
         R"(["ok.example.com", "evil.example.com\nall", "tab\there", "del\u007f", {"a": 1}, "last.example.com"])",
         true, "ok.example.com\nlast.example.com\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Old content stands in the file before each case, so an empty file afterwards shows that
        // it was emptied and not merely left unwritten.
        write_file(kWhitelist, "old.example.com\n");
        answer(c.body);
        Firewall firewall;
        EXPECT_EQ(firewall.request_whitelist(), c.result);
        EXPECT_EQ(read_file(kWhitelist), c.file);
    }
}

// A filled map, text that does not parse, text that parses to a map and a bare number all raise,
// though an empty map counts as an empty list. The old list has to survive, so the answer must be
// checked before the file is touched.
TEST_F(WhitelistTest, AnAnswerThatIsNoListRaisesAndKeepsTheOldList) {
    for (const char* body : {R"({"a": "b"})", R"("[not json")", R"("{\"a\": 1}")", "7"}) {
        SCOPED_TRACE(body);
        write_file(kWhitelist, "old.example.com\n");
        answer(body);
        Firewall firewall;
        EXPECT_ANY_THROW(firewall.request_whitelist());
        EXPECT_EQ(read_file(kWhitelist), "old.example.com\n");
    }
    // With status 200 the body {} would empty the file; here the old list stays, so the status has
    // to be judged before the body.
    cloud_.on("GET", "/firewall/whitelist", CannedReply{500, "{}"});
    Firewall firewall;
    EXPECT_THROW(firewall.request_whitelist(), RequestError);
    EXPECT_EQ(read_file(kWhitelist), "old.example.com\n");
}

class InterfaceDetailsTest : public FirewallTest {
protected:
    void interface(int id, const json& answer, int status = 200) {
        cloud_.on("GET", "/interfaces/private/" + std::to_string(id),
                  CannedReply{status, platform::json_text::compact(answer)});
    }
};

TEST_F(InterfaceDetailsTest, ControllerAndEdgeRecords) {
    interface(12, {{"id", 12},
                   {"name", "lan1"},
                   {"ip", "10.0.0.1"},
                   {"network", "10.0.0.0/24"},
                   {"edge_network", "172.16.0.0/24"},
                   {"target_private_interface_id", 0}});
    interface(13, {{"id", 13},
                   {"name", "edge-lan"},
                   {"ip", "10.9.0.1"},
                   {"network", "10.9.0.0/24"},
                   {"edge_network", "192.0.2.0/24"},
                   {"target_private_interface_id", "12"}});
    interface(14, {{"id", 14}, {"name", "orphan"}, {"target_private_interface_id", 99}});
    interface(99, nullptr);
    interface(15, {{"id", 15}});
    interface(16, json::object(), 404);

    Firewall firewall;
    for (const json& id : {json(12), json("12"), json(" 12 ")}) {
        SCOPED_TRACE(id.dump());
        // clear() forgets the recorded requests but keeps the scripted replies, so each round sees
        // just its own request.
        cloud_.clear();
        EXPECT_EQ(platform::json_text::compact(firewall.get_interface_details(id)),
                  R"({"id": 12, "name": "lan1", "ip": "10.0.0.1", "network": "10.0.0.0/24", )"
                  R"("edge_network": "172.16.0.0/24", "master_id": null, "master_name": null, )"
                  R"("master_network": null, "type": "controller"})");
        EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /interfaces/private/12"});
    }

    cloud_.clear();
    EXPECT_EQ(platform::json_text::compact(firewall.get_interface_details(13)),
              R"({"id": 13, "name": "edge-lan", "ip": "10.9.0.1", "network": "10.9.0.0/24", )"
              R"("edge_network": "172.16.0.0/24", "master_id": 12, "master_name": "lan1", )"
              R"("master_network": "10.0.0.0/24", "type": "edge"})");
    EXPECT_EQ(request_paths(),
              (std::vector<std::string>{"GET /interfaces/private/13", "GET /interfaces/private/12"}));

    EXPECT_TRUE(firewall.get_interface_details(14).is_null());  // target unknown: nothing, not half a record
    EXPECT_TRUE(firewall.get_interface_details(99).is_null());
    EXPECT_EQ(platform::json_text::compact(firewall.get_interface_details(15)),
              R"({"id": 15, "name": null, "ip": null, "network": null, "edge_network": null, )"
              R"("master_id": null, "master_name": null, "master_network": null, "type": "controller"})");
    EXPECT_THROW(firewall.get_interface_details(16), RequestError);
}

TEST_F(InterfaceDetailsTest, IdsThatAreNoWholeNumbersNeverReachAURL) {
    interface(20, {{"id", 20}, {"target_private_interface_id", "../x"}});
    interface(21, {{"id", 21}, {"target_private_interface_id", 1.5}});
    interface(22, {{"id", 22}, {"target_private_interface_id", {{"id", 1}}}});
    interface(23, json::array({1}));
    Firewall firewall;
    for (const json& id :
         {json("../x"), json("1/2"), json(1.5), json({{"id", 1}}), json("12a"), json(true)}) {
        SCOPED_TRACE(id.dump());
        EXPECT_THROW(firewall.get_interface_details(id), ValueError);
    }
    // The id is checked before a URL is built, so a refused one costs no request at all.
    EXPECT_TRUE(cloud_.requests().empty());
    // These ids are fine but their records name a bad target: the one request is for the record
    // itself, and the error comes before a second one for the target.
    for (const int id : {20, 21, 22}) {
        SCOPED_TRACE(id);
        cloud_.clear();
        EXPECT_THROW(firewall.get_interface_details(id), ValueError);
        EXPECT_EQ(request_paths().size(), 1u);
    }
    EXPECT_THROW(firewall.get_interface_details(23), ValueError);  // an answer that is no map
}

}  // namespace
}  // namespace firewall_test
