// The installation's setup password program (bin/vesk-setup-password) on a
// node that already has password files: after it ran, a clear text it
// leaves names the password in force, whatever the node held before and
// whatever the installation settings name.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "service/setupweb/utils.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using platform::process::run_args;
using service::setupweb::utils::hash_password;
using vesk::testing::read_file;
using vesk::testing::write_file;

struct Folder {
    fs::path root;
    Folder() {
        char name[] = "/tmp/setup-password-XXXXXX";
        root = mkdtemp(name);
    }
    ~Folder() { fs::remove_all(root); }
    fs::path changed() const { return root / "setup_password"; }
    fs::path target() const { return root / "setup_password.default"; }
    fs::path clear() const { return root / "setup_password.initial"; }
    service::setupweb::utils::Settings settings() const {
        service::setupweb::utils::Settings s;
        s.password_file = changed();
        s.default_password_file = target();
        s.initial_password_file = clear();
        s.session_file = root / "setup_session.json";
        return s;
    }
    bool signs_in(const std::string& password) const {
        return service::setupweb::utils::Utils(settings()).validate_password(password);
    }
};

std::string program() {
    return (vesk::testing::build_dir() / "bin" / "vesk-setup-password").string();
}

TEST(SetupPasswordFiles, TheClearTextLeftNamesThePasswordInForce) {
    struct Case {
        std::string name;
        std::string settings;                // SETUP_INITIAL_PASSWORD line, if any
        std::optional<std::string> initial;  // the initial password before, its clear text beside it
        std::optional<std::string> changed;  // a password changed on the setup site before
        std::string in_force;                // the password that signs in after ("": a random one)
        bool clear_text;                     // whether a clear text is left
        std::string says;
    };
    const std::vector<Case> cases = {
        // A random password first, then a chosen one in the settings.
        {"random, then chosen", "SETUP_INITIAL_PASSWORD=chosen-one\n", "aRandomOne23456789ab", std::nullopt,
         "chosen-one", false, "the setup site's initial password is now the one"},
        {"chosen, first installation", "SETUP_INITIAL_PASSWORD=chosen-one\n", std::nullopt, std::nullopt,
         "chosen-one", false, ""},
        // An upgraded node whose password was changed while the initial one
        // was still the shared one, or a random one.
        {"changed, former shared initial", "", "vesk-setup", "changed-on-site", "changed-on-site", false,
         "the password changed on the setup site stays in force"},
        {"changed, random initial", "", "aRandomOne23456789ab", "changed-on-site", "changed-on-site", false,
         "the password changed on the setup site stays in force"},
        {"changed, chosen in the settings", "SETUP_INITIAL_PASSWORD=chosen-one\n", std::nullopt,
         "changed-on-site", "changed-on-site", false,
         "the password changed on the setup site stays in force"},
        // Without a changed password the shared one still gives way to a
        // random one of the node's own.
        {"former shared initial", "", "vesk-setup", std::nullopt, "", true, "initial password is in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder node;
        write_file(node.root / "defaults", "VESK_SETUP_IDLE_MINUTES=30\n" + c.settings);
        if (c.initial) {
            platform::apply::replace_file(node.target(), hash_password(*c.initial) + "\n", 0600);
            if (*c.initial != "vesk-setup")
                platform::apply::replace_file(node.clear(), *c.initial + "\n", 0600);
        }
        if (c.changed) platform::apply::replace_file(node.changed(), hash_password(*c.changed) + "\n", 0600);

        const auto ran = run_args({program(), (node.root / "defaults").string(), node.target().string()}, 60);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_EQ(fs::exists(node.clear()), c.clear_text) << ran.out;
        if (fs::exists(node.clear())) {
            const std::string clear(platform::json_text::trimmed(read_file(node.clear())));
            EXPECT_TRUE(node.signs_in(clear)) << clear;
            if (!c.in_force.empty()) {
                EXPECT_EQ(clear, c.in_force);
            }
        }
        if (!c.in_force.empty()) {
            EXPECT_TRUE(node.signs_in(c.in_force));
        }
        if (c.initial && *c.initial != c.in_force) {
            EXPECT_FALSE(node.signs_in(*c.initial));
        }
        if (c.says.empty()) {
            EXPECT_EQ(ran.out + ran.err, "");
        } else {
            EXPECT_NE(ran.out.find(c.says), std::string::npos) << ran.out;
        }
        EXPECT_EQ(ran.out.find("initial password is in") != std::string::npos, c.clear_text) << ran.out;
    }
}

// A session signed in before the installation dropped the password every
// node once shared, or before a reset, ends with it; one signed in with a
// password that stays in force goes on. The same Utils serves before and
// after, as the running setup service does.
TEST(SetupPasswordFiles, TheSessionEndsWithThePasswordItSignedInWith) {
    struct Case {
        std::string name;
        std::string settings;                // SETUP_INITIAL_PASSWORD line, if any
        std::optional<std::string> initial;  // the initial password's hash before
        std::optional<std::string> changed;  // a password changed on the setup site before
        bool reset;
        bool session_stays;
    };
    const std::string chosen = "SETUP_INITIAL_PASSWORD=chosen-one\n";
    const std::vector<Case> cases = {
        {"upgrade from the shared password", "", "vesk-setup", std::nullopt, false, false},
        {"upgrade from the shared password to a chosen one", chosen, "vesk-setup", std::nullopt, false,
         false},
        {"reset of a changed password", "", "aRandomOne23456789ab", "changed-on-site", true, false},
        {"reset of the initial password", "", "aRandomOne23456789ab", std::nullopt, true, false},
        {"installed again", "", "aRandomOne23456789ab", std::nullopt, false, true},
        {"installed again, a chosen one", chosen, "chosen-one", std::nullopt, false, true},
        {"installed again, changed password", "", "vesk-setup", "changed-on-site", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder node;
        write_file(node.root / "defaults", "VESK_SETUP_IDLE_MINUTES=30\n" + c.settings);
        if (c.initial) platform::apply::replace_file(node.target(), hash_password(*c.initial) + "\n", 0600);
        if (c.changed) platform::apply::replace_file(node.changed(), hash_password(*c.changed) + "\n", 0600);
        service::setupweb::utils::Utils utils(node.settings());
        const auto guarded = utils.token_required([](const platform::http_server::Request&) {
            return platform::http_server::Reply{200, "{}"};
        });
        const auto status = [&](const std::string& token) {
            platform::http_server::Request request{"GET", "/api/system", "127.0.0.1"};
            request.headers.emplace_back("authorization", "Bearer " + token);
            return guarded(request).status;
        };
        const std::string token = utils.generate_token();
        ASSERT_EQ(status(token), 200);

        std::vector<std::string> args = {program()};
        if (c.reset) args.push_back("--reset");
        args.push_back((node.root / "defaults").string());
        args.push_back(node.target().string());
        const auto ran = run_args(args, 60);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_EQ(status(token), c.session_stays ? 200 : 401);
    }
}

}  // namespace
