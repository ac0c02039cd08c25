// The devices configuration under its lock, the active-device records in
// the key-value store, and the runtime folder in the shared /tmp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "library/helper/errors.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"

namespace {

using namespace policy_test;
using library::firewall::helpers::common::ConfigFolderError;
using library::firewall::helpers::common::DevicesFileError;
using library::firewall::helpers::common::LockTimeout;
using library::firewall::helpers::common::ValueError;

// Tests the refresh and reading of the devices configuration. request_active_users fetches the
// dataset, writes /tmp/VESK_CONFIG/devices under a lock and publishes a record for each active
// address, and get_active_users reads the file back, refreshing first when it is missing. The
// DevicesConfiguration tests use kDataset as the cloud's answer and kDevicesFile as the exact text
// it must give, while ActiveDeviceRecords calls the record methods directly. Looking at the file,
// the stored keys and the requests together shows whether a failed refresh changed anything. The
// folder tests need to run as root, since they expect uid 0 as owner and plant a folder as another
// user.
json record_of(const std::string& address) {
    return library::database::kvlink::RedisClient("active_device").connection().json_get(address);
}

std::vector<std::string> record_keys() {
    auto keys = library::database::kvlink::RedisClient("active_device").connection().keys("*");
    // The store gives its keys in no particular order, so they are sorted to compare with a fixed
    // list.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A dataset with every list the devices configuration draws from.
const char* kDataset = R"({
    "online": [
        {"id": 7, "users": [
            {"id": 42, "type": "local", "devices": [
                {"mac": "AA:00:00:00:00:01", "ip": "10.0.0.1", "user_id": 42},
                {"mac": "aa:00:00:00:00:02", "ip": "10.0.0.2", "user_id": "42", "ssl_inspection": 0}]},
            {"id": 43, "type": "guest", "devices": [
                {"mac": "aa:00:00:00:00:03", "ip": "10.0.0.3", "ssl_inspection": null}]}]},
        {"id": "8", "users": [
            {"id": 44, "devices": [
                {"mac": "aa:00:00:00:00:04", "ip": "10.0.0.4", "user_id": 44, "ssl_inspection": false},
                {"mac": "aa:00:00:00:00:05", "ip": "10.0.0.5", "ssl_inspection": true}]}]}],
    "bypass": [{"mac": "aa:00:00:00:00:05", "ip": "10.0.0.55"}],
    "bypass_all": [{"mac": "aa:00:00:00:00:06", "ip": "10.0.0.6", "ssl_inspection": 0}],
    "tags": [{"name": "caf\u00e9", "devices": ["aa:00:00:00:00:04"]}]
})";

// What it gives, as written: sorted keys, indent 4, \u escapes, no line end at the close.
const char* kDevicesFile = R"({
    "Devices": {
        "active": {
            "AA:00:00:00:00:01": "10.0.0.1",
            "aa:00:00:00:00:02": "10.0.0.2",
            "aa:00:00:00:00:03": "10.0.0.3",
            "aa:00:00:00:00:04": "10.0.0.4",
            "aa:00:00:00:00:05": "10.0.0.55",
            "aa:00:00:00:00:06": "10.0.0.6"
        },
        "bypass": {
            "aa:00:00:00:00:05": "10.0.0.55",
            "aa:00:00:00:00:06": "10.0.0.6"
        },
        "guest": {
            "aa:00:00:00:00:03": "10.0.0.3"
        },
        "local": {
            "AA:00:00:00:00:01": "10.0.0.1",
            "aa:00:00:00:00:02": "10.0.0.2"
        },
        "no_inspection": {
            "aa:00:00:00:00:02": "10.0.0.2",
            "aa:00:00:00:00:03": "10.0.0.3",
            "aa:00:00:00:00:04": "10.0.0.4",
            "aa:00:00:00:00:06": "10.0.0.6"
        }
    },
    "Groups": {
        "7": [
            {
                "ip": "10.0.0.1",
                "mac": "AA:00:00:00:00:01",
                "user_id": 42
            },
            {
                "ip": "10.0.0.2",
                "mac": "aa:00:00:00:00:02",
                "ssl_inspection": 0,
                "user_id": "42"
            },
            {
                "ip": "10.0.0.3",
                "mac": "aa:00:00:00:00:03",
                "ssl_inspection": null
            }
        ],
        "8": [
            {
                "ip": "10.0.0.4",
                "mac": "aa:00:00:00:00:04",
                "ssl_inspection": false,
                "user_id": 44
            },
            {
                "ip": "10.0.0.5",
                "mac": "aa:00:00:00:00:05",
                "ssl_inspection": true
            }
        ]
    },
    "Tags": {
        "caf\u00e9": [
            "10.0.0.4"
        ]
    },
    "Users": {
        "42": [
            {
                "ip": "10.0.0.1",
                "mac": "AA:00:00:00:00:01",
                "user_id": 42
            },
            {
                "ip": "10.0.0.2",
                "mac": "aa:00:00:00:00:02",
                "ssl_inspection": 0,
                "user_id": "42"
            }
        ],
        "43": [
            {
                "ip": "10.0.0.3",
                "mac": "aa:00:00:00:00:03",
                "ssl_inspection": null
            }
        ],
        "44": [
            {
                "ip": "10.0.0.4",
                "mac": "aa:00:00:00:00:04",
                "ssl_inspection": false,
                "user_id": 44
            },
            {
                "ip": "10.0.0.5",
                "mac": "aa:00:00:00:00:05",
                "ssl_inspection": true
            }
        ]
    }
})";

// Each test starts with kDataset as the cloud's answer. A test that needs another one sets it
// again, and the later answer takes the place of this one.
class DevicesConfiguration : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        dataset_answer(json::parse(kDataset));
    }
};

TEST_F(DevicesConfiguration, TheFileByteForByteAndTheRecords) {
    PolicyRules rules;
    rules.request_active_users();
    EXPECT_EQ(read_file(kDevices), kDevicesFile);
    struct stat st {};
    ASSERT_EQ(::stat(kDevices, &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0644, readable by all and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_EQ(record_keys(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                       "10.0.0.55", "10.0.0.6"}));
    // The record has the MAC in lower case although the file keeps "AA:..." as the cloud sent it.
    // Whoever compares the two has to allow for that.
    EXPECT_EQ(record_of("10.0.0.1"),
              json::parse(R"({"mac": "aa:00:00:00:00:01", "user_id": 42, "group_id": 7})"));
    // The cloud sent this user id as the text "42"; the record holds the number.
    EXPECT_EQ(record_of("10.0.0.2"),
              json::parse(R"({"mac": "aa:00:00:00:00:02", "user_id": 42, "group_id": 7})"));
    // The device is listed under user 43, but its own record has no user_id, and only that field
    // is used. The group is still found, from the key "7".
    EXPECT_EQ(record_of("10.0.0.3"),
              json::parse(R"({"mac": "aa:00:00:00:00:03", "user_id": null, "group_id": 7})"));
    EXPECT_EQ(record_of("10.0.0.4"),
              json::parse(R"({"mac": "aa:00:00:00:00:04", "user_id": 44, "group_id": 8})"));
    EXPECT_EQ(record_of("10.0.0.55"),
              json::parse(R"({"mac": "aa:00:00:00:00:05", "user_id": null, "group_id": null})"))
        << "the bypass address is held by no group";

    // The lock taken by the refresh has been released by now, so the same manager can read at
    // once.
    EXPECT_EQ(rules.get_active_users(), json::parse(kDevicesFile));
    EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /firewall/dataset"})
        << "a present file is read without asking the cloud";
}

TEST_F(DevicesConfiguration, AnEmptyDatasetWritesEmptyMapsAndNoRecord) {
    dataset_answer(json::object());
    PolicyRules rules;
    rules.request_active_users();
    // Every section is written even when it is empty, so a reader finds all the keys whatever the
    // dataset held.
    EXPECT_EQ(
        read_file(kDevices),
        "{\n    \"Devices\": {\n        \"active\": {},\n        \"bypass\": {},\n        \"guest\": {},\n"
        "        \"local\": {},\n        \"no_inspection\": {}\n    },\n    \"Groups\": {},\n    \"Tags\": "
        "{},\n"
        "    \"Users\": {}\n}");
    EXPECT_EQ(record_keys(), std::vector<std::string>{});
}

TEST_F(DevicesConfiguration, AMissingFolderOrFileIsRefetchedFirst) {
    PolicyRules rules;
    // The first round removes the whole folder and the second only the file, so the refresh has to
    // create the folder when it is gone and manage with an existing one too.
    for (const char* missing : {kFolder, kDevices}) {
        std::error_code ignored;
        fs::remove_all(missing, ignored);
        cloud_.clear();
        dataset_answer(json::parse(kDataset));
        EXPECT_EQ(rules.get_active_users(), json::parse(kDevicesFile)) << missing;
        EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /firewall/dataset"}) << missing;
    }
    struct stat st {};
    // lstat looks at the name itself and not at what it points to, so a link to a folder would
    // fail the check below.
    ASSERT_EQ(::lstat(kFolder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DevicesConfiguration, ADamagedFileIsTwoErrorLinesAndAnError) {
    write_file(kDevices, "{\"Devices\": ");
    PolicyRules rules;
    try {
        rules.get_active_users();
        ADD_FAILURE() << "no error";
    } catch (const DevicesFileError& error) {
        EXPECT_STREQ(error.what(), "Exception while reading /tmp/VESK_CONFIG/devices file");
    }
    const auto errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The parser's message after it is left open, apart from the words looked for next.
    EXPECT_EQ(errors[0].rfind("ERROR | helpers.common.get_active_users: Exception while reading "
                              "/tmp/VESK_CONFIG/devices file, ",
                              0),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find("parse error"), std::string::npos) << "the parser's own words: " << errors[0];
    EXPECT_EQ(errors[1], "ERROR | helpers.common.get_active_users: ");
    // A damaged file is not treated like a missing one: there is no refetch, and the error goes to
    // the caller.
    EXPECT_EQ(request_paths(), std::vector<std::string>{});
}

TEST_F(DevicesConfiguration, AMissingDatasetChangesNothing) {
    write_file(kDevices, "old");
    cloud_.on("GET", "/firewall/dataset", CannedReply{200, "[]"});
    PolicyRules rules;
    // An empty list is no map, so there is no dataset to work with. request_active_users raises in
    // that case and does not write empty maps over the old file.
    EXPECT_THROW(rules.request_active_users(), library::helper::errors::CloudError);
    EXPECT_EQ(read_file(kDevices), "old");
    EXPECT_EQ(record_keys(), std::vector<std::string>{});
}

TEST_F(DevicesConfiguration, ARecordWithoutMacTextFailsBeforeTheFileIsWritten) {
    write_file(kDevices, "old");
    // The bypass record has an address but no "mac", and the MAC is the key of the "active" and
    // "bypass" maps. The one bad record fails the whole refresh, and the old file stays.
    dataset_answer(json::parse(R"({"bypass": [{"ip": "10.0.0.9"}]})"));
    PolicyRules rules;
    EXPECT_THROW(rules.request_active_users(), ValueError);
    EXPECT_EQ(read_file(kDevices), "old");
}

TEST_F(DevicesConfiguration, TwoWritersAtOnceLeaveOneWholeFile) {
    // The second writer's dataset is large, so that writing it takes a while.
    json second = json::parse(R"({"bypass_all": []})");
    for (int i = 0; i < 3000; ++i)
        second["bypass_all"].push_back(
            {{"mac", "bb:00:00:00:" + std::to_string(i)}, {"ip", "10.1." + std::to_string(i)}});
    std::string second_text;
    {
        // This run, with no other writer about, records the exact text that the second dataset
        // gives, for comparison in the race below.
        PolicyRules rules;
        dataset_answer(second);
        rules.request_active_users();
        second_text = read_file(kDevices);
    }
    // The file from the run above must go, or the reader could see the second text before either
    // writer has written anything.
    reset_folder();
    // The two answers are handed out in turn, one to each writer. Which process gets which is not
    // fixed, and so either text may be the one left at the end.
    cloud_.on("GET", "/firewall/dataset",
              std::vector<CannedReply>{{200, platform::json_text::compact(json::parse(kDataset))},
                                       {200, platform::json_text::compact(second)}});

    std::vector<pid_t> writers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            // An exception must not leave this block, or the child would carry on with the
            // parent's test code. It becomes exit code 1 for the parent to collect.
            try {
                PolicyRules rules;
                rules.request_active_users();
            } catch (...) {
                code = 1;
            }
            // _exit ends the child without running exit handlers or flushing stdio buffers copied
            // from the parent, so the test's output is not written twice.
            _exit(code);
        }
        writers.push_back(pid);
    }
    // Meanwhile a reader that takes no lock only ever sees a whole file.
    int partial_reads = 0;
    std::vector<int> codes;
    while (codes.size() < writers.size()) {
        if (fs::exists(kDevices)) {
            const std::string text = read_file(kDevices);
            // A refresh has to put the new file in place in one step. If it wrote into the
            // existing file, this loop could catch a text that is neither of the two.
            if (text != kDevicesFile && text != second_text) ++partial_reads;
        }
        int status = 0;
        // WNOHANG returns 0 while both children are still running, which keeps the loop reading
        // the file. The -1 accepts whichever child ends first.
        const pid_t done = waitpid(-1, &status, WNOHANG);
        // A child ended by a signal has no exit code and is entered as -1, so the comparison with
        // two zeros fails for a crash as well.
        if (done > 0) codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_EQ(codes, (std::vector<int>{0, 0})) << "both refreshes complete";
    const std::string text = read_file(kDevices);
    EXPECT_TRUE(text == kDevicesFile || text == second_text) << text.substr(0, 200);
    EXPECT_EQ(partial_reads, 0);
}

// Holds the devices configuration's lock with flock(1) until it goes.
class HeldLock {
public:
    HeldLock() {
        // A marker left from an earlier run would end the wait below before the lock is taken.
        fs::remove(kHeld);
        pid_ = fork();
        if (pid_ == 0) {
            // Parent and child both set the process group, as either may run first. The destructor
            // signals that group, so it has to exist by the time the constructor returns.
            setpgid(0, 0);
            // flock starts the shell command only once it has the lock, so the marker file proves
            // that the lock is held. The long sleep then keeps it.
            execlp("flock", "flock", "-x", "/tmp/VESK_CONFIG/devices.lock", "-c",
                   "touch /tmp/policy-lock-held; exec sleep 120", static_cast<char*>(nullptr));
            // Reached only if flock could not be started. No marker appears then, and held() stays
            // false.
            _exit(127);
        }
        setpgid(pid_, pid_);
        // Waits at most 3000 times 10 ms, about 30 seconds. After that the test's check of held()
        // stops it, so it does not go on without the lock.
        for (int i = 0; i < 3000 && !fs::exists(kHeld); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HeldLock() {
        // The negative number signals the whole group. The shell's process inherits the open lock
        // file, so ending flock alone would leave the lock held until the sleep runs out.
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fs::remove(kHeld);
    }
    bool held() const { return fs::exists(kHeld); }

private:
    static constexpr const char* kHeld = "/tmp/policy-lock-held";
    pid_t pid_ = -1;
};

TEST_F(DevicesConfiguration, TheLockIsWaitedForThirtySeconds) {
    write_file(kDevices, "{\"old\": 1}");
    HeldLock lock;
    ASSERT_TRUE(lock.held());

    PolicyRules rules;
    double waited = 0;
    // The manager's waits go through this hook, so the thirty seconds are only added up and the
    // test does not really wait. The pauses are fractions that may not add up exactly, hence the
    // small tolerance below.
    rules.sleep = [&](double seconds) { waited += seconds; };
    EXPECT_THROW(rules.request_active_users(), LockTimeout);
    EXPECT_NEAR(waited, 30, 0.01);
    EXPECT_EQ(read_file(kDevices), "{\"old\": 1}") << "nothing written";
    EXPECT_EQ(record_keys(), std::vector<std::string>{}) << "nor published";

    // Set back to zero because the hook keeps adding; the sum would otherwise come to 60. Reading
    // has to wait for the same lock for just as long, even though the file is there.
    waited = 0;
    EXPECT_THROW(rules.get_active_users(), LockTimeout);
    EXPECT_NEAR(waited, 30, 0.01);
    // A timeout is reported by the exception alone, without an error line.
    EXPECT_EQ(new_errors(), std::vector<std::string>{});
}

// Anyone may make /tmp/VESK_CONFIG first (before a boot's first rebuild):
// a reader believes nothing under what another made there, and the writer
// puts a folder of root's in its place in one step, after which it is read
// as ever.
TEST_F(DevicesConfiguration, TheRuntimeFolderMustBeRootsOwn) {
    const fs::path elsewhere = "/tmp/policy-elsewhere";
    // Runs a command as an unprivileged user without extra groups, so that the folder it makes
    // belongs to that user.
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link",
         [&] {
             fs::create_directory(elsewhere);
             fs::create_directory_symlink(elsewhere, kFolder);
         }},
        {"another user's folder",
         [&] {
             // The planted folder holds a devices file with valid JSON, so the refusal further
             // down can't come from a missing or damaged file, only from the owner of the folder.
             const auto made =
                 vesk::testing::sh(as_nobody + "sh -c 'mkdir " + kFolder + " && echo {} > " + kDevices + "'");
             ASSERT_EQ(made.status, 0) << made.output;
         }},
        {"a file", [] { write_file(kFolder, "a file"); }},
    };
    // The requests are not cleared between the rounds, so this counts all of them: a refused read
    // adds none, the refresh adds one, and the read after it adds none.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        fs::remove_all(kFolder);
        fs::remove_all(elsewhere);
        c.plant();
        PolicyRules rules;
        // A missing folder leads to a refetch, but a wrong one is an error. get_active_users does
        // not replace it; only request_active_users does.
        EXPECT_THROW(rules.get_active_users(), ConfigFolderError) << c.what;
        EXPECT_EQ(request_paths().size(), asked) << c.what << ": the cloud is not asked";

        rules.request_active_users();
        ++asked;
        struct stat st {};
        ASSERT_EQ(::lstat(kFolder, &st), 0) << c.what;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
        EXPECT_EQ(read_file(kDevices), kDevicesFile) << c.what;
        EXPECT_EQ(rules.get_active_users(), json::parse(kDevicesFile)) << c.what;
        // The target exists only in the round with the link. It must still be empty there: the
        // writer has replaced the link itself and written nothing into the folder behind it.
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << c.what << ": written through";
        EXPECT_EQ(request_paths().size(), asked) << c.what;
    }
    fs::remove_all(elsewhere);
}

TEST_F(DevicesConfiguration, LinksAtTheDevicesFileAndTheRuleFileAreReplacedNotFollowed) {
    const fs::path victim = "/tmp/policy-victim";
    write_file(victim, "keep me");
    fs::create_symlink(victim, kDevices);
    fs::create_symlink(victim, kRuleFile);
    PolicyRules rules;
    EXPECT_EQ(rules.get_active_users(), json::parse(kDevicesFile)) << "a link is no devices file: refetched";
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(kDevices));
    EXPECT_FALSE(fs::is_symlink(kRuleFile));
    // kDataset has no rules, so the refresh writes an empty list here. It replaces the link, and
    // the text of the file behind it stays as it was.
    EXPECT_EQ(read_file(kRuleFile), "[]");
    fs::remove(victim);
}

class ActiveDeviceRecords : public PolicyTest {};

TEST_F(ActiveDeviceRecords, RecordsByAddress) {
    // This address is not in the active map used below, so its record shows that a refresh only
    // adds or overwrites and clears no old records.
    library::database::kvlink::RedisClient("active_device")
        .connection()
        .json_set("10.9.9.9", ".", json{{"mac", "old"}, {"user_id", 1}, {"group_id", 1}});
    const json groups = json::parse(R"({
        "7": [{"ip": "10.0.0.1", "user_id": 42}, {"ip": "10.0.0.2", "user_id": "43"}, {"ip": "10.0.0.3", "user_id": 0},
              {"ip": "10.0.0.4", "user_id": ""}, {"ip": "10.0.0.5"}],
        "8": [{"ip": "10.0.0.5", "user_id": 50}, {"ip": "10.0.0.1", "user_id": 51}]})");
    // Two MACs share 10.0.0.2. There is one record for each address, and the later MAC, ending in
    // 07, overwrites the one ending in 02.
    const json active = json::parse(R"({
        "AA:BB:CC:00:00:01": "10.0.0.1", "aa:bb:cc:00:00:02": "10.0.0.2", "aa:bb:cc:00:00:03": "10.0.0.3",
        "aa:bb:cc:00:00:04": "10.0.0.4", "aa:bb:cc:00:00:05": "10.0.0.5", "aa:bb:cc:00:00:06": "10.0.0.6",
        "aa:bb:cc:00:00:07": "10.0.0.2"})");
    PolicyRules rules;
    rules.set_active_devices_to_redis(active, groups);

    struct Case {
        const char* address;
        const char* record;
    };
    for (const Case c : {
             Case{"10.0.0.1", R"({"mac": "aa:bb:cc:00:00:01", "user_id": 42, "group_id": 7})"},
             Case{"10.0.0.2", R"({"mac": "aa:bb:cc:00:00:07", "user_id": 43, "group_id": 7})"},
             Case{"10.0.0.3", R"({"mac": "aa:bb:cc:00:00:03", "user_id": null, "group_id": 7})"},
             Case{"10.0.0.4", R"({"mac": "aa:bb:cc:00:00:04", "user_id": null, "group_id": 7})"},
             Case{"10.0.0.5", R"({"mac": "aa:bb:cc:00:00:05", "user_id": null, "group_id": 7})"},
             Case{"10.0.0.6", R"({"mac": "aa:bb:cc:00:00:06", "user_id": null, "group_id": null})"},
             Case{"10.9.9.9", R"({"mac": "old", "user_id": 1, "group_id": 1})"},
         })
        EXPECT_EQ(record_of(c.address), json::parse(c.record)) << c.address;
    // Six addresses from the active map and the old record make seven.
    EXPECT_EQ(record_keys().size(), 7u);
}

TEST_F(ActiveDeviceRecords, NothingIsStoredWhenARecordCannotBeMade) {
    PolicyRules rules;
    // With no active device there is nothing to look up, so even null in place of the groups
    // raises no error.
    rules.set_active_devices_to_redis(json::object(), nullptr);  // the groups are not looked at
    struct Case {
        const char* label;
        const char* groups;
    };
    for (const Case c :
         {Case{"a group id of letters", R"({"x": [{"ip": "10.0.0.2"}], "7": [{"ip": "10.0.0.1"}]})"},
          Case{"a user id of letters", R"({"7": [{"ip": "10.0.0.1", "user_id": "abc"}]})"},
          Case{"a record without ip", R"({"7": [{"user_id": 1}, {"ip": "10.0.0.1"}]})"}}) {
        EXPECT_THROW(rules.set_active_devices_to_redis(
                         json::parse(R"({"aa:00:00:00:00:01": "10.0.0.1", "aa:00:00:00:00:02": "10.0.0.2"})"),
                         json::parse(c.groups)),
                     ValueError)
            << c.label;
        EXPECT_EQ(record_keys(), std::vector<std::string>{}) << c.label;
    }
    // The first half of the pair says whether the address was found, the second gives its user.
    // The user id is null both for a device without a user and for an unknown address, so callers
    // need the first half to tell them apart.
    EXPECT_EQ(rules.find_device_and_user_id(
                  json::parse(R"([{"ip": "a", "user_id": 0}, {"ip": "a", "user_id": 5}])"), "a"),
              std::make_pair(true, json(nullptr)))
        << "only the first record of the address counts";
    EXPECT_EQ(rules.find_device_and_user_id(json::parse(R"([{"ip": "a", "user_id": 5}])"), "b"),
              std::make_pair(false, json(nullptr)));
}

}  // namespace
