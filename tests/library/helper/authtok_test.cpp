// The node token tool: the installed program against the stand-in cloud
// (stored token, fresh sign-in, refused sign-in, no credentials, arguments,
// the client's module missing), and the tool's steps with a client that
// writes to standard output while it is made, loads and signs in.

#include "library/helper/authtok.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::helper::authtok::Client;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;
using vesk::testing::write_file;

constexpr const char* kRegistration = "/etc/vesk/cloud_registration.json";
constexpr const char* kServiceUrls = "/etc/vesk/service_urls.json";
constexpr const char* kLogSettings = "/etc/vesk/log_settings.json";

std::string sign_in_answer(const std::string& token) {
    return R"({"status": true, "results": {"token": ")" + token + R"("}})";
}

auto store() {
    return library::database::kvlink::RedisClient("config").connection();
}

// Keeps a shared settings file as it was.
struct Kept {
    fs::path path;
    std::optional<std::string> text;
    explicit Kept(fs::path p) : path(std::move(p)) {
        if (fs::exists(path)) text = vesk::testing::read_file(path);
    }
    ~Kept() {
        if (text)
            write_file(path, *text);
        else
            fs::remove(path);
    }
};

class TokenTool : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file(kRegistration, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
        write_file(kLogSettings, R"({"log_level": "info"})");
        write_file(kServiceUrls,
                   platform::json_text::compact(json{{"auth", cloud_.url()}, {"config", cloud_.url()}}));
        store().del({"Cloud"});
    }
    void TearDown() override { store().del({"Cloud"}); }

    static platform::process::Result tool(std::vector<std::string> args = {}) {
        args.insert(args.begin(), (vesk::testing::build_dir() / "bin/authtok").string());
        return platform::process::run_args(args, 30);
    }

    Kept registration_{kRegistration};
    Kept log_settings_{kLogSettings};
    Kept urls_{kServiceUrls};
    FakeCloud cloud_;
};

TEST_F(TokenTool, StoredFreshRefusedAndNoCredentials) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> args;
        std::string out;
        std::size_t sign_ins;
    };
    const std::vector<Case> cases = {
        {"stored",
         [] {
             store().json_set("Cloud", ".", json{{"token", "tok-stored"}});
         },
         {},
         "tok-stored\n",
         0},
        {"arguments ignored",
         [] {
             store().json_set("Cloud", ".", json{{"token", "tok-stored"}});
         },
         {"--help", "new", "x y"},
         "tok-stored\n",
         0},
        {"fresh sign-in",
         [this] {
             cloud_.on("POST", "/node", CannedReply{200, sign_in_answer("tok-new")});
         },
         {},
         "tok-new\n",
         1},
        {"blank stored token",
         [this] {
             store().json_set("Cloud", ".", json{{"token", ""}});
             cloud_.on("POST", "/node", CannedReply{200, sign_in_answer("tok-new")});
         },
         {},
         "tok-new\n",
         1},
        {"refused sign-in",
         [this] {
             cloud_.on("POST", "/node", CannedReply{401, R"({"status": false})"});
         },
         {},
         "TOKEN_NOT_FOUND\n",
         1},
        {"no credentials", [] { fs::remove(kRegistration); }, {}, "TOKEN_NOT_FOUND\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store().del({"Cloud"});
        write_file(kRegistration, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
        cloud_.clear();
        c.arrange();
        const auto result = tool(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, 0);
        std::size_t sign_ins = 0;
        for (const auto& r : cloud_.requests()) sign_ins += r.method == "POST" && r.path == "/node";
        EXPECT_EQ(sign_ins, c.sign_ins);
    }
    // A fresh token is stored for the next run, which needs no sign-in.
    write_file(kRegistration, R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
    store().del({"Cloud"});
    cloud_.clear();
    cloud_.on("POST", "/node", CannedReply{200, sign_in_answer("tok-kept")});
    EXPECT_EQ(tool().out, "tok-kept\n");
    EXPECT_EQ(tool().out, "tok-kept\n");
    EXPECT_EQ(cloud_.requests().size(), 1u);
}

// Without the cloud client's module the tool prints nothing on standard
// output and ends with a failure status.
TEST_F(TokenTool, TheClientModuleMissing) {
    store().json_set("Cloud", ".", json{{"token", "tok-stored"}});
    const auto end = vesk::testing::run_to_exit([](int fd) {
        // The installed tool, with the installed client module unloadable.
        vesk::testing::bind_privately({{"/dev/null", "/opt/control.setvesk/lib/library.helper.api.so"}});
        const auto result = platform::process::run_args({"/opt/control.setvesk/bin/authtok"}, 30);
        const std::string told = platform::json_text::compact(
            json{{"status", result.status}, {"out", result.out}, {"err", result.err}});
        [[maybe_unused]] const ssize_t n = ::write(fd, told.data(), told.size());
    });
    const json told = json::parse(end.output, nullptr, false);
    ASSERT_TRUE(told.is_object()) << end.output;
    EXPECT_NE(told["status"], 0);
    EXPECT_EQ(told["out"], "");
    EXPECT_NE(told["err"].get<std::string>().find("authtok: "), std::string::npos) << told["err"];
    EXPECT_TRUE(cloud_.requests().empty());
    // It prints the bearer token: only its owner may run it.
    EXPECT_EQ(fs::status("/opt/control.setvesk/bin/authtok").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

// Loaded by another process (here a fresh one that only loads it), the
// module prints nothing and asks the cloud nothing.
TEST_F(TokenTool, LoadingTheModuleRunsNothing) {
    store().json_set("Cloud", ".", json{{"token", "tok-stored"}});
    const std::string module = (vesk::testing::build_dir() / "lib/library.helper.authtok.so").string();
    std::vector<std::string> command;
#if defined(__SANITIZE_ADDRESS__)
    // An instrumented module loads only into a process that starts with the
    // sanitizer's runtime (and the interpreter's own leaks are not ours).
    std::string runtime = vesk::testing::sh("gcc -print-file-name=libasan.so").output;
    while (!runtime.empty() && runtime.back() == '\n') runtime.pop_back();
    command = {"env", "LD_PRELOAD=" + runtime, "ASAN_OPTIONS=detect_leaks=0"};
#endif
    for (const char* word :
         {"/usr/bin/python3", "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1]); print('loaded', file=sys.stderr)"})
        command.emplace_back(word);
    command.push_back(module);
    const auto result = platform::process::run_args(command, 30);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "loaded\n");
    EXPECT_TRUE(cloud_.requests().empty());
}

// A client that writes to standard output in every step, by both the C and
// the C++ streams, without ending its lines.
class Noisy : public Client {
public:
    Noisy(std::string stored, bool signs_in, bool load_fails)
        : stored_(std::move(stored)), signs_in_(signs_in), load_fails_(load_fails) {
        std::printf("made-c ");
        std::cout << "made-c++ ";
    }
    bool get_node_authtok() override {
        std::printf("loading-c ");
        std::cout << "loading-c++ ";
        if (load_fails_) throw std::runtime_error("store down");
        token_ = stored_;
        return !token_.empty();
    }
    bool authenticate_node() override {
        std::printf("signing-in-c ");
        std::cout << "signing-in-c++ ";
        if (signs_in_) token_ = "tok-fresh";
        return signs_in_;
    }
    std::string node_token() const override { return token_; }

private:
    std::string stored_;
    bool signs_in_;
    bool load_fails_;
    std::string token_;
};

TEST(TokenToolSteps, OnlyTheSignInsOutputComesOut) {
    struct Case {
        const char* what;
        library::helper::authtok::MakeClient make;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"stored", [] { return std::make_unique<Noisy>("tok-stored", false, false); }, "tok-stored\n"},
        {"signed in", [] { return std::make_unique<Noisy>("", true, false); },
         "signing-in-c signing-in-c++ tok-fresh\n"},
        {"refused", [] { return std::make_unique<Noisy>("", false, false); },
         "signing-in-c signing-in-c++ TOKEN_NOT_FOUND\n"},
        {"load fails", [] { return std::make_unique<Noisy>("tok", true, true); }, "TOKEN_NOT_FOUND\n"},
        {"construction fails",
         []() -> std::unique_ptr<Client> {
             std::printf("half-made ");
             throw std::runtime_error("no credentials");
         },
         "TOKEN_NOT_FOUND\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto end = vesk::testing::run_to_exit([&](int fd) {
            ::dup2(fd, 1);
            library::helper::authtok::run(c.make);
            std::cout.flush();
            std::fflush(stdout);
        });
        EXPECT_EQ(end.status, 0);
        // Both streams land in the one pipe in the order of their flushes;
        // compare the words.
        auto words = [](const std::string& text) {
            std::multiset<std::string> all;
            std::istringstream in(text);
            for (std::string w; in >> w;) all.insert(w);
            return all;
        };
        EXPECT_EQ(words(end.output), words(c.out)) << end.output;
        EXPECT_EQ(end.output.substr(end.output.size() - std::min(end.output.size(), 1ul)), "\n");
        EXPECT_EQ(end.output.find("made"), std::string::npos);
        EXPECT_EQ(end.output.find("loading"), std::string::npos);
    }
}

}  // namespace
