// The system object at the sandbox's servers: the settings refresh and the
// node roles at the stand-in cloud, the log senders' intervals, power through
// the sandbox's shutdown stub, and the settings fetches at a stand-in
// settings service with the rule ACL helper's stand-in for the signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/product.hpp"
#include "library/system/system.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/tasks/worker_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using library::database::kvlink::RedisClient;
using library::system::system::json;
using library::system::system::System;
using vesk::testing::CannedReply;
using vesk::testing::eventually;
using vesk::testing::FakeCloud;
using vesk::testing::log_lines;
using vesk::testing::read_file;
using vesk::testing::write_file;
using Lines = std::vector<std::string>;

inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";
inline constexpr const char* kIntervals = "/etc/vesk/log_files";
inline constexpr const char* kNodeStates = "/etc/vesk/node_states.json";
inline constexpr const char* kHelper = "zelto-squid-external-rule-acl";
inline constexpr const char* kSignalDefiner = "library.firewall.squid.configure_proxy_helper_db";

// Test programs running beside this one write to the same worker log; the
// checks of log lines read a log folder of this program's own.
class PrivateLogFolder : public ::testing::Environment {
public:
    // GoogleTest runs this once before the first fixture's SetUp, so the line counts the fixtures
    // take already refer to the private folder.
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

// A node with cloud credentials and a stored token, its configuration service
// at the stand-in cloud, site 7 and node 5.
class SystemTest : public vesk::testing::ServersTest {
protected:
    // The order matters at both ends: the servers of the base fixture must run before anything is
    // stored in Redis, and the log lines are counted last, so that whatever the set-up itself logs
    // stays out of new_lines.
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-5", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // The address cannot be a fixed text: it comes from cloud_, a member and therefore
        // constructed before SetUp runs.
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud_.url() + "/"}}, 4));
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok-1"}});
        credential(json{{"site_id", 7}, {"node_id", 5}});
        info_before_ = log_lines(kInfoLog).size();
        errors_before_ = log_lines(kErrorLog).size();
    }

    // Writes at the root path ".", which replaces the whole document. A field left out is gone
    // afterwards: passing only site_id gives a node without an id, which RolesByAnswer uses.
    static void credential(const json& document) {
        RedisClient("config").connection().json_set("credential", ".", document);
    }

    // "LEVEL | definer: message" lines written since the test began (or the
    // last forget_lines) by `definer`.
    Lines new_lines(const char* file, const std::string& definer) const {
        // The definer is searched with its separators, " | " before and ": " after, so a longer
        // name that merely ends in the same text does not match.
        const auto all = log_lines(file);
        Lines found;
        // Compares the text, not the pointers. Any path other than kInfoLog is measured against
        // the error log's count, so only these two logs can be passed.
        const std::size_t before = std::string(file) == kInfoLog ? info_before_ : errors_before_;
        // With 10 lines at the snapshot and 12 now, indexes 10 and 11 are looked at. If the log
        // has become shorter than the snapshot, the loop does not run and the result is empty.
        for (std::size_t n = std::min(before, all.size()); n < all.size(); ++n)
            if (all[n].find(" | " + definer + ": ") != std::string::npos) found.push_back(all[n]);
        return found;
    }
    // Moves both snapshots to the present end of the logs; a loop over cases calls it so that one
    // case's lines are not charged to the next.
    void forget_lines() {
        info_before_ = log_lines(kInfoLog).size();
        errors_before_ = log_lines(kErrorLog).size();
    }

    FakeCloud cloud_;
    std::size_t info_before_ = 0;
    std::size_t errors_before_ = 0;
};

// --- construction and the settings refresh

TEST_F(SystemTest, ConstructionKeepsThePathsAndReadsNothing) {
    cloud_.clear();
    const System system;
    EXPECT_EQ(system.interval, kIntervals);
    EXPECT_EQ(system.package, "vesk-control");
    EXPECT_EQ(system.in_progress_flag_path, "/tmp/UPDATING_VESK");
    EXPECT_EQ(system.node_rc.pool_name(), "node");
    EXPECT_TRUE(cloud_.requests().empty());
    // Two objects draw on the process's one pool of `node`.
    const System other;
    // Compares addresses, not contents: both objects must reach the very same pool, not two that
    // are configured alike.
    EXPECT_EQ(&system.node_rc.connection().pool(), &other.node_rc.connection().pool());
}

// A failed answer must leave all seven files at "old", and a good one must replace all seven. The
// good answer names only log and firewall, so the check also covers the files whose section is
// absent from it.
TEST_F(SystemTest, SettingsRefreshWritesTheFilesOrLeavesThemAll) {
    const char* const files[] = {kIntervals,
                                 "/etc/vesk/objcache_settings",
                                 "/tmp/VESK_CONFIG/antivirus_settings",
                                 "/etc/vesk/firewall_settings",
                                 "/etc/vesk/proxy_settings",
                                 "/etc/vesk/ips_settings",
                                 "/etc/vesk/dns_settings.json"};
    // The node's settings files are read by the other tests of the sandbox
    // too (the LAN regenerations read the DNS settings): what was there is
    // put back when this test ends.
    struct PutBack {
        // An empty optional records that the file did not exist, in which case putting back means
        // removing it.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        // Restoring in a destructor also covers a test body left early by an exception.
        ~PutBack() {
            for (const auto& [path, text] : saved) {
                if (text)
                    write_file(path, *text);
                else
                    fs::remove(path);
            }
        }
    } put_back;
    // Has to come before the loop that writes "old", or that text would be what gets put back.
    for (const char* file : files)
        put_back.saved.emplace_back(file, fs::exists(file) ? std::optional(read_file(file)) : std::nullopt);
    // An existing folder is no error here, and the chmod sets the mode to 0755 whatever the umask
    // made of a new one.
    fs::create_directories("/tmp/VESK_CONFIG");
    ::chmod("/tmp/VESK_CONFIG", 0755);
    for (const char* file : files) write_file(file, "old");

    cloud_.on("GET", "/sites/7", CannedReply{500, "{}"});
    System system;
    EXPECT_FALSE(system.get_settings());
    for (const char* file : files) EXPECT_EQ(read_file(file), "old") << file;

    cloud_.on(
        "GET", "/sites/7",
        CannedReply{200, R"({"configurations": {"log": {"interval_http_log": 30, "interval_dpi_flow": 300},
                                   "firewall": {"mode": "statefull"}}})"});
    EXPECT_TRUE(system.get_settings());
    // Pins the exact format: four blanks of indentation, no newline at the end, and sorted keys,
    // since the answer names interval_http_log first while the file starts with interval_dpi_flow.
    EXPECT_EQ(read_file(kIntervals), "{\n    \"interval_dpi_flow\": 300,\n    \"interval_http_log\": 30\n}");
    EXPECT_EQ(read_file("/etc/vesk/firewall_settings"), "{\n    \"mode\": \"statefull\"\n}");
    for (const char* file : files) EXPECT_NE(read_file(file), "old") << file;
    // The interval the refresh wrote is what a log sender reads.
    EXPECT_EQ(system.get_sleep_interval("interval_dpi_flow"), 300);
}

// --- the log senders' intervals

TEST_F(SystemTest, SleepIntervalByContent) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nothing: no file; "/": a folder at the path
        // Nothing stands for "no usable interval", which covers unreadable files as well as values
        // the call turns down.
        std::optional<long long> interval;
        std::string line;  // the one line written, "" for none
    };
    const std::string convert = "ERROR | SystemLib: Failed to convert sleep interval value to integer";
    const std::string loading = "ERROR | SystemLib: Failed loading settings from file";
    const std::string empty =
        "ERROR | SystemLib: Cloud Interval Settings File Contains empty list or is empty";
    const std::string missing = "WARNING | SystemLib: Cloud Log interval Settings File not Found on System";
    // The number 1 and true give no interval, yet 1.9 is cut to 1 and the text "1" gives 1: what
    // is turned down is the stored value, not the result. Results below 1, as from 0.5, "0" or
    // "-5", give nothing and log nothing. A fraction is cut when it is a number but fails to
    // convert as text. An empty list counts as empty settings, whereas a list with content is a
    // loading error.
    const std::vector<Case> cases = {
        {"a number", R"({"interval_http_log": 30})", 30, ""},
        {"a fraction, cut", R"({"interval_http_log": 30.7})", 30, ""},
        {"text with a fraction", R"({"interval_http_log": "30.7"})", std::nullopt, convert},
        {"the number 1", R"({"interval_http_log": 1})", std::nullopt, ""},
        {"the number 2", R"({"interval_http_log": 2})", 2, ""},
        {"the text 1", R"({"interval_http_log": "1"})", 1, ""},
        {"text with blanks and a sign", R"({"interval_http_log": " +45 "})", 45, ""},
        {"the text 0", R"({"interval_http_log": "0"})", std::nullopt, ""},
        {"a negative text", R"({"interval_http_log": "-5"})", std::nullopt, ""},
        {"a fraction below 1", R"({"interval_http_log": 0.5})", std::nullopt, ""},
        {"a fraction cut to 1", R"({"interval_http_log": 1.9})", 1, ""},
        {"true counts as 1", R"({"interval_http_log": true})", std::nullopt, ""},
        {"letters", R"({"interval_http_log": "soon"})", std::nullopt, convert},
        {"a list", R"({"interval_http_log": [30]})", std::nullopt, convert},
        {"null", R"({"interval_http_log": null})", std::nullopt, convert},
        {"missing key", R"({"interval_dpi_flow": 300})", std::nullopt, convert},
        {"empty object", "{}", std::nullopt, empty},
        {"empty list", "[]", std::nullopt, empty},
        {"a list as the document", R"([{"interval_http_log": 30}])", std::nullopt, loading},
        {"bad JSON", R"({"interval_http_log": 30)", std::nullopt, loading},
        {"an empty file", "", std::nullopt, loading},
        {"no file", std::nullopt, std::nullopt, missing},
        {"a folder at the path", "/", std::nullopt, missing},
    };
    const System system;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The path may hold a file, a folder or nothing after the case before; remove_all copes
        // with all three.
        fs::remove_all(kIntervals);
        // An empty optional compares unequal to "/", so the "no file" case passes both branches
        // and leaves the path vacant.
        if (c.file == "/")
            fs::create_directory(kIntervals);
        else if (c.file)
            write_file(kIntervals, *c.file);
        forget_lines();

        EXPECT_EQ(system.get_sleep_interval("interval_http_log"), c.interval);
        // Only the error log is read, so the WARNING about a missing file is expected there too.
        const Lines lines = new_lines(kErrorLog, "SystemLib");
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        } else {
            // Must be an ASSERT, because the next line reads lines[0].
            ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
            // Compares just the beginning, which leaves room for details after the message.
            EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        }
    }
    // The last case leaves a folder at this path, where a later test could not write its file.
    fs::remove_all(kIntervals);
}

// --- node roles

class NodeRolesTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        fs::remove(kNodeStates);
    }
    // What the pool `node` holds, and the node-states file.
    static std::string active() {
        // Reads with a raw command instead of System's own client. The 10 has to address the same
        // store as the pool `node`, since previous_roles and the code under test write there.
        return vesk::testing::redis({"GET", "active"}, vesk::testing::kRedisPort, 10);
    }
    static std::string nodes() {
        return platform::json_text::compact(RedisClient("node").connection().json_get("nodes"));
    }
    // Plants roles with the id 99, which no record in the tables uses. Finding 99 or "old"
    // afterwards therefore proves that nothing was written, and finding another value proves that
    // it was.
    static void previous_roles() {
        vesk::testing::redis({"SET", "active", "99"}, vesk::testing::kRedisPort, 10);
        RedisClient("node").connection().json_set("nodes", ".",
                                                  json{{"master", 99}, {"slaves", json::array()}});
        write_file(kNodeStates, "old");
    }
    void answer(const json& records, int status = 200) {
        cloud_.on("GET", "/nodes", CannedReply{status, platform::json_text::compact(records)});
    }
    // is_master and is_active on the node with this credential node id.
    static std::pair<bool, bool> roles_on(const json& node_id) {
        // Overwrites the stored credential, so it may only be called after node_information has
        // used the node's own id. Both questions are static and need no System object.
        credential(json{{"site_id", 7}, {"node_id", node_id}});
        return {System::is_master(), System::is_active()};
    }
};

// Each case starts from the planted roles and compares four things: the returned value, the
// `nodes` document, the `active` key and the node-states file. It then asks for the roles of
// several nodes. A bad record anywhere must prevent every write, even when a valid master precedes
// it.
TEST_F(NodeRolesTest, RolesByAnswer) {
    const std::string unchanged = R"({"master": 99, "slaves": []})";
    struct Case {
        const char* what;
        // Null means that the credential is stored without a node_id, not with a null one.
        json own_id;
        json records;
        // The compact text of the returned value; "null" is a returned null, and "raised" stands
        // for a std::invalid_argument.
        std::string result;
        std::string nodes;
        std::string active;
        std::vector<std::pair<json, std::pair<bool, bool>>> roles;  // node id -> (master, active)
    };
    // With masters 5 and 9 the later one wins, and 5 does not become a slave: only records with
    // failover "slave" are listed. Without a master the node's own id is used. `active` changes
    // only if a record is active, so it stays at 99 otherwise. Ids may be text, with " 13" stored
    // as 13, and a credential of "12" or 12 matches master 12. A stored master of null matches
    // neither a null nor an empty id.
    const std::vector<Case> cases = {
        {"a master that is active, a slave",
         5,
         json::array({{{"node_id", 5}, {"failover", "master"}, {"active", true}},
                      {{"node_id", 7}, {"failover", "slave"}}}),
         R"({"master": 5, "slaves": [7]})",
         R"({"master": 5, "slaves": [7]})",
         "5",
         {{5, {true, true}}, {7, {false, false}}}},
        {"two masters: the later one",
         5,
         json::array({{{"node_id", 5}, {"failover", "master"}}, {{"node_id", 9}, {"failover", "master"}}}),
         R"({"master": 9, "slaves": []})",
         R"({"master": 9, "slaves": []})",
         "99",
         {{9, {true, false}}, {99, {false, true}}}},
        {"no master: this node",
         5,
         json::array({{{"node_id", 7}, {"failover", "slave"}}, {{"node_id", 8}, {"failover", "slave"}}}),
         R"({"master": 5, "slaves": [7, 8]})",
         R"({"master": 5, "slaves": [7, 8]})",
         "99",
         {{5, {true, false}}, {7, {false, false}}}},
        {"two active: the later one",
         5,
         json::array({{{"node_id", 5}, {"active", true}},
                      {{"node_id", 7}, {"active", true}},
                      {{"node_id", 8}, {"active", false}}}),
         R"({"master": 5, "slaves": []})",
         R"({"master": 5, "slaves": []})",
         "7",
         {{7, {false, true}}, {5, {true, false}}}},
        {"another role: none, but active",
         5,
         json::array({{{"node_id", 6}, {"failover", "standby"}, {"active", true}}}),
         R"({"master": 5, "slaves": []})",
         R"({"master": 5, "slaves": []})",
         "6",
         {{6, {false, true}}}},
        {"ids as text",
         "12",
         json::array({{{"node_id", "12"}, {"failover", "master"}, {"active", true}},
                      {{"node_id", " 13"}, {"failover", "slave"}}}),
         R"({"master": 12, "slaves": [13]})",
         R"({"master": 12, "slaves": [13]})",
         "12",
         {{"12", {true, true}}, {12, {true, true}}, {"13", {false, false}}}},
        {"an empty answer writes nothing", 5, json::array(), "null", unchanged, "99", {{99, {true, true}}}},
        {"null writes nothing", 5, nullptr, "null", unchanged, "99", {}},
        {"a record whose id is no number writes nothing",
         5,
         json::array({{{"node_id", 5}, {"failover", "master"}, {"active", true}}, {{"node_id", "x"}}}),
         "raised",
         unchanged,
         "99",
         {}},
        {"a map in place of the list writes nothing",
         5,
         {{"node_id", 5}, {"failover", "master"}},
         "raised",
         unchanged,
         "99",
         {}},
        {"a record without id writes nothing",
         5,
         json::array({{{"node_id", 5}, {"active", true}}, {{"failover", "slave"}}}),
         "raised",
         unchanged,
         "99",
         {}},
        {"a node without id",
         nullptr,
         json::array({{{"node_id", 7}, {"failover", "slave"}}}),
         R"({"master": null, "slaves": [7]})",
         R"({"master": null, "slaves": [7]})",
         "99",
         {{nullptr, {false, false}}, {"", {false, false}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted again for each case, so that a write in one case cannot pass for an untouched
        // value in the next.
        previous_roles();
        credential(c.own_id.is_null() ? json{{"site_id", 7}} : json{{"site_id", 7}, {"node_id", c.own_id}});
        answer(c.records);
        System system;
        std::string result;
        // Only std::invalid_argument counts as "raised"; an exception of another type fails the
        // test.
        try {
            result = platform::json_text::compact(system.node_information());
        } catch (const std::invalid_argument&) {
            result = "raised";
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(nodes(), c.nodes);
        EXPECT_EQ(active(), c.active);
        // No writing case expects the planted document as its outcome, so a difference in the
        // expected `nodes` is enough to tell that the file must have been written too.
        const bool written = c.nodes != unchanged;
        EXPECT_EQ(read_file(kNodeStates),
                  written ? platform::json_text::indented(c.records, 4, true) : std::string("old"));
        for (const auto& [node, expected] : c.roles)
            EXPECT_EQ(roles_on(node), expected) << platform::json_text::compact(node);
    }
}

TEST_F(NodeRolesTest, TheFileKeepsTheAnswerWithSortedKeys) {
    answer(json::array({{{"node_id", 5}, {"failover", "master"}, {"active", true}, {"name", "ctl-\u00e4"}},
                        {{"node_id", 7}, {"failover", "slave"}, {"extra", {{"b", 1}, {"a", 2}}}}}));
    System system;
    system.node_information();
    EXPECT_EQ(
        read_file(kNodeStates),
        "[\n    {\n        \"active\": true,\n        \"failover\": \"master\",\n        \"name\": "
        "\"ctl-\\u00e4\",\n        \"node_id\": 5\n    },\n    {\n        \"extra\": {\n            \"a\": "
        "2,\n            \"b\": 1\n        },\n        \"failover\": \"slave\",\n        \"node_id\": 7\n    "
        "}\n]");
    // cloud_ is new for each test, so this counts everything sent since SetUp, the construction of
    // System included.
    EXPECT_EQ(cloud_.requests().size(), 1u);
    EXPECT_EQ(cloud_.requests()[0].method, "GET");
    EXPECT_EQ(cloud_.requests()[0].path, "/nodes");
}

// A refused request surfaces as RequestError, unlike a malformed answer, which raises
// std::invalid_argument. The earlier file and the active node must survive it.
TEST_F(NodeRolesTest, AFailedRequestFailsAndWritesNothing) {
    previous_roles();
    answer(json::object(), 500);
    System system;
    EXPECT_THROW(system.node_information(), library::helper::api::RequestError);
    EXPECT_EQ(read_file(kNodeStates), "old");
    EXPECT_EQ(active(), "99");
}

TEST_F(NodeRolesTest, NothingStoredAnswersFalse) {
    // No roles stored yet, and no credential at all.
    EXPECT_EQ(roles_on(5), (std::pair{false, false}));
    // Removes the whole key, so both questions meet a missing document rather than one without
    // node_id; they must answer false and not throw.
    vesk::testing::redis({"DEL", "credential"}, vesk::testing::kRedisPort, 1);
    EXPECT_FALSE(System::is_master());
    EXPECT_FALSE(System::is_active());
}

// --- power

TEST_F(SystemTest, ShutdownAndRestartAnswerTheCommandsStatus) {
    System system;
    vesk::testing::reset_stubs();
    EXPECT_TRUE(system.shutdown());
    EXPECT_TRUE(system.restart());
    EXPECT_EQ(vesk::testing::stub_calls(), (Lines{"shutdown -h now", "shutdown -r now"}));
    // From here on the stub ends with status 1 for either argument list, which both methods must
    // report as false.
    vesk::testing::script_stub("shutdown", 1);
    EXPECT_FALSE(system.shutdown());
    EXPECT_FALSE(system.restart());
    vesk::testing::reset_stubs();
}

// --- the settings fetches

// A process of the test's own, ended (TERM, then KILL) and reaped at the end.
class Child {
public:
    // The strings are taken by value because posix_spawn gets pointers into them, and the list
    // must end in a null pointer. argv[0] has to be a path, as PATH is not searched. A failed
    // start does not throw: it leaves -1, on which end() does nothing.
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> words;
        for (auto& word : argv) words.push_back(word.data());
        words.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, words.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void end() {
        // Also protects against kill(-1, ...), which would signal every process that this one is
        // allowed to reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // waitpid with WNOHANG returns 0 while the child still runs and its pid once it is reaped.
        // Reaping matters beyond tidiness: an ended child that nobody has waited for keeps its
        // pid, and signalling it would still succeed.
        if (!eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                        std::chrono::seconds(2))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Makes a second call harmless, such as the destructor's after an explicit end(); the
        // system may have given the old number to another process.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class FetchTest : public SystemTest {
protected:
    // Runs once for the suite. The certificate is made for the very host name that the settings
    // code derives, and /etc/hosts points that name at this machine, so the fetch keeps its usual
    // address and name check.
    static void SetUpTestSuite() {
        const std::string host =
            library::helper::product::get_domain(library::system::settings::Settings::settings_service);
        certificates_ = vesk::testing::make_test_certificates("/tmp/system-test-ca", {host});
        // Adds the entry only if the name is absent, so repeated runs do not pile up lines.
        if (read_file("/etc/hosts").find(host) == std::string::npos)
            vesk::testing::sh("printf '127.0.0.1 %s\\n' '" + host + "' >> /etc/hosts");
    }
    void SetUp() override {
        SystemTest::SetUp();
        // Created here and not as a plain member, because it needs the certificate files. It
        // listens on 443, the standard port for https.
        settings_service_ =
            std::make_unique<FakeCloud>(certificates_.cert.string(), certificates_.key.string(), 443);
        document(R"({"status": true, "results": {"service_urls": {"log": "https://log.example", "config": )"
                 R"("https://config.example"}, "log_level": "debug"}})");
        // Lets the client accept the certificate signed by the test's own authority.
        system_.settings.ca_file = certificates_.ca.string();
        // Replaces the waiting with nothing, so a fetch that pauses through this hook costs the
        // failure tests no time.
        system_.settings.sleep = [](library::system::settings::Seconds) {};
        vesk::testing::reset_stubs();
    }
    void TearDown() override {
        vesk::testing::reset_stubs();
        fs::remove("/etc/vesk/service_urls.json");
    }
    void document(const std::string& body, int status = 200) {
        settings_service_->on("GET", "/", CannedReply{status, body});
    }
    static json event(const json& data) {
        return vesk::testing::event_record("system.fetch_log_settings", data);
    }
    // Keeps only command lines that begin with "vesk", so other stubbed commands do not disturb
    // the count of restarts.
    static Lines vesk_calls() {
        Lines calls;
        for (const auto& line : vesk::testing::stub_calls())
            if (line.rfind("vesk", 0) == 0) calls.push_back(line);
        return calls;
    }
    // The rule ACL helper's stand-in, recording into /tmp/<name>.events.
    static std::unique_ptr<Child> helper(const std::string& name) {
        // The old record is removed before the start, or a "ready" from an earlier run would end
        // the wait too soon. The wait is needed because USR1 ends a process that has not yet set
        // up a handler for it.
        const std::string record = "/tmp/" + name + ".events";
        fs::remove(record);
        auto child = std::make_unique<Child>(std::vector<std::string>{
            (vesk::testing::build_dir() / "tests" / "support-bin" / kHelper).string(), record, name});
        EXPECT_TRUE(eventually([&] { return events(name).find("ready") != std::string::npos; }));
        return child;
    }
    static std::string events(const std::string& name) {
        const std::string record = "/tmp/" + name + ".events";
        // A missing record reads as empty, so polling may begin before the child has created the
        // file.
        return fs::exists(record) ? read_file(record) : std::string();
    }

    // Static because SetUpTestSuite fills it once, before any object of the fixture exists.
    static inline vesk::testing::TestCertificates certificates_;
    std::unique_ptr<FakeCloud> settings_service_;
    // Constructed before SetUp has written any file, which works because the constructor reads
    // nothing; the settings are adjusted afterwards.
    System system_;
};

TEST_F(FetchTest, RestartOfTheServicesByPayload) {
    struct Case {
        const char* what;
        json data;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"restart_services absent", json::object(), true},
        {"restart_services true", {{"restart_services", true}}, true},
        {"restart_services false", {{"restart_services", false}}, false},
        {"data as JSON text", R"({"restart_services": false})", false},
    };
    // Four payloads times two fetches make eight passes. Both files are removed each time, so the
    // one that exists afterwards shows which fetch wrote it and that the other setting was left
    // alone.
    for (const bool log_level : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(log_level ? "log settings, " : "service URLs, ") + c.what);
            vesk::testing::clear_stub_calls();
            fs::remove("/etc/vesk/service_urls.json");
            fs::remove("/etc/vesk/log_settings.json");
            if (log_level)
                system_.fetch_log_settings(event(c.data));
            else
                system_.fetch_service_urls(event(c.data));
            if (log_level) {
                EXPECT_EQ(read_file("/etc/vesk/log_settings.json"), "{\n    \"log_level\": \"debug\"\n}");
                EXPECT_FALSE(fs::exists("/etc/vesk/service_urls.json"));
            } else {
                EXPECT_EQ(read_file("/etc/vesk/service_urls.json"),
                          "{\n    \"log\": \"https://log.example\",\n    \"config\": "
                          "\"https://config.example\"\n}");
                EXPECT_FALSE(fs::exists("/etc/vesk/log_settings.json"));
            }
            // The restart runs in the background: a restarting call made
            // after this one shows whether this one started one too.
            system_.fetch_service_urls(event(json::object()));
            ASSERT_TRUE(eventually([] { return !vesk_calls().empty(); }));
            // With restart_services false only the extra call restarts, giving 1; otherwise both
            // do, giving 2.
            const std::size_t restarts = c.restart ? 2 : 1;
            // The result is not checked here: this just gives a background restart time to show
            // up, and the comparison below reports a count that is wrong.
            eventually([&] { return vesk_calls().size() >= restarts; }, std::chrono::seconds(2));
            EXPECT_EQ(vesk_calls(), Lines(restarts, "vesk restart"));
        }
    }
}

TEST_F(FetchTest, NoPayloadDataOrAFailedFetchStopsBeforeTheRestart) {
    json no_data = event(json::object());
    no_data["payload"].erase("data");
    json no_payload = event(json::object());
    no_payload.erase("payload");
    for (const json& bad : {no_data, no_payload, event(nullptr), event("[1]")}) {
        // Uses a default because one of the documents has no payload at all.
        SCOPED_TRACE(platform::json_text::compact(bad.value("payload", json(nullptr))));
        EXPECT_ANY_THROW(system_.fetch_service_urls(bad));
        EXPECT_ANY_THROW(system_.fetch_log_settings(bad));
    }
    // No request may have been sent: the payload is examined before anything is fetched.
    EXPECT_TRUE(settings_service_->requests().empty());

    // The second half has a valid payload but a failing service. The file must keep this text
    // exactly, and no command may have been run in either half.
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    document("{}", 500);
    EXPECT_ANY_THROW(system_.fetch_service_urls(event(json::object())));
    EXPECT_ANY_THROW(system_.fetch_log_settings(event(json::object())));
    EXPECT_EQ(read_file("/etc/vesk/log_settings.json"), R"({"log_level": "info"})");
    EXPECT_TRUE(vesk::testing::stub_calls().empty());
}

// Two children run the same program under one name, so the search has to return both and not stop
// at the first.
TEST_F(FetchTest, LogSettingsSignalEveryRuleAclHelperOnce) {
    auto first = helper("first");
    auto second = helper("second");
    system_.fetch_log_settings(event(json::object()));
    for (const auto& [name, child] : {std::pair{"first", first.get()}, std::pair{"second", second.get()}}) {
        const std::string pid = std::to_string(child->pid());
        EXPECT_TRUE(eventually([&] { return events(name).find("USR1") != std::string::npos; })) << name;
        // The whole record is compared, so a second USR1 would show as an additional line.
        EXPECT_EQ(events(name), "ready " + pid + "\nUSR1 " + pid + "\n");
    }
    Lines expected = {"DEBUG | " + std::string(kSignalDefiner) +
                          ": Signal USR1 was sent to pid: " + std::to_string(first->pid()),
                      "DEBUG | " + std::string(kSignalDefiner) +
                          ": Signal USR1 was sent to pid: " + std::to_string(second->pid())};
    // Both lists are sorted because the order in which the helpers are found is not fixed. The
    // DEBUG lines are looked for in the info log.
    Lines lines = new_lines(kInfoLog, kSignalDefiner);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(new_lines(kErrorLog, kSignalDefiner).empty());

    // Without a restart, no search and no signal.
    system_.fetch_log_settings(event({{"restart_services", false}}));
    EXPECT_EQ(events("first"),
              "ready " + std::to_string(first->pid()) + "\nUSR1 " + std::to_string(first->pid()) + "\n");
}

TEST_F(FetchTest, AHelperGoneBeforeItsSignalGetsAnErrorLineTheOtherItsSignal) {
    auto gone = helper("gone");
    auto staying = helper("staying");
    // Must be read now, since end() resets the pid to -1.
    const std::string gone_pid = std::to_string(gone->pid());
    // The original search is copied first; the replacement calls this copy, as calling the member
    // would make it call itself without end.
    const auto search = system_.find_rule_acl_helpers;
    // Ends one helper between the search and the signals: its pid is still in the returned list,
    // but the process is already reaped, so the signal meets "No such process". The other helper
    // must be signalled all the same.
    system_.find_rule_acl_helpers = [&] {
        auto found = search();
        gone->end();
        return found;
    };
    system_.fetch_log_settings(event(json::object()));
    EXPECT_TRUE(eventually([&] { return events("staying").find("USR1") != std::string::npos; }));
    EXPECT_EQ(new_lines(kErrorLog, kSignalDefiner),
              Lines{"ERROR | " + std::string(kSignalDefiner) +
                    ": Signal USR1 was not sent to pid: " + gone_pid + " output:  error No such process"});
    EXPECT_EQ(new_lines(kInfoLog, kSignalDefiner),
              Lines{"DEBUG | " + std::string(kSignalDefiner) +
                    ": Signal USR1 was sent to pid: " + std::to_string(staying->pid())});
}

// Finding no helper is not an error: neither log gets a line, and the services are still
// restarted. The restart runs in the background, hence the polling at the end.
TEST_F(FetchTest, NoHelperNoLine) {
    system_.fetch_log_settings(event(json::object()));
    EXPECT_TRUE(new_lines(kInfoLog, kSignalDefiner).empty());
    EXPECT_TRUE(new_lines(kErrorLog, kSignalDefiner).empty());
    EXPECT_TRUE(eventually([] { return vesk_calls() == Lines{"vesk restart"}; }));
}

}  // namespace
