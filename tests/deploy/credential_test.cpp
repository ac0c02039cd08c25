// bin/vesk-credential writes the node's identity where the agent reads it:
// README.md's command for it (step 7 of "Setting up a node") gives the ids
// the agent's own reader then sees; wrong ids write nothing; other members of
// the document stay. Against the sandbox's Redis (SERVERS).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "platform/process.hpp"
#include "tests/deploy/readme_steps.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using platform::process::run_args;

// The path as README.md prints it, used only to find the command's line and cut it down to its
// arguments; the program that runs is the one in the build tree.
constexpr const char* kInstalled = "/opt/control.setvesk/bin/vesk-credential";

// Each id is an argv element of its own, so an empty id or one with a space in it still counts as
// one argument.
platform::process::Result credential(const std::vector<std::string>& ids) {
    std::vector<std::string> argv = {(vesk::testing::build_dir() / "bin/vesk-credential").string()};
    argv.insert(argv.end(), ids.begin(), ids.end());
    return run_args(argv, 30);
}

// Reads the whole document through a new client at each call; a key that was never written is
// expected to compare equal to null.
json document() {
    return library::database::kvlink::RedisClient("config").connection().json_get("credential");
}

class Credential : public vesk::testing::ServersTest {};

TEST_F(Credential, TheReadmesCommandGivesTheIdsTheAgentReads) {
    const auto steps = vesk::testing::setup_steps();
    std::vector<std::string> ids;
    // Without a step 7 the loop gets an empty list instead of an exception from at(), so the
    // assertion on the number of ids reports what is missing.
    for (const auto& line : steps.count(7) ? steps.at(7) : std::vector<std::string>{})
        if (line.rfind(std::string(kInstalled) + " ", 0) == 0) {
            // The rest of the line keeps its leading space, which >> skips: " 12 3 1" gives "12",
            // "3" and "1". A second matching line would add its ids to the same list and fail the
            // count of three.
            std::istringstream words(line.substr(std::string(kInstalled).size()));
            for (std::string word; words >> word;) ids.push_back(word);
        }
    ASSERT_EQ(ids.size(), 3u) << "no \"" << kInstalled << " NODE SITE SDN\" in step 7 of README.md";
    const auto written = credential(ids);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "vesk-credential: the credential document holds node_id " + ids[0] + ", site_id " +
                               ids[1] + ", sdn_id " + ids[2] + "\n");
    // The ids must be stored as JSON numbers, since the string "12" is not equal to 12.
    // ordered_json also compares members in their order, so node_id comes first.
    EXPECT_EQ(document(), json({{"node_id", std::stoll(ids[0])},
                                {"site_id", std::stoll(ids[1])},
                                {"sdn_id", std::stoll(ids[2])}}));
    const library::helper::helper::Helper helper;
    EXPECT_EQ(helper.get_node_id(), std::stoll(ids[0]));
    EXPECT_EQ(helper.get_site_id(), std::stoll(ids[1]));
    EXPECT_EQ(helper.get_sdn_id(), std::stoll(ids[2]));
}

TEST_F(Credential, IdsThatAreNotWholeNumbersFromOneWriteNothing) {
    struct Case {
        std::vector<std::string> ids;
        std::string err;
    };
    const std::string usage = "usage: vesk-credential NODE_ID SITE_ID SDN_ID\n";
    // `given` is passed with its quotes, as the message shows it.
    const auto not_whole = [](const char* name, const char* given) {
        return std::string("vesk-credential: ") + name + " must be a whole number from 1, not " + given +
               "\n";
    };
    // A wrong count of ids gets the usage line. Each other case has a single bad id between valid
    // ones, so the message must name that member; the twenty nines are beyond what 64 bits hold.
    const std::vector<Case> cases = {
        {{"12", "3"}, usage},
        {{"12", "3", "1", "4"}, usage},
        {{"x", "3", "1"}, not_whole("node_id", "\"x\"")},
        {{"12", "012", "1"}, not_whole("site_id", "\"012\"")},
        {{"12", "3", "0"}, not_whole("sdn_id", "\"0\"")},
        {{"-12", "3", "1"}, not_whole("node_id", "\"-12\"")},
        {{"12", "3.5", "1"}, not_whole("site_id", "\"3.5\"")},
        {{"12", " 3", "1"}, not_whole("site_id", "\" 3\"")},
        {{"12", "3", "1e1"}, not_whole("sdn_id", "\"1e1\"")},
        {{"12", "3", ""}, not_whole("sdn_id", "\"\"")},
        {{"99999999999999999999", "3", "1"}, not_whole("node_id", "\"99999999999999999999\"")},
        {{"12", "3", "1; FLUSHALL"}, not_whole("sdn_id", "\"1; FLUSHALL\"")},
    };
    for (const auto& c : cases) {
        const auto refused = credential(c.ids);
        EXPECT_EQ(refused.status, 2) << c.err;
        EXPECT_EQ(refused.err, c.err);
        EXPECT_EQ(refused.out, "");
    }
    // One look after the loop covers all the cases, as a write by an earlier one would still be
    // there. It needs a database that held no credential document at the start.
    EXPECT_EQ(document(), nullptr);
}

TEST_F(Credential, OtherMembersStayAndADocumentThatIsNoObjectIsLeftAlone) {
    auto redis = library::database::kvlink::RedisClient("config").connection();
    redis.json_set("credential", ".", json::parse(R"({"token": "kept", "node_id": "7"})"));
    ASSERT_EQ(credential({"21", "4", "2"}).status, 0);
    // node_id was the string "7" and becomes the number 21 in its old place, token stays first,
    // and the two missing ids are added at the end.
    EXPECT_EQ(document(), json::parse(R"({"token": "kept", "node_id": 21, "site_id": 4, "sdn_id": 2})"));

    redis.json_set("credential", ".", json::parse("[7, 4, 2]"));
    const auto refused = credential({"21", "4", "2"});
    // Status 1 is for a stored document that cannot take the ids, unlike the 2 for wrong
    // arguments.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.err,
        "vesk-credential: the credential document in Redis database 1 is not a JSON object; left as it is\n");
    EXPECT_EQ(document(), json::parse("[7, 4, 2]"));
}

}  // namespace
