#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "library/log/dpi.hpp"
#include "library/log/proxylogship.hpp"
#include "tests/library/log/log_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using library::helper::api::Call;
using library::helper::api::RequestError;
using library::log::dpi::DpiLogSender;
using library::log::proxylogship::HttpLogSender;
using library::log::spool::Hooks;
using library::log::spool::json;
using library::log::spool::SpoolSender;
using vesk::testing::CannedReply;
using vesk::testing::RecordedRequest;
using vesk::testing::sh;
using vesk::testing::StopLoop;
using vesk::testing::write_file;

constexpr const char* kHttpDir = "/var/log/http";
constexpr const char* kFlowDir = "/var/log/netifyd";
constexpr const char* kHttpErrors = "/var/log/VESK/http_log/error.log";
constexpr const char* kHttpInfo = "/var/log/VESK/http_log/info.log";
constexpr const char* kDpiErrors = "/var/log/VESK/dpi_flow_log/error.log";
// Both replies carry status 200, so the body decides: without a true "status" the upload counts as
// refused and the file stays in the folder.
const CannedReply kTaken{200, R"({"status": true})"};
const CannedReply kRefused{200, "{}"};

// A gzip file of `text` at `path`, modified `age` seconds ago.
void gzip_file(const fs::path& path, const std::string& text, int age) {
    // Text and path are pasted between single quotes, so neither may contain one. The '%s' format
    // keeps percent signs and backslashes in the text literal.
    const auto made = sh("printf '%s' '" + text + "' | gzip -c > '" + path.string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// A file of `size` bytes (a hole), modified `age` seconds ago.
void sized_file(const fs::path& path, std::uintmax_t size, int age) {
    std::ofstream(path).close();
    fs::resize_file(path, size);
    // Set last, because creating and resizing the file both move its modification time to now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// Sorted, since a directory iterator gives no fixed order. It doesn't descend, so a subfolder
// shows up as one name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The uploader with its clean-ups counted and a pause that can stop it.
template <class Sender>
class Counted : public Sender {
public:
    using Sender::Sender;
    // Overrides a virtual method, so the calls run() makes are counted too. The count goes up
    // before the real clean-up, so one that throws would still be counted.
    void clean_up() override {
        ++cleanups;
        Sender::clean_up();
    }
    int cleanups = 0;
};

class SpoolTest : public vesk::testing::CloudNodeTest {
protected:
    // The spool folders are fixed paths shared by the tests, so each test starts by emptying them.
    // The base set-up runs first because it prepares the node's settings and token. Uploads are
    // taken by default, and a test that needs another answer registers its own for the same path.
    void SetUp() override {
        CloudNodeTest::SetUp();
        for (const char* dir : {kHttpDir, kFlowDir}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        cloud_.on("POST", "/traffic", kTaken);
    }
    void TearDown() override {
        for (const char* dir : {kHttpDir, kFlowDir}) fs::remove_all(dir);
        CloudNodeTest::TearDown();
    }
    Hooks hooks() {
        Hooks hooks;
        // Captures the fixture, so a sender must not outlive the test. The pause is recorded
        // before on_pause_ runs, so pauses_.size() already includes the current one. on_pause_ is
        // looked up at each pause, which lets a test set it after building its sender.
        hooks.sleep = [this](double seconds) {
            pauses_.push_back(seconds);
            if (on_pause_) on_pause_();
        };
        return hooks;
    }
    // The file names of the uploads, in order.
    std::vector<std::string> uploaded() const {
        // Keeps one entry per request to /traffic, with "?" for one that carried no file, so the
        // length is also the number of uploads. Sign-in requests are left out.
        std::vector<std::string> names;
        for (const auto& r : cloud_.requests())
            if (r.path == "/traffic") names.push_back(r.files.empty() ? "?" : r.files[0].filename);
        return names;
    }

    std::vector<double> pauses_;
    std::function<void()> on_pause_;
};

// Ages of 300, 200 and 10 seconds give the order a, b, c, although the files are created in
// another order. The replies are handed out in turn, so b.gz meets the refusal: it stays and the
// pass still goes on to c.gz.
TEST_F(SpoolTest, OldestFirstAndARefusedFileStaysForTheNextPass) {
    gzip_file(fs::path(kHttpDir) / "c.gz", "newest", 10);
    gzip_file(fs::path(kHttpDir) / "a.gz", "oldest", 300);
    gzip_file(fs::path(kHttpDir) / "b.gz", "middle", 200);
    cloud_.on("POST", "/traffic", {kTaken, kRefused, kTaken});
    HttpLogSender sender(hooks());
    mark(kHttpErrors);
    mark(kHttpInfo);
    sender.send_logs();

    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"a.gz", "b.gz", "c.gz"}));
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.params.find("type")->second, "http");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.header("Content-Type");
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].name, "files");
        EXPECT_EQ(r.files[0].content_type, "application/octet-stream");
        // The same copy is overwritten for each request, so after the loop it holds the last
        // upload, c.gz, whose text is "newest".
        const fs::path copy = vesk::testing::sandbox_dir() / "part.gz";
        write_file(copy, r.files[0].content);
        EXPECT_EQ(sh("gzip -t '" + copy.string() + "'").status, 0) << r.files[0].filename;
    }
    EXPECT_EQ(sh("gzip -dc '" + (vesk::testing::sandbox_dir() / "part.gz").string() + "'").output, "newest");
    EXPECT_EQ(names_in(kHttpDir), std::vector<std::string>{"b.gz"});
    EXPECT_EQ(new_lines(kHttpErrors),
              std::vector<std::string>{"ERROR | HttpLogSender.send_logs: Log file /var/log/http/b.gz cannot send, "
                                       "will try later"});
    const auto info = new_lines(kHttpInfo);
    // The marks were set after the sender was built, so the first new line is the one send_logs()
    // opens with.
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], "INFO | HttpLogSender.send_logs: Try sending http logs...");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "DEBUG | HttpLogSender.send_logs: Log file /var/log/http/a.gz sent successful, file removed"),
              info.end());

    // Offered again on the next pass, and taken.
    sender.send_logs();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"a.gz", "b.gz", "c.gz", "b.gz"}));
    EXPECT_TRUE(names_in(kHttpDir).empty());
}

// The first pass has to make the missing folder and send nothing. The second shows what differs
// from the HTTP sender: type=flow in the query, its own error log and its own name in the line.
TEST_F(SpoolTest, FlowLogsGoToTheirOwnEndpointAndTheMissingFolderIsMade) {
    fs::remove_all(kFlowDir);
    DpiLogSender sender(hooks());
    sender.send_logs();
    EXPECT_TRUE(fs::is_directory(kFlowDir));
    EXPECT_TRUE(cloud_.requests().empty());

    gzip_file(fs::path(kFlowDir) / "flow-1.json.gz", "{}", 5);
    cloud_.on("POST", "/traffic", kRefused);
    mark(kDpiErrors);
    sender.send_logs();
    ASSERT_EQ(cloud_.requests().size(), 1u);
    EXPECT_EQ(cloud_.requests()[0].params.find("type")->second, "flow");
    EXPECT_EQ(new_lines(kDpiErrors),
              std::vector<std::string>{"ERROR | dpi_log_sender.send_logs: Log file /var/log/netifyd/flow-1.json.gz "
                                       "cannot send, will try later"});
}

// An HTTP error is an answer about one file: after the 500 for a.gz the pass goes on and b.gz is
// taken. No answer at all concerns the service, so send_logs() throws and the remaining files
// wait.
TEST_F(SpoolTest, RefusalByStatusGoesOnButNoAnswerEndsThePass) {
    gzip_file(fs::path(kHttpDir) / "a.gz", "a", 30);
    gzip_file(fs::path(kHttpDir) / "b.gz", "b", 20);
    cloud_.on("POST", "/traffic", {CannedReply{500, R"({"error": "busy"})"}, kTaken});
    {
        HttpLogSender sender(hooks());
        mark(kHttpErrors);
        sender.send_logs();
        EXPECT_EQ(names_in(kHttpDir), std::vector<std::string>{"a.gz"});
        EXPECT_EQ(new_lines(kHttpErrors).size(), 1u);
    }
    // The log service does not answer at all.
    write_file("/etc/vesk/service_urls.json",
               json{{"config", cloud_.url()}, {"auth", cloud_.url()}, {"log", "http://127.0.0.1:1"}}.dump());
    gzip_file(fs::path(kHttpDir) / "c.gz", "c", 10);
    // Built after the service addresses are rewritten, so it sees the dead port whether it reads
    // them on construction or on the first request.
    HttpLogSender sender(hooks());
    cloud_.clear();
    try {
        sender.send_logs();
        ADD_FAILURE() << "the pass went on without an answer";
    } catch (const RequestError& error) {
        // Status 0 marks a request that got no HTTP answer, unlike the 500 above, which
        // send_logs() handled itself.
        EXPECT_EQ(error.status(), 0);
    }
    EXPECT_EQ(names_in(kHttpDir), (std::vector<std::string>{"a.gz", "c.gz"}));
}

TEST_F(SpoolTest, TheUploadCallAndAFileArrivingMidPass) {
    gzip_file(fs::path(kHttpDir) / "a.gz", "a", 30);
    std::vector<Call> calls;
    library::helper::api::Cloud cloud;
    auto with_hook = hooks();
    with_hook.request = [&](const Call& call) {
        calls.push_back(call);
        // Adds a file while the first upload is in progress. The pass works from the list it took
        // beforehand, so late.gz waits for the next one and only one call is recorded.
        if (calls.size() == 1) gzip_file(fs::path(kHttpDir) / "late.gz", "late", 0);
        return cloud.request(call);
    };
    HttpLogSender sender(with_hook);
    sender.send_logs();
    ASSERT_EQ(calls.size(), 1u);
    // Refers into the vector, which the second pass makes grow, so it must not be read after that
    // pass.
    const Call& call = calls[0];
    EXPECT_EQ(call.service, "log");
    EXPECT_EQ(call.endpoint, "/traffic?type=http");
    EXPECT_TRUE(call.post);
    ASSERT_TRUE(call.timeout);
    EXPECT_EQ(call.timeout->first, std::chrono::seconds(3));
    EXPECT_EQ(call.timeout->second, std::chrono::seconds(120));
    ASSERT_TRUE(call.files);
    EXPECT_EQ(call.files->name, "files");
    EXPECT_EQ(call.files->filename, "a.gz");
    EXPECT_EQ(call.files->content_type, "application/octet-stream");
    EXPECT_EQ(names_in(kHttpDir), std::vector<std::string>{"late.gz"});

    sender.send_logs();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].files->filename, "late.gz");
}

// The stored token tok-1 gets a 401, the sign-in at /node yields tok-2, and the upload is repeated
// within the same pass.
TEST_F(SpoolTest, ASignInResendsTheSameFile) {
    gzip_file(fs::path(kHttpDir) / "a.gz", "payload", 30);
    cloud_.on("POST", "/traffic", {CannedReply{401, "{}"}, kTaken});
    HttpLogSender sender(hooks());
    sender.send_logs();
    std::vector<RecordedRequest> uploads;
    for (const auto& r : cloud_.requests())
        if (r.path == "/traffic") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer tok-2");
    ASSERT_EQ(uploads[1].files.size(), 1u);
    EXPECT_EQ(uploads[1].files[0].filename, "a.gz");
    // The repeated request must carry the whole file again, not what a first read left over.
    EXPECT_EQ(uploads[1].files[0].content, uploads[0].files[0].content);
    EXPECT_EQ(uploads[1].files[0].content_type, "application/octet-stream");
    EXPECT_TRUE(names_in(kHttpDir).empty());
}

TEST_F(SpoolTest, ALinkInTheSpoolFolderIsNeverSent) {
    const fs::path secret = vesk::testing::sandbox_dir() / "root-only";
    write_file(secret, "secret bytes");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    gzip_file(fs::path(kHttpDir) / "a.gz", "a", 30);
    // The link sits between a.gz and c.gz in age, so the pass has to get past it to reach c.gz.
    // Its own time is set with touch -h below, because last_write_time() would follow the link and
    // change the target.
    fs::create_symlink(secret, fs::path(kHttpDir) / "b.gz");
    gzip_file(fs::path(kHttpDir) / "c.gz", "c", 5);
    // The link itself is older than c.gz.
    sh("touch -h -d '@" + std::to_string(std::time(nullptr) - 20) + "' " + kHttpDir + "/b.gz");

    // The link is set aside with one error line; the files around it are
    // sent, in this pass and the next.
    mark(kHttpErrors);
    HttpLogSender sender(hooks());
    sender.send_logs();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"a.gz", "c.gz"}));
    gzip_file(fs::path(kHttpDir) / "d.gz", "d", 1);
    sender.send_logs();
    sender.clean_up();
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"a.gz", "c.gz", "d.gz"}));
    for (const auto& r : cloud_.requests())
        for (const auto& part : r.files) EXPECT_EQ(part.content.find("secret"), std::string::npos);
    EXPECT_EQ(names_in(kHttpDir), (std::vector<std::string>{"b.gz"}));
    EXPECT_EQ(vesk::testing::read_file(secret), "secret bytes");
    const auto lines = new_lines(kHttpErrors);
    // One line after two passes and a clean-up: an entry that was set aside is not reported again
    // by the same sender.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Log spool entry /var/log/http/b.gz is not a regular file; it is set aside"),
              std::string::npos)
        << lines[0];
}

// The name alone decides. The .gz.tmp file holds valid gzip data and both leftovers are older than
// the archive, so they would go first if age were the only test.
TEST_F(SpoolTest, OnlyFinishedArchivesAreSent) {
    // A raw copy and a half-written archive, older than the finished one.
    write_file(fs::path(kHttpDir) / "access.log-20260101-000000", "GET http://raw.example/\n");
    fs::last_write_time(fs::path(kHttpDir) / "access.log-20260101-000000",
                        fs::file_time_type::clock::now() - std::chrono::seconds(60));
    gzip_file(fs::path(kHttpDir) / "access.log-20260101-001500.gz.tmp", "half", 50);
    gzip_file(fs::path(kHttpDir) / "access.log-20260101-003000.gz", "finished", 40);

    HttpLogSender sender(hooks());
    sender.send_logs();
    EXPECT_EQ(uploaded(), std::vector<std::string>{"access.log-20260101-003000.gz"});
    EXPECT_EQ(names_in(kHttpDir),
              (std::vector<std::string>{"access.log-20260101-000000", "access.log-20260101-001500.gz.tmp"}));
}

// The cap is 51,200,000 bytes, counted over .gz files. While the total is at or over it, the
// oldest entry goes, whatever its name.
TEST_F(SpoolTest, CleanUpByAgeWhileAtOrOverTheCap) {
    struct File {
        std::string name;  // "sub/x.gz": inside a subfolder
        std::uintmax_t size;
        int age;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<std::string> left;
        bool fails = false;
    };
    // First case: 1,200,000 + 50,000,000 is exactly the cap, so old.gz goes and 50,000,000 remain.
    // In the fourth, the .gz files add up to 51,500,000; removing notes.txt doesn't lower that, so
    // old.gz goes as well and 50,500,000 ends the clean-up.
    const std::vector<Case> cases = {
        {"exactly at the cap", {{"old.gz", 1'200'000, 300}, {"new.gz", 50'000'000, 10}}, {"new.gz"}},
        {"one byte below", {{"old.gz", 1'199'999, 300}, {"new.gz", 50'000'000, 10}}, {"new.gz", "old.gz"}},
        {"other names do not count",
         {{"old.log", 60'000'000, 300}, {"new.gz", 100, 10}},
         {"new.gz", "old.log"}},
        {"other names go when they are oldest",
         {{"notes.txt", 10, 400}, {"old.gz", 1'000'000, 300}, {"new.gz", 50'500'000, 10}},
         {"new.gz"}},
        // Set aside: the clean-up goes on past it.
        {"a subfolder counts and is never deleted",
         {{"a.gz", 100, 400}, {"sub/x.gz", 51'200'000, 300}, {"z.gz", 100, 10}},
         {"sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kHttpDir);
        fs::create_directories(kHttpDir);
        for (const auto& f : c.files) {
            const fs::path path = fs::path(kHttpDir) / f.name;
            fs::create_directories(path.parent_path());
            sized_file(path, f.size, f.age);
            // Creating the file inside has just refreshed the subfolder's time, so its age is set
            // afterwards.
            if (path.parent_path() != fs::path(kHttpDir))
                fs::last_write_time(path.parent_path(), fs::file_time_type::clock::now() - std::chrono::seconds(f.age));
        }
        HttpLogSender sender(hooks());
        if (c.fails)
            EXPECT_ANY_THROW(sender.clean_up());
        else
            EXPECT_NO_THROW(sender.clean_up());
        EXPECT_EQ(names_in(kHttpDir), c.left);
    }
    EXPECT_TRUE(fs::exists(fs::path(kHttpDir) / "sub" / "x.gz"));
    // The last case left only the subfolder. Its file still counts, so the total stays at the cap
    // with nothing more to delete, and clean_up() must return all the same.
    EXPECT_EQ(SpoolSender::dir_size(kHttpDir), 51'200'000u);
}

TEST_F(SpoolTest, OneCleanUpAfterAHundredCycles) {
    write_file("/etc/vesk/log_files", R"({"interval_http_log": 7})");
    Counted<HttpLogSender> sender(hooks());
    std::vector<int> cleanups_at_pause;
    on_pause_ = [&] {
        cleanups_at_pause.push_back(sender.cleanups);
        // Pause 201 is the first one after the second clean-up, so the loop can stop there.
        if (pauses_.size() == 201) throw StopLoop{};
    };
    EXPECT_THROW(sender.run(), StopLoop);
    ASSERT_EQ(cleanups_at_pause.size(), 201u);
    // Indexes start at 0: the 100th pause still sees no clean-up and the 101st sees one. The next
    // falls between the 200th and the 201st.
    EXPECT_EQ(cleanups_at_pause[99], 0);
    EXPECT_EQ(cleanups_at_pause[100], 1);
    EXPECT_EQ(cleanups_at_pause[199], 1);
    EXPECT_EQ(cleanups_at_pause[200], 2);
    EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), 7.0), 201);
}

// By age the order is a.gz, folder, b.gz, c.gz. The exception at b.gz ends the pass, so c.gz is
// not offered. run() catches it, logs it, cleans up at once instead of waiting for the hundredth
// cycle, and then pauses as usual.
TEST_F(SpoolTest, AFailedPassEndsTheBatchRunsTheCleanUpAndPauses) {
    write_file("/etc/vesk/log_files", R"({"interval_http_log": 9})");
    gzip_file(fs::path(kHttpDir) / "a.gz", "a", 300);
    gzip_file(fs::path(kHttpDir) / "b.gz", "b", 200);
    gzip_file(fs::path(kHttpDir) / "c.gz", "c", 10);
    // A folder is set aside: it fails nothing.
    fs::create_directory(fs::path(kHttpDir) / "folder");
    fs::last_write_time(fs::path(kHttpDir) / "folder",
                        fs::file_time_type::clock::now() - std::chrono::seconds(250));
    Hooks failing = hooks();
    failing.request = [](const library::helper::api::Call& call) -> json {
        if (call.files && call.files->filename == "b.gz")
            throw std::runtime_error("no route to /var/log/http/b.gz");
        return library::helper::api::Cloud().request(call);
    };
    Counted<HttpLogSender> sender(failing);
    // Starts at -1 so that a run that never paused can't be mistaken for one without a clean-up.
    int cleanups_at_first_pause = -1;
    on_pause_ = [&] {
        cleanups_at_first_pause = sender.cleanups;
        throw StopLoop{};
    };
    mark(kHttpErrors);
    EXPECT_THROW(sender.run(), StopLoop);
    EXPECT_EQ(uploaded(), std::vector<std::string>{"a.gz"});
    EXPECT_EQ(cleanups_at_first_pause, 1);
    EXPECT_EQ(pauses_, std::vector<double>{9});
    const auto lines = new_lines(kHttpErrors);
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("/var/log/http/folder is not a regular file"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERROR | http_log_sender: {\"definer\": \"http_log_sender\"", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find("no route to /var/log/http/b.gz"), std::string::npos) << lines[1];
}

TEST_F(SpoolTest, IntervalFromTheSettingsAndTheStartLine) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        double interval;
    };
    // The type of the value matters: the integer 1 gives the default of 5 seconds, while the text
    // "1" gives 1. Zero and negative texts fall back to 5, as does a file that lacks this sender's
    // key.
    const std::vector<Case> cases = {
        {"no settings file", std::nullopt, 5},
        {"the integer 1", R"({"interval_http_log": 1})", 5},
        {"the integer 10", R"({"interval_http_log": 10})", 10},
        {"the text 3", R"({"interval_http_log": "3"})", 3},
        {"the text 1", R"({"interval_http_log": "1"})", 1},
        {"the text 0", R"({"interval_http_log": "0"})", 5},
        {"a negative text", R"({"interval_http_log": "-4"})", 5},
        {"another sender's key", R"({"interval_dpi_flow": 30})", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("/etc/vesk/log_files");
        if (c.file) write_file("/etc/vesk/log_files", *c.file);
        mark(kHttpInfo);
        // Marked before the sender is built, so warnings logged during construction count as well
        // as those from run().
        mark("/var/log/VESK/worker/error.log");
        HttpLogSender sender(hooks());
        EXPECT_EQ(sender.sleep_time, c.interval);
        pauses_.clear();
        on_pause_ = [] { throw StopLoop{}; };
        EXPECT_THROW(sender.run(), StopLoop);
        EXPECT_EQ(pauses_, std::vector<double>{c.interval});
        const auto info = new_lines(kHttpInfo);
        ASSERT_FALSE(info.empty());
        // The cast drops the decimals, since to_string() of a double would give "5.000000".
        EXPECT_EQ(info[0], "INFO | http_log_sender: sender process running with " +
                               std::to_string(static_cast<long long>(c.interval)) + " secs interval");
        if (!c.file) {
            const auto warnings = new_lines("/var/log/VESK/worker/error.log");
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                                 "WARNING | SystemLib: Cloud Log interval Settings File not Found on System"),
                      2)
                << testing::PrintToString(warnings);
        }
    }
}

}  // namespace
