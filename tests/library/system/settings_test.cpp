/*
 * Checks how the site settings are fetched from the cloud service, kept in JSON files and read
 * back, and what remains on disk and in the log when a step fails. The real Settings object talks
 * over TLS to a fake cloud on this machine, reached through a line in /etc/hosts. Its sleeps are
 * replaced by a recorder, so retries and lock waits take no time, and a hook in that recorder lets
 * a test change the surroundings at a chosen attempt. Lock contention comes from a separate
 * process. The tests write under /etc, listen on port 443 and mount a file system, so they need
 * root in a disposable environment.
 */
#include "library/system/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include "library/helper/product.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using library::system::settings::FetchError;
using library::system::settings::json;
using library::system::settings::LockTimeout;
using library::system::settings::Seconds;
using library::system::settings::Settings;
using library::system::settings::WorkerLog;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::read_file;
using vesk::testing::write_file;

// The addresses are deliberately not in alphabetical order, so a writer that sorts its keys would
// be noticed. The password serves to check that the document does not reach the log unmasked.
constexpr const char* kDocument = R"({"status": true, "results": {
    "service_urls": {"log": "https://log.example", "config": "https://config.example", "auth": "https://auth.example",
                     "gate": "https://gate.example"},
    "log_level": "debug", "kafka": {"sasl_password": "pw-in-document"}}})";

// The exact bytes expected on disk: indented by four spaces, in the document's order, with no
// newline at the end.
constexpr const char* kUrlFile = R"({
    "log": "https://log.example",
    "config": "https://config.example",
    "auth": "https://auth.example",
    "gate": "https://gate.example"
})";

// Keeps the log in memory. The definer is the label under which an entry is written, and the tests
// recognise a step by it. Both definer and message must be JSON texts, as get<std::string>()
// throws on other types.
struct RecordingLog : WorkerLog {
    std::vector<std::pair<std::string, std::string>> debugs;  // definer, message
    std::vector<std::string> exceptions;                      // definers, in order
    void debug(const json& message, const json& definer) override {
        debugs.emplace_back(definer.get<std::string>(), message.get<std::string>());
    }
    // Only the label is kept; the tests check the exception itself where they catch it.
    void exception(const std::exception&, const json& definer) override {
        exceptions.push_back(definer.get<std::string>());
    }
    bool wrote_debug(const std::string& definer) const {
        for (const auto& [d, m] : debugs)
            if (d == definer) return true;
        return false;
    }
};

// Holds a lock file's flock from another process, as util-linux flock does.
class OutsideHolder {
public:
    // Returns only once the other process really holds the lock. The child reports this by writing
    // "locked" into the pipe, so a test can rely on contention from its next line on.
    explicit OutsideHolder(const std::string& lock_file) {
        int channel[2];
        if (pipe(channel) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(channel[1], 1);
            close(channel[0]);
            // The lock file's path arrives as $0, which avoids quoting it. The lock belongs to the
            // open descriptor 9, so it outlasts the flock command. The final exec turns the shell
            // itself into sleep under the same pid; otherwise sleep would be a child that keeps
            // descriptor 9, and with it the lock, after pid_ is killed.
            execl("/bin/sh", "sh", "-c", R"(exec 9>"$0" && flock -x 9 && echo locked && exec sleep 1000)",
                  lock_file.c_str(), nullptr);
            // Reached only when execl fails. _exit leaves at once, without running the exit
            // handlers copied from the test process.
            _exit(127);
        }
        // While the parent kept its own writing end open, the read below would never see the end
        // of the pipe if the child died early.
        close(channel[1]);
        char c = 0;
        // Reading stops at the newline, not at the end of the pipe, because the sleeping process
        // keeps the writing end open.
        std::string line;
        while (read(channel[0], &c, 1) == 1 && c != '\n') line += c;
        close(channel[0]);
        if (line != "locked") throw std::runtime_error("the outside holder did not take " + lock_file);
    }
    ~OutsideHolder() { kill(); }
    // May be called again, as the destructor does after a test has killed the holder. The guard
    // matters beyond that: passing -1 to the system call would signal every process it may reach.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Once the child has been reaped its descriptors are closed, so the lock is free when this
        // function returns.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Fixture that gives each test a Settings object with a recording log, the test CA and a sleep
// that does not wait. No cloud runs until start_cloud() is called, and a test that skips it gets
// refused connections.
class SettingsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string host = library::helper::product::get_domain(Settings::settings_service);
        certificates_ = vesk::testing::make_test_certificates("/tmp/settings-test-ca", {host});
        // The file outlives the test run, so the line is added only when the name is not there
        // yet.
        if (read_file("/etc/hosts").find(host) == std::string::npos)
            vesk::testing::sh("printf '127.0.0.1 %s\\n' '" + host + "' >> /etc/hosts");
    }

    void SetUp() override {
        // Both files are removed so that a first read has to fetch; one left by an earlier test
        // would be read instead.
        fs::remove("/etc/vesk/service_urls.json");
        fs::remove("/etc/vesk/log_settings.json");
        // The space and the slash in the client id show whether it is encoded properly in the
        // query. The secret is a text that can be searched for in the log.
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node 7/x", "client_secret": "s3cret"})");
        settings_.log = log_;
        settings_.ca_file = certificates_.ca.string();
        // Records the length first and then calls the hook with the number of sleeps so far,
        // counted from 1. The hook thus acts between two attempts: at 10, the tenth has failed and
        // the eleventh is still to come.
        settings_.sleep = [this](Seconds how_long) {
            sleeps_.push_back(how_long.count());
            if (on_sleep_) on_sleep_(static_cast<int>(sleeps_.size()));
        };
    }

    void start_cloud(const std::vector<CannedReply>& replies) {
        cloud_ = std::make_unique<FakeCloud>(certificates_.cert.string(), certificates_.key.string(), 443);
        cloud_->on("GET", "/", replies);
    }
    // Counts what the current cloud received, so the number starts again with each start_cloud(),
    // and is 0 when none was started.
    std::size_t requests() const { return cloud_ ? cloud_->requests().size() : 0; }

    static inline vesk::testing::TestCertificates certificates_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    Settings settings_;
    std::vector<double> sleeps_;
    std::function<void(int)> on_sleep_;
    std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(SettingsFiles, MissingUrlFileIsFetchedOnceAndKeepsTheAnswersOrder) {
    start_cloud({{200, kDocument}});
    const json urls = settings_.get_service_urls();

    EXPECT_EQ(read_file(settings_.service_urls_file), kUrlFile);
    // Compared as text, so that the order of the keys counts as well.
    EXPECT_EQ(platform::json_text::compact(urls), platform::json_text::compact(json::parse(kUrlFile)));
    const auto request = cloud_->requests().at(0);
    EXPECT_EQ(request.path, "/");
    // The fake cloud sees the id with its space and slash intact.
    EXPECT_EQ(request.params.find("client_id")->second, "node 7/x");
    for (const char* header : {"Authorization", "OS"}) EXPECT_EQ(request.header(header), "") << header;
    EXPECT_NE(request.header("User-Agent"), "VESK-CONTROL");

    EXPECT_EQ(settings_.get_service_urls(), urls);
    EXPECT_EQ(requests(), 1u) << "a present file is read, not fetched";
    for (const auto& [definer, message] : log_->debugs)
        EXPECT_EQ(message.find("pw-in-document"), std::string::npos)
            << "a secret of the document reached the log";
    EXPECT_TRUE(log_->exceptions.empty());
}

TEST_F(SettingsFiles, LogSettingsFileHoldsTheLevelAloneAsReceived) {
    write_file(settings_.log_settings_file, R"({"log_level": "info", "rotate": 3})");
    start_cloud({{200, R"({"results": {"service_urls": {"a": "b"}, "log_level": "chatty"}})"}});
    settings_.fetch_log_settings();
    // The file is replaced, not merged: "rotate" is gone. The level is not checked against known
    // names either, as "chatty" passes unchanged.
    EXPECT_EQ(read_file(settings_.log_settings_file), "{\n    \"log_level\": \"chatty\"\n}");
    EXPECT_EQ(settings_.get_log_settings(), json::parse(R"({"log_level": "chatty"})"));
}

// Covers answers that arrive but cannot be used. Asking again is not expected to help, so there
// must be one request, no sleep and an untouched file.
TEST_F(SettingsFiles, UnusableAnswersFailWithoutRetryAndLeaveTheFile) {
    struct Case {
        const char* name;
        CannedReply reply;
        std::string text;  // empty: any text
    };
    // Only status 200 counts, so 201 fails even with a complete document. An empty map, null,
    // false, 0 and an empty text are treated like a missing field. The last three cases leave the
    // wording open.
    const std::vector<Case> cases = {
        {"not found", {404, "{}"}, "Failed to fetch settings, response code: 404"},
        {"another 2xx", {201, kDocument}, "Failed to fetch settings, response code: 201"},
        {"empty map", {200, R"({"results": {"service_urls": {}}})"}, "service_urls field does not exist"},
        {"null", {200, R"({"results": {"service_urls": null}})"}, "service_urls field does not exist"},
        {"false", {200, R"({"results": {"service_urls": false}})"}, "service_urls field does not exist"},
        {"zero", {200, R"({"results": {"service_urls": 0}})"}, "service_urls field does not exist"},
        {"empty text", {200, R"({"results": {"service_urls": ""}})"}, "service_urls field does not exist"},
        {"missing", {200, R"({"results": {"log_level": "debug"}})"}, "service_urls field does not exist"},
        {"no results", {200, R"({"status": true})"}, ""},
        {"results a list", {200, R"({"results": ["service_urls"]})"}, ""},
        {"not JSON", {200, "<html>busy</html>"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(settings_.service_urls_file, R"({"config": "https://old.example"})");
        log_->debugs.clear();
        log_->exceptions.clear();
        start_cloud({c.reply});
        try {
            settings_.fetch_service_urls();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            if (!c.text.empty()) {
                EXPECT_EQ(error.what(), c.text);
            }
        }
        EXPECT_EQ(requests(), 1u);
        EXPECT_TRUE(sleeps_.empty());
        EXPECT_EQ(read_file(settings_.service_urls_file), R"({"config": "https://old.example"})");
        EXPECT_FALSE(log_->wrote_debug("Service URLs")) << "the service_urls lock is never taken";
        // Two records for one error, innermost first: the fetch logs it and passes it on, then the
        // setter logs it too.
        EXPECT_EQ(log_->exceptions,
                  (std::vector<std::string>{"Failed to fetch settings", "Failed to set service URls"}));
    }

    // The same rule for the other file: an empty level counts as missing, though the rest of the
    // document is usable.
    write_file(settings_.log_settings_file, R"({"log_level": "info"})");
    start_cloud({{200, R"({"results": {"service_urls": {"a": "b"}, "log_level": ""}})"}});
    try {
        settings_.fetch_log_settings();
        ADD_FAILURE() << "no error";
    } catch (const FetchError& error) {
        EXPECT_STREQ(error.what(), "log_level field does not exist");
    }
    EXPECT_EQ(read_file(settings_.log_settings_file), R"({"log_level": "info"})");
}

// No cloud is started, so the connections are refused. The three sleeps lie between the four
// attempts, and the first of them is 0 s. The error then passes through fetch, set and get, each
// of which logs it once.
TEST_F(SettingsFiles, RefusedConnectionIsTriedFourTimesAndLeavesThreeRecords) {
    EXPECT_THROW(settings_.get_service_urls(), platform::http::TransportError);
    EXPECT_EQ(sleeps_, (std::vector<double>{0, 30, 60}));
    EXPECT_EQ(log_->exceptions,
              (std::vector<std::string>{"Failed to fetch settings", "Failed to set service URls",
                                        "Failed to get service URLs"}));
    EXPECT_FALSE(fs::exists(settings_.service_urls_file));
}

TEST_F(SettingsFiles, FailuresReachTheWorkerLogWithoutTheSecret) {
    const std::string error_log = "/var/log/VESK/worker/error.log";
    Settings settings;  // with the worker's own file log
    // Keeps the 0, 30 and 60 s pauses between the attempts from really being waited out.
    settings.sleep = [](Seconds) {};
    // The log may hold entries from earlier runs, so only the text added after this size is
    // examined.
    const auto before = fs::exists(error_log) ? fs::file_size(error_log) : 0;
    EXPECT_THROW(settings.get_log_settings(), platform::http::TransportError);
    const std::string written = read_file(error_log).substr(before);
    std::size_t at = 0;
    for (const char* definer :
         {"Failed to fetch settings", "Failed to set log settings", "Failed to get log settings"}) {
        // Each search starts where the previous label was found, so the labels must appear in this
        // order, innermost first.
        at = written.find(definer, at);
        ASSERT_NE(at, std::string::npos) << definer << " in\n" << written;
    }
    EXPECT_EQ(written.find("s3cret"), std::string::npos);
}

TEST_F(SettingsFiles, ServiceWithUntrustedCertificateIsRefused) {
    start_cloud({{200, kDocument}});
    // Without the test CA the fake cloud's certificate has no known issuer. The handshake fails
    // before a request is sent, hence the count of 0 below.
    settings_.ca_file.clear();
    EXPECT_THROW(settings_.fetch_service_urls(), platform::http::TransportError);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(settings_.service_urls_file));
}

TEST_F(SettingsFiles, LockReleasedAfterTheTenthAttemptIsTakenAtTheEleventh) {
    start_cloud({{200, kDocument}});
    OutsideHolder holder("/var/run/fetch_settings.lock");
    on_sleep_ = [&](int sleeps) {
        if (sleeps == 10) holder.kill();
    };
    settings_.fetch_service_urls();
    // Ten sleeps of one second and no more: the eleventh attempt succeeded, and the free
    // service_urls lock added no waiting.
    EXPECT_EQ(sleeps_, std::vector<double>(10, 1.0));
    EXPECT_EQ(read_file(settings_.service_urls_file), kUrlFile);
}

TEST_F(SettingsFiles, LockHeldThroughoutGivesSixtyAttemptsAndTheTimeOut) {
    start_cloud({{200, kDocument}});
    OutsideHolder holder("/var/run/fetch_settings.lock");
    try {
        settings_._fetch_settings("service_urls");
        ADD_FAILURE() << "no time-out";
    } catch (const LockTimeout& timeout) {
        EXPECT_STREQ(timeout.what(), "");
        EXPECT_EQ(timeout.lock_name(), "fetch_settings");
    }
    // One sleep per failed attempt. The request count of 0 below shows that the lock is taken
    // before the cloud is asked.
    EXPECT_EQ(sleeps_, std::vector<double>(60, 1.0));
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(log_->wrote_debug("Cannot acquire lock because timeout"));

    holder.kill();
    sleeps_.clear();
    auto lock = settings_._acquire_lock("fetch_settings");
    EXPECT_TRUE(sleeps_.empty()) << "a killed holder frees the lock at once";
    settings_._release_lock(lock);
    // Deleting it would allow two holders at once: one process on the deleted file, another on a
    // new file of the same name.
    EXPECT_TRUE(fs::exists("/var/run/fetch_settings.lock")) << "the lock file stays";
}

TEST_F(SettingsFiles, ReaderTakesTheFileThatTheFetchLockHolderWrote) {
    start_cloud({{200, kDocument}});
    OutsideHolder holder("/var/run/fetch_settings.lock");
    // Plays a lock holder that finishes its fetch during the wait. The lock itself is never freed,
    // so the reader can succeed only through the file, without a request of its own.
    on_sleep_ = [&](int sleeps) {
        if (sleeps == 30) write_file(settings_.service_urls_file, kUrlFile);
    };
    EXPECT_EQ(settings_.get_service_urls(), json::parse(kUrlFile));
    EXPECT_EQ(requests(), 0u);

    fs::remove(settings_.service_urls_file);
    sleeps_.clear();
    // Clearing sleeps_ restarts the count, so the hook would write the file again at the thirtieth
    // sleep if it stayed set.
    on_sleep_ = nullptr;
    EXPECT_THROW(settings_.get_service_urls(), LockTimeout) << "and without a file the time-out stands";
}

TEST_F(SettingsFiles, FailedWriteLeavesThePreviousFileWhole) {
    const fs::path folder = "/tmp/settings-full-disk";
    fs::create_directories(folder);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // Unmounts on every way out, including an early return from a failed assertion. Detaching
    // works even while something in the folder is still open.
    struct Unmount {
        fs::path folder;
        ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    settings_.service_urls_file = (folder / "service_urls.json").string();
    write_file(settings_.service_urls_file, R"({"config": "https://old.example"})");
    // Writes until the 64 KB are used up. The old file has to be in place before this, as there is
    // no room for it afterwards.
    vesk::testing::sh("dd if=/dev/zero of=" + (folder / "filler").string() + " bs=4k 2>/dev/null");

    start_cloud({{200, kDocument}});
    EXPECT_THROW(settings_.fetch_service_urls(), std::system_error);
    EXPECT_EQ(read_file(settings_.service_urls_file), R"({"config": "https://old.example"})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "service_urls.json"}))
        << "no temporary file is left";
    // A single record, unlike the failed fetches above: the document arrived, and only storing it
    // failed.
    EXPECT_EQ(log_->exceptions, std::vector<std::string>{"Failed to set service URls"});
}

}  // namespace
