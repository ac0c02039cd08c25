// The setup utilities: the answer envelope, the password kept as a hash, the
// one session with its token guard and idle expiry, sign-in throttling and
// the origins of the setup site.

#include "service/setupweb/utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "library/helper/product.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace service::setupweb::utils;
using platform::http_server::Reply;
using platform::http_server::Request;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Node {
    fs::path root;
    Clock::time_point now = Clock::now();
    Settings settings;

    Node() {
        char name[] = "/tmp/setup-utils-XXXXXX";
        root = mkdtemp(name);
        settings.password_file = root / "setup_password";
        settings.default_password_file = root / "setup_password.default";
        settings.initial_password_file = root / "setup_password.initial";
        settings.session_file = root / "setup_session.json";
        settings.clock = [this] { return now; };
        std::ofstream(root / "defaults") << "# initial\nSETUP_INITIAL_PASSWORD=first-secret\n";
        install_initial_password(root / "defaults", settings.default_password_file,
                                 settings.initial_password_file);
    }
    ~Node() { fs::remove_all(root); }
};

Request with_token(const std::string& token) {
    Request request{"GET", "/api/auth", "127.0.0.1"};
    request.headers.emplace_back("authorization", "Bearer " + token);
    return request;
}

TEST(Envelope, FieldsInOrderOnlyWhenGiven) {
    EXPECT_EQ(response({.status = true}).dump(), R"({"status":true})");
    EXPECT_EQ(response({
                           .results = json{{"a", 1}},
                       })
                  .dump(),
              R"({"results":{"a":1}})");
    EXPECT_EQ(response({.status = false, .messages = json::array(), .results = nullptr}).dump(),
              R"({"status":false,"messages":[],"results":null})");
    const Reply reply = answer({.status = false, .messages = error_object("C", "D")}, 400);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"status": false, "messages": {"code": "C", "description": "D"}})");
    EXPECT_EQ(get_url("setup"), library::helper::product::get_url("setup"));
}

TEST(Password, KeptOnlyAsHashAndSurvivesARestart) {
    Node node;
    Utils utils(node.settings);
    EXPECT_TRUE(utils.check_password());
    for (const json& wrong : {json(), json(""), json("first"), json("first-secret "), json(42),
                              json::array({"first-secret"}), json(std::string("first-secret\0x", 14))})
        EXPECT_FALSE(utils.validate_password(wrong)) << wrong.dump();
    EXPECT_TRUE(utils.validate_password("first-secret"));

    struct Case {
        json current, next, confirm;
        int status;
        std::string body;
    };
    const std::vector<Case> refused = {
        // A mistyped current password is no sign-out (401 would be one).
        {"nope", "long enough", "long enough", 403,
         R"({"status": false, "messages": {"code": "WrongPassword", "description": "The current password is wrong."}})"},
        {"first-secret", "n1", "n2", 400,
         R"({"status": false, "messages": {"code": "PasswordMismatch", "description": "New password and confirmation do not match."}})"},
        // Seven characters, the last two bytes each.
        {"first-secret", "abcde\u00e9\u00e9", "abcde\u00e9\u00e9", 400,
         R"({"status": false, "messages": {"code": "PasswordTooShort", "description": "The new password must be at least 8 characters long."}})"},
    };
    for (const auto& c : refused) {
        const Reply reply = utils.update_password(c.current, c.next, c.confirm);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_TRUE(utils.check_password());
        EXPECT_FALSE(fs::exists(node.settings.password_file));
    }
    EXPECT_THROW(utils.update_password("first-secret", 5, 5), std::invalid_argument);

    const Reply changed = utils.update_password("first-secret", "second secret", "second secret");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, R"({"status": true})");
    EXPECT_FALSE(utils.check_password());
    const std::string stored = read(node.settings.password_file);
    EXPECT_EQ(stored.rfind("$y$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("second"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(node.settings.password_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(node.settings.default_password_file).find("first"), std::string::npos);

    Utils restarted(node.settings);
    EXPECT_FALSE(restarted.check_password());
    EXPECT_TRUE(restarted.validate_password("second secret"));
    EXPECT_FALSE(restarted.validate_password("first-secret"));
}

// Settings that name no initial password give each node a random one of its
// own: the clear text in a root-only file until the password is changed.
TEST(Password, WithoutAnInitialPasswordSettingEachNodeGetsItsOwn) {
    Node node;
    std::ofstream(node.root / "empty") << "SETUP_INITIAL_PASSWORD=\n";
    std::ofstream(node.root / "unset") << "VESK_SETUP_IDLE_MINUTES=30\n";
    std::set<std::string> passwords;
    for (const char* settings : {"empty", "unset", "missing"}) {
        SCOPED_TRACE(settings);
        const fs::path target = node.root / (std::string(settings) + ".hash");
        const fs::path clear = node.root / (std::string(settings) + ".initial");
        install_initial_password(node.root / settings, target, clear);
        for (const fs::path& file : {target, clear}) {
            struct stat info {};
            ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        }
        const std::string password(platform::json_text::trimmed(read(clear)));
        EXPECT_EQ(password.size(), 20u);
        EXPECT_EQ(password.find_first_not_of("23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"),
                  std::string::npos)
            << password;
        passwords.insert(password);
        EXPECT_EQ(read(target).find(password), std::string::npos);
        Settings own = node.settings;
        own.default_password_file = target;
        own.initial_password_file = clear;
        own.password_file = node.root / (std::string(settings) + ".password");
        Utils utils(own);
        EXPECT_TRUE(utils.validate_password(password));
        EXPECT_FALSE(utils.validate_password("vesk-setup"));

        // Installing again keeps the node's password.
        const std::string hash = read(target);
        install_initial_password(node.root / settings, target, clear);
        EXPECT_EQ(read(target), hash);
        EXPECT_EQ(read(clear), password + "\n");

        // Once changed, the clear text goes and the initial one is out of force.
        EXPECT_TRUE(utils.check_password());
        EXPECT_EQ(utils.update_password(password, "mine now", "mine now").status, 200);
        EXPECT_FALSE(fs::exists(clear));
        EXPECT_FALSE(utils.check_password());
    }
    EXPECT_EQ(passwords.size(), 3u);

    // A node still on the password all nodes once shared gets its own; a
    // stored hash of any other password stays.
    const fs::path target = node.root / "former.hash";
    const fs::path clear = node.root / "former.initial";
    platform::apply::replace_file(target, hash_password("vesk-setup") + "\n", 0600);
    install_initial_password(node.root / "unset", target, clear);
    EXPECT_TRUE(fs::exists(clear));
    const std::string kept = hash_password("chosen by hand") + "\n";
    platform::apply::replace_file(target, kept, 0600);
    fs::remove(clear);
    install_initial_password(node.root / "unset", target, clear);
    EXPECT_EQ(read(target), kept);
    EXPECT_FALSE(fs::exists(clear));

    // Without any password set, a sign-in is an error, not a refusal.
    fs::remove(node.settings.default_password_file);
    Utils utils(node.settings);
    EXPECT_THROW(utils.validate_password("first-secret"), std::runtime_error);
    EXPECT_TRUE(utils.check_password());
}

TEST(Password, InstallationProgramWritesTheInitialHash) {
    Node node;
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-setup-password").string();
    const fs::path target = node.root / "installed";
    const auto written =
        platform::process::run_args({program, (node.root / "defaults").string(), target.string()}, 60);
    EXPECT_EQ(written.status, 0) << written.err;
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    node.settings.default_password_file = target;
    EXPECT_TRUE(Utils(node.settings).validate_password("first-secret"));
    EXPECT_FALSE(fs::exists(node.root / "setup_password.initial"));
    EXPECT_EQ(platform::process::run_args({program}, 60).status, 2);
    EXPECT_EQ(platform::process::run_args(
                  {program, (node.root / "defaults").string(), (node.root / "no-folder" / "x").string()}, 60)
                  .status,
              1);

    // Settings that name none: a random password, its clear text beside
    // the hash.
    std::ofstream(node.root / "bare") << "VESK_SETUP_IDLE_MINUTES=30\n";
    const fs::path own = node.root / "own" / "setup_password.default";
    fs::create_directory(own.parent_path());
    const auto made = platform::process::run_args({program, (node.root / "bare").string(), own.string()}, 60);
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string password(
        platform::json_text::trimmed(read(own.parent_path() / "setup_password.initial")));
    node.settings.default_password_file = own;
    EXPECT_TRUE(Utils(node.settings).validate_password(password)) << password;
    EXPECT_NE(
        made.out.find(" initial password is in " + (own.parent_path() / "setup_password.initial").string()),
        std::string::npos)
        << made.out;
    // Installing again says nothing.
    const auto again =
        platform::process::run_args({program, (node.root / "bare").string(), own.string()}, 60);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
}

// A node installed before nodes had passwords of their own keeps the old
// settings file, which names the password every node shared: installing
// again gives the node a random password of its own and says so.
TEST(Password, AnUpgradedNodesOldSettingsFileNamesNoPassword) {
    Node node;
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-setup-password").string();
    std::ofstream(node.root / "old")
        << "# initial\nSETUP_INITIAL_PASSWORD=vesk-setup\nVESK_SETUP_IDLE_MINUTES=30\n";
    const fs::path target = node.root / "setup_password.default";
    const fs::path clear = node.root / "setup_password.initial";
    for (const bool stored_former : {false, true}) {
        SCOPED_TRACE(stored_former ? "the former hash stored" : "no hash stored");
        fs::remove(target);
        fs::remove(clear);
        if (stored_former) platform::apply::replace_file(target, hash_password("vesk-setup") + "\n", 0600);
        const auto run =
            platform::process::run_args({program, (node.root / "old").string(), target.string()}, 60);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("SETUP_INITIAL_PASSWORD=vesk-setup"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("it is not used"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(clear.string()), std::string::npos) << run.out;
        const std::string password(platform::json_text::trimmed(read(clear)));
        EXPECT_EQ(password.size(), 20u);
        Utils utils(node.settings);
        EXPECT_FALSE(utils.validate_password("vesk-setup"));
        EXPECT_TRUE(utils.validate_password(password));
    }
}

// A forgotten password: --reset removes the changed one and makes a new
// initial password, its clear text where the first one was.
TEST(Password, AResetGivesANewInitialPassword) {
    Node node;
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-setup-password").string();
    std::ofstream(node.root / "bare") << "VESK_SETUP_IDLE_MINUTES=30\n";
    const fs::path target = node.settings.default_password_file;
    const fs::path clear = node.settings.initial_password_file;
    fs::remove(target);
    ASSERT_EQ(
        platform::process::run_args({program, (node.root / "bare").string(), target.string()}, 60).status, 0);
    const std::string first(platform::json_text::trimmed(read(clear)));
    Utils utils(node.settings);
    ASSERT_EQ(utils.update_password(first, "forgotten-one", "forgotten-one").status, 200);
    EXPECT_FALSE(fs::exists(clear));

    const auto reset =
        platform::process::run_args({program, "--reset", (node.root / "bare").string(), target.string()}, 60);
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_NE(reset.out.find(clear.string()), std::string::npos) << reset.out;
    const std::string second(platform::json_text::trimmed(read(clear)));
    EXPECT_EQ(second.size(), 20u);
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(node.settings.password_file));
    EXPECT_TRUE(utils.check_password());
    EXPECT_TRUE(utils.validate_password(second));
    EXPECT_FALSE(utils.validate_password("forgotten-one"));
    EXPECT_FALSE(utils.validate_password(first));
    EXPECT_EQ(platform::process::run_args({program, "--reset"}, 60).status, 2);
}

TEST(Session, GuardAdmitsOnlyTheCurrentFreshToken) {
    Node node;
    node.settings.idle_timeout = std::chrono::minutes(30);
    Utils utils(node.settings);
    int runs = 0;
    const auto guarded = utils.token_required([&](const Request&) {
        ++runs;
        return Reply{200, "ran"};
    });
    const std::string refusal =
        R"({"status": false, "messages": {"code": "UnauthorizedAccess", "description": "Sign-in required."}})";
    auto refused = [&](const Request& request) {
        const Reply reply = guarded(request);
        return reply.status == 401 && reply.body == refusal;
    };

    EXPECT_TRUE(refused(Request{"GET", "/api/auth", "127.0.0.1"}));
    EXPECT_TRUE(refused(with_token("")));

    const std::string first = utils.generate_token();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(guarded(with_token(first)).body, "ran");
    Request lower_scheme{"GET", "/", ""};
    lower_scheme.headers.emplace_back("Authorization", "bearer " + first);
    EXPECT_EQ(guarded(lower_scheme).status, 200);
    Request bare{"GET", "/", ""};
    bare.headers.emplace_back("Authorization", first);
    EXPECT_TRUE(refused(bare));
    EXPECT_TRUE(refused(with_token(first.substr(0, 31))));
    EXPECT_TRUE(refused(with_token(first + "0")));

    // A second sign-in ends the first session.
    const std::string second = utils.generate_token();
    EXPECT_NE(second, first);
    EXPECT_TRUE(refused(with_token(first)));
    EXPECT_EQ(guarded(with_token(second)).status, 200);

    // Idle expiry: each admitted request starts the idle time again.
    node.now += std::chrono::minutes(29);
    EXPECT_EQ(guarded(with_token(second)).status, 200);
    node.now += std::chrono::minutes(30);
    EXPECT_EQ(guarded(with_token(second)).status, 200);
    node.now += std::chrono::minutes(30) + std::chrono::seconds(1);
    EXPECT_TRUE(refused(with_token(second)));
    // Once lapsed, it stays lapsed.
    node.now -= std::chrono::minutes(10);
    EXPECT_TRUE(refused(with_token(second)));

    const std::string third = utils.generate_token();
    utils.destroy_token();
    EXPECT_TRUE(refused(with_token(third)));
    EXPECT_EQ(runs, 5);
}

// The idle time-out: the environment's setting, or else the installation
// settings' line; a value that is no whole number of minutes keeps 30.
TEST(Session, IdleTimeoutFromTheInstallationSettings) {
    Node node;
    const fs::path file = node.root / "vesk-setupweb";
    ::unsetenv("VESK_SETUP_IDLE_MINUTES");
    EXPECT_EQ(Settings::from_environment(node.root / "none").idle_timeout, std::chrono::minutes(30));
    for (const auto& [line, minutes] : std::vector<std::pair<std::string, int>>{
             {"VESK_SETUP_IDLE_MINUTES=12", 12},
             {"VESK_SETUP_IDLE_MINUTES=\"45\"", 45},
             {"VESK_SETUP_IDLE_MINUTES=0", 30},
             {"VESK_SETUP_IDLE_MINUTES=ten", 30},
             {"# VESK_SETUP_IDLE_MINUTES=5", 30},
         }) {
        std::ofstream(file, std::ios::trunc) << "SETUP_INITIAL_PASSWORD=x\n" << line << "\n";
        EXPECT_EQ(Settings::from_environment(file).idle_timeout, std::chrono::minutes(minutes)) << line;
    }
    std::ofstream(file, std::ios::trunc) << "VESK_SETUP_IDLE_MINUTES=12\n";
    ::setenv("VESK_SETUP_IDLE_MINUTES", "7", 1);
    EXPECT_EQ(Settings::from_environment(file).idle_timeout, std::chrono::minutes(7));
    ::unsetenv("VESK_SETUP_IDLE_MINUTES");
}

TEST(Session, TokensAreFreshAcrossThreads) {
    Node node;
    Utils utils(node.settings);
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { tokens[t] = utils.generate_token(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 8u);
    int admitted = 0;
    const auto guarded = utils.token_required([](const Request&) { return Reply{}; });
    for (const auto& token : tokens) admitted += guarded(with_token(token)).status == 200;
    EXPECT_EQ(admitted, 1);
}

TEST(Throttle, TenRefusalsWithinAMinuteBlockForAMinute) {
    Node node;
    // One address's budget alone here.
    node.settings.site_refusals_allowed = 1000;
    Utils utils(node.settings);
    auto refuse = [&](const std::string& address) {
        ASSERT_TRUE(utils.reserve_sign_in(address)) << address;
        utils.settle_sign_in(address, true);
    };
    for (int i = 0; i < 9; ++i) {
        refuse("10.0.0.1");
        node.now += std::chrono::seconds(5);
    }
    // An attempt that was not refused does not count.
    ASSERT_TRUE(utils.reserve_sign_in("10.0.0.1"));
    utils.settle_sign_in("10.0.0.1", false);
    refuse("10.0.0.1");
    EXPECT_FALSE(utils.reserve_sign_in("10.0.0.1"));
    EXPECT_TRUE(utils.reserve_sign_in("10.0.0.2"));
    utils.settle_sign_in("10.0.0.2", false);
    node.now += std::chrono::seconds(59);
    EXPECT_FALSE(utils.reserve_sign_in("10.0.0.1"));
    node.now += std::chrono::seconds(2);
    EXPECT_TRUE(utils.reserve_sign_in("10.0.0.1"));
    utils.settle_sign_in("10.0.0.1", false);

    // Refusals spread over more than a minute never block.
    for (int i = 0; i < 30; ++i) {
        refuse("10.0.0.3");
        node.now += std::chrono::seconds(7);
    }
    EXPECT_TRUE(utils.reserve_sign_in("10.0.0.3"));
}

// The shared state stays far below the file's cap however many addresses
// are refused, and a damaged file neither signs the session out nor lifts a
// block: the last good state stands and is written over it.
TEST(Throttle, TheSharedStateIsBoundedAndSurvivesADamagedFile) {
    Node node;
    // Every address's refusal is noted: the budget of all addresses
    // together does not turn them away first.
    node.settings.site_refusals_allowed = 100000;
    Utils utils(node.settings);
    const std::string token = utils.generate_token();
    const auto guarded = utils.token_required([](const Request&) { return Reply{200, "ran"}; });
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(utils.reserve_sign_in("192.0.2.1"));
        utils.settle_sign_in("192.0.2.1", true);
    }
    ASSERT_FALSE(utils.reserve_sign_in("192.0.2.1"));
    // More addresses than are kept: the ones seen longest ago go, the block
    // stays.
    for (int a = 0; a < 1200; ++a) {
        const std::string address = "2001:db8::" + std::to_string(a) + ":ffff:ffff:ffff:ffff";
        if (utils.reserve_sign_in(address)) utils.settle_sign_in(address, true);
        node.now += std::chrono::milliseconds(1);
    }
    const json stored = json::parse(read(node.settings.session_file), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_LE(stored["refusals"].size(), 1024u);
    EXPECT_TRUE(stored["refusals"].contains("192.0.2.1"));
    EXPECT_TRUE(stored["refusals"].contains("2001:db8::1199:ffff:ffff:ffff:ffff"));
    EXPECT_FALSE(utils.reserve_sign_in("192.0.2.1"));
    EXPECT_EQ(guarded(with_token(token)).status, 200);

    for (const std::string& damage : {std::string("{\"token\": "), std::string((1 << 20) + 10, ' ')}) {
        SCOPED_TRACE(damage.size());
        std::ofstream(node.settings.session_file, std::ios::trunc) << damage;
        EXPECT_EQ(guarded(with_token(token)).status, 200);
        EXPECT_FALSE(utils.reserve_sign_in("192.0.2.1"));
        // The last good state was written again.
        EXPECT_TRUE(json::parse(read(node.settings.session_file), nullptr, false).is_object());
    }
    // Another process reads the state written over the damage.
    Utils other(node.settings);
    EXPECT_EQ(other.token_required([](const Request&) {
                       return Reply{200, "ran"};
                   })(with_token(token))
                  .status,
              200);
    EXPECT_FALSE(other.reserve_sign_in("192.0.2.1"));
}

// All addresses together: 30 refusals within ten minutes, each from a new
// address, and the site then checks one sign-in at a time, the next a
// minute after the last refusal, whatever its address, until ten minutes
// pass without a refusal. The right password signs in at its turn, and a
// turn it took leaves the next one free at once.
TEST(Throttle, AllAddressesTogetherHaveABudget) {
    Node node;
    Utils utils(node.settings);
    int fresh = 0;
    const auto next_address = [&] {
        ++fresh;
        return fresh % 2 ? "fe80::" + std::to_string(fresh)
                         : "10.1." + std::to_string(fresh / 256) + "." + std::to_string(fresh % 256);
    };
    const auto refuse = [&] {
        const std::string address = next_address();
        ASSERT_TRUE(utils.reserve_sign_in(address)) << address;
        utils.settle_sign_in(address, true);
    };
    for (int i = 0; i < 30; ++i) {
        ASSERT_NO_FATAL_FAILURE(refuse()) << i;
        node.now += std::chrono::seconds(10);
    }
    // 10 s after the 30th refusal: the next turn comes in 50 s.
    SignInTurn turn = utils.reserve_sign_in(next_address());
    EXPECT_FALSE(turn);
    EXPECT_EQ(turn.retry_after, std::chrono::seconds(50));
    node.now += std::chrono::seconds(49);
    EXPECT_FALSE(utils.reserve_sign_in(next_address()));
    node.now += std::chrono::seconds(1);
    // One at a time: while one is checked, the others wait.
    const std::string checked = next_address();
    ASSERT_TRUE(utils.reserve_sign_in(checked));
    EXPECT_FALSE(utils.reserve_sign_in(next_address()));
    utils.settle_sign_in(checked, true);
    turn = utils.reserve_sign_in(next_address());
    EXPECT_FALSE(turn);
    EXPECT_EQ(turn.retry_after, std::chrono::seconds(60));
    // A turn that signs in (the operator's) leaves the next free at once.
    node.now += std::chrono::seconds(60);
    const std::string operator_address = next_address();
    ASSERT_TRUE(utils.reserve_sign_in(operator_address));
    utils.settle_sign_in(operator_address, false);
    // Refusals at the spaced rate keep the site slowed, long after the
    // first 30 left the ten minutes.
    for (int i = 0; i < 20; ++i) {
        ASSERT_NO_FATAL_FAILURE(refuse()) << i;
        EXPECT_FALSE(utils.reserve_sign_in(next_address())) << i;
        node.now += std::chrono::seconds(59);
        EXPECT_FALSE(utils.reserve_sign_in(next_address())) << i;
        node.now += std::chrono::seconds(1);
    }
    // What the site's state holds stays bounded by the budget.
    const json stored = json::parse(read(node.settings.session_file), nullptr, false);
    EXPECT_LE(stored["site"]["times"].size(), 30u);
    EXPECT_EQ(stored["site"]["slowed"], true);
    // Another process (a new worker) finds the site slowed.
    {
        Utils other(node.settings);
        ASSERT_TRUE(other.reserve_sign_in("192.0.2.99"));
        other.settle_sign_in("192.0.2.99", true);
        EXPECT_FALSE(other.reserve_sign_in("192.0.2.98"));
    }
    // Ten minutes without a refusal: the budget is whole again.
    node.now += std::chrono::minutes(10) + std::chrono::seconds(1);
    for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(refuse()) << i;
    EXPECT_FALSE(utils.reserve_sign_in(next_address()));
    // An address's own budget still holds while the site's is left.
    Node other_node;
    Utils per_address(other_node.settings);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(per_address.reserve_sign_in("10.0.0.1"));
        per_address.settle_sign_in("10.0.0.1", true);
    }
    turn = per_address.reserve_sign_in("10.0.0.1");
    EXPECT_FALSE(turn);
    EXPECT_EQ(turn.retry_after, std::chrono::seconds(60));
    EXPECT_TRUE(per_address.reserve_sign_in("10.0.0.2"));
}

// Attempts still being checked count: the eleventh is turned away while ten
// are open; attempts never settled (their process ended) stop counting
// after the window.
TEST(Throttle, ReservedAttemptsCountUntilSettled) {
    Node node;
    Utils utils(node.settings);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(utils.reserve_sign_in("10.0.0.4")) << i;
    EXPECT_FALSE(utils.reserve_sign_in("10.0.0.4"));
    utils.settle_sign_in("10.0.0.4", false);
    EXPECT_TRUE(utils.reserve_sign_in("10.0.0.4"));
    node.now += std::chrono::seconds(61);
    EXPECT_TRUE(utils.reserve_sign_in("10.0.0.4"));
}

// The session and the refusals are the file's, not the object's: a Utils
// made later (a new worker process) finds them, and a damaged file is a
// node nobody signed in to.
TEST(Session, SharedThroughTheSessionFile) {
    Node node;
    std::string token;
    {
        Utils first(node.settings);
        token = first.generate_token();
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(first.reserve_sign_in("10.0.0.9"));
            first.settle_sign_in("10.0.0.9", true);
        }
    }
    struct stat info {};
    ASSERT_EQ(stat(node.settings.session_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Utils next(node.settings);
    const auto guarded = next.token_required([](const Request&) { return Reply{200, "ran"}; });
    EXPECT_EQ(guarded(with_token(token)).status, 200);
    EXPECT_FALSE(next.reserve_sign_in("10.0.0.9"));
    Utils(node.settings).destroy_token();
    EXPECT_EQ(guarded(with_token(token)).status, 401);

    for (const std::string& damaged :
         {std::string("{\"token\": "), std::string("[1, 2]"), std::string(R"({"token": 5, "refusals": []})"),
          std::string(2 << 20, ' ')}) {
        std::ofstream(node.settings.session_file, std::ios::trunc) << damaged;
        Utils utils(node.settings);
        EXPECT_TRUE(utils.reserve_sign_in("10.0.0.9")) << damaged.substr(0, 40);
        const std::string fresh = utils.generate_token();
        EXPECT_EQ(utils.token_required([](const Request&) {
                           return Reply{200, ""};
                       })(with_token(fresh))
                      .status,
                  200);
    }
}

TEST(Origins, OnlyTheSetupHostAndTheNodesAddresses) {
    Node node;
    Utils utils(node.settings);
    const std::string setup = library::helper::product::get_domain("setup");
    struct Case {
        std::string origin;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://" + setup, true},
        {"https://" + setup + ":8443", true},
        {"http://127.0.0.1:8081", true},
        {"https://[::1]", true},
        {"https://evil.example", false},
        {"https://" + setup + ".evil.example", false},
        {"https://x." + setup, false},
        {"https://" + setup + "@evil.example", false},
        {"ftp://" + setup, false},
        {"https://127.0.0.1:99999", false},
        {"https://127.0.0.1:", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utils.allowed_origin(c.origin), c.allowed) << c.origin;
}

}  // namespace

namespace {

// The last 500 lines of a log, also of one far longer than the part read
// from its end, and of one whose last line has no line break.
TEST(Logs, LastLinesOfTheSetupLog) {
    Node node;
    node.settings.setup_log = node.root / "setup-server.log";
    Utils utils(node.settings);
    EXPECT_EQ(utils.get_logs()["setup"], json::array()) << "no log yet";

    std::string text;
    for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    text += "unfinished";
    std::ofstream(node.settings.setup_log) << text;
    const json lines = utils.get_logs()["setup"];
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines[0], "line 39501 " + std::string(40, 'x'));
    EXPECT_EQ(lines[499], "unfinished");

    std::ofstream(node.settings.setup_log, std::ios::trunc) << "one\n\ntwo\n";
    EXPECT_EQ(utils.get_logs()["setup"], (json{"one", "", "two"}));
}

TEST(Customization, FromTheInstallationFile) {
    Node node;
    node.settings.customization_file = node.root / "customization.json";
    Utils utils(node.settings);
    const struct {
        std::optional<std::string> file;
        json found;  // null: raises
    } cases[] = {
        {std::nullopt, false},
        {"{}", false},
        {R"({"logo_url": "", "alias": null})", false},
        {R"({"alias": "Branch"})", json{{"logo_url", nullptr}, {"alias", "Branch"}}},
        {R"({"logo_url": "https://example.com/l.png", "alias": "B", "other": 1})",
         json{{"logo_url", "https://example.com/l.png"}, {"alias", "B"}}},
        {R"({"logo_url": ["x"], "alias": "B"})", json{{"logo_url", nullptr}, {"alias", "B"}}},
        {"[1]", nullptr},
        {"{not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(none)"));
        fs::remove(node.settings.customization_file);
        if (c.file) std::ofstream(node.settings.customization_file) << *c.file;
        if (c.found.is_null())
            EXPECT_THROW(utils.check_customization(), std::runtime_error);
        else
            EXPECT_EQ(utils.check_customization(), c.found);
    }
}

}  // namespace
