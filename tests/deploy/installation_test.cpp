// The installation as an operator meets it, each case in a tools/sandbox of
// its own (its own network, /etc, /opt, /usr, /var, /run and /tmp, so it runs
// beside the other tests): a new node set up by README.md's "Setting up a
// node" word for word, whose setup site then signs in through nginx with the
// initial password; a staged installation, which writes below DESTDIR
// only and names the command the node itself must run; and a node whose
// MariaDB root needs a password.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/deploy/readme_steps.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using platform::process::run_args;
using vesk::testing::build_dir;
using vesk::testing::read_file;
using vesk::testing::source_dir;

constexpr const char* kDomain = "fresh-node.test";

// "name: value" lines -> name -> value.
std::map<std::string, std::string> told(const std::string& out) {
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
}

std::string tail(const fs::path& file, std::size_t count = 40) {
    if (!fs::exists(file)) return "(no " + file.string() + ")\n";
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text;
}

// The steps the test runs: 1 to 5, which give the setup site. Step 6 (kea's
// control agent, whose AppArmor profile no sandbox can load) and step 7 (the
// cloud's registration) are not the setup site's. The build is not run again:
// the tree the tests were built in is installed (VESK_BUILD_DIR); every other
// line runs as written, with the test's domain for "<product domain>".
std::string steps_script(std::vector<std::string>& not_found) {
    const auto steps = vesk::testing::setup_steps();
    struct Replacement {
        std::string line;
        std::string with;
        int seen = 0;
    };
    std::vector<Replacement> replacements = {
        {"cmake -S . -B build -G Ninja -DVESK_TESTS=OFF -DVESK_BENCH=OFF",
         ": the tree of VESK_BUILD_DIR is installed instead"},
        {"cmake --build build -j \"$(nproc)\"", ": already built"},
        {"cmake --install build", "cmake --install \"$VESK_BUILD_DIR\""},
    };
    std::string script;
    for (int step = 1; step <= 5; ++step) {
        const auto found = steps.find(step);
        if (found == steps.end() || found->second.empty()) {
            not_found.push_back("the commands of step " + std::to_string(step));
            continue;
        }
        script += "# step " + std::to_string(step) + "\n";
        for (std::string line : found->second) {
            for (auto& r : replacements)
                if (line == r.line) {
                    line = r.with;
                    ++r.seen;
                }
            for (std::size_t at; (at = line.find("<product domain>")) != std::string::npos;)
                line.replace(at, 16, kDomain);
            script += line + "\n";
        }
    }
    for (const auto& r : replacements)
        if (r.seen != 1) not_found.push_back("the line \"" + r.line + "\" once");
    return script;
}

// What the installation printed in a traced run of the steps: the lines
// between "+ cmake --install" and the next traced command, without the
// lines that list the files.
std::vector<std::string> installation_messages(const fs::path& log) {
    if (!fs::exists(log)) return {"(no " + log.string() + ")"};
    std::vector<std::string> messages;
    std::istringstream in(read_file(log));
    bool installing = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("+ ", 0) == 0) {
            installing = line.rfind("+ cmake --install ", 0) == 0;
            continue;
        }
        if (installing && line.rfind("-- Installing: ", 0) != 0 && line.rfind("-- Up-to-date: ", 0) != 0 &&
            line.rfind("-- Install configuration: ", 0) != 0)
            messages.push_back(line);
    }
    return messages;
}

TEST(FreshInstallation, TheReadmesStepsGiveASetupSiteThatTakesTheInitialPassword) {
    std::vector<std::string> not_found;
    const std::string script = steps_script(not_found);
    ASSERT_EQ(not_found, std::vector<std::string>{}) << "README.md's \"Setting up a node\" changed:\n"
                                                     << script;
    const fs::path out = build_dir() / "test-artifacts/fresh-install";
    fs::remove_all(out);
    fs::create_directories(out);
    vesk::testing::write_file(out / "steps.sh", script);

    const auto ran = run_args({(source_dir() / "tools/sandbox").string(),
                               (source_dir() / "tests/deploy/fresh_install/node.sh").string(), out.string(),
                               (out / "steps.sh").string(), kDomain},
                              240);
    ASSERT_FALSE(ran.timed_out) << ran.out << ran.err;
    const auto values = told(ran.out);
    const auto get = [&](const std::string& name) {
        const auto found = values.find(name);
        return found == values.end() ? std::string("(not told)") : found->second;
    };
    const std::string logs = "\n--- steps.log (end)\n" + tail(out / "steps.log") +
                             "--- systemctl stand-in\n" + tail(out / "logs/calls.log") + "--- output\n" +
                             ran.out + ran.err;
    EXPECT_EQ(get("before"), "nothing") << logs;
    EXPECT_EQ(get("steps"), "0") << logs;
    EXPECT_EQ(get("page"), "200") << logs;
    EXPECT_EQ(get("certificate"), "installed pair") << logs;
    EXPECT_EQ(get("sign_in"), "200") << logs;
    EXPECT_EQ(get("asks_new_password"), "true") << logs;
    EXPECT_EQ(get("worker"), "runs") << logs;
    EXPECT_EQ(get("beat"), "runs") << logs;
    // Both Redis servers took the node's logins at their restart.
    for (const std::string port : {"6379", "6378"}) {
        EXPECT_EQ(get("redis_" + port), "PONG") << logs;
        EXPECT_EQ(get("redis_" + port + "_anonymous"), "NOAUTH Authentication required.") << logs;
    }
    // On the new node the installation made the database, the password and
    // the Redis include, and named the restart README.md's next step does.
    const auto made = installation_messages(out / "steps.log");
    for (const char* message :
         {"vesk-setup-password: the setup site's initial password is in /etc/vesk/setup_password.initial "
          "(read it as root)",
          "vesk-make-database: made the database vesk and /etc/vesk/mysql.ini",
          "Added to /etc/redis/redis.conf: include /opt/control.setvesk/deploy/redis/vesk-redis.conf",
          "Restart that Redis server now: systemctl restart redis-server.service"})
        EXPECT_NE(std::find(made.begin(), made.end(), message), made.end()) << message << logs;
    // Every step can be run again: nothing fails, the installation has
    // nothing to say, the password stays.
    EXPECT_EQ(installation_messages(out / "again.log"), std::vector<std::string>{}) << logs;
    EXPECT_EQ(get("again"), "0") << "\n--- again.log (end)\n" << tail(out / "again.log") << logs;
    EXPECT_EQ(get("password_kept"), "yes") << logs;
    EXPECT_EQ(get("page_again"), "200") << logs;
    EXPECT_EQ(get("sign_in_again"), "200") << logs;
}

TEST(StagedInstallation, WritesBelowDestdirOnlyAndNamesTheCommandForTheNode) {
    const fs::path out = build_dir() / "test-artifacts/staged-install";
    fs::remove_all(out);
    fs::create_directories(out);
    const auto ran = run_args({(source_dir() / "tools/sandbox").string(),
                               (source_dir() / "tests/deploy/fresh_install/staged.sh").string(), out.string(),
                               build_dir().string()},
                              120);
    ASSERT_FALSE(ran.timed_out) << ran.out << ran.err;
    const std::string installed = fs::exists(out / "install.log") ? read_file(out / "install.log") : "";
    EXPECT_NE(ran.out.find("before: nothing\n"), std::string::npos) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("install: 0\n"), std::string::npos) << installed;
    // Nothing of the build machine's /etc, /opt, /usr or /var was written:
    // no setup password, certificate, database settings or Redis include
    // there, although MariaDB runs and Redis is configured.
    const auto written = ran.out.find("written outside:\n");
    const auto staged = ran.out.find("staged:\n");
    ASSERT_NE(written, std::string::npos) << ran.out << ran.err;
    ASSERT_NE(staged, std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(ran.out.substr(written, staged - written), "written outside:\n");
    // The node's own secrets are not staged (they would be every node's);
    // the settings the package carries are.
    const std::string files = ran.out.substr(staged);
    for (const char* file : {"/etc/default/vesk-setupweb", "/etc/vesk/event.avsc"})
        EXPECT_NE(files.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << files;
    for (const char* file : {"/etc/vesk/setup_password.default", "/etc/vesk/setup_password.initial",
                             "/etc/vesk/setup/", "/etc/vesk/mysql.ini", "/etc/vesk-redis/"})
        EXPECT_EQ(files.find(file), std::string::npos) << file << "\n" << files;
    // The node makes its setup password, Redis logins and database itself,
    // with the commands the installation names.
    for (const char* command : {"/opt/control.setvesk/bin/vesk-setup-password /etc/default/vesk-setupweb",
                                "/opt/control.setvesk/deploy/redis/vesk-redis-logins",
                                "/opt/control.setvesk/deploy/bin/vesk-make-database"})
        EXPECT_NE(installed.find(std::string("-- Staged: run ") + command + " on the node\n"), std::string::npos)
            << command << "\n"
            << installed;
}

// A MariaDB root that needs a password: the installation still puts every
// part in place. Without mysql.ini it names the command to run once root
// signs in, and that command then makes the database; with mysql.ini (a
// password holding "#", quotes and a backslash) it loads the tables with
// that login.
TEST(RootNeedsAPassword, TheInstallationFinishesAndTheDatabaseStepUsesALoginThatWorks) {
    std::string expected_tables;
    for (const auto& entry : fs::directory_iterator(source_dir() / "schema")) {
        if (entry.path().extension() != ".sql") continue;
        static const std::regex table(R"(CREATE TABLE IF NOT EXISTS `?(\w+))");
        const std::string text = read_file(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), table), end; it != end; ++it)
            expected_tables += (*it)[1].str() + "\n";
    }
    {
        std::istringstream lines(expected_tables);
        std::vector<std::string> names;
        for (std::string name; std::getline(lines, name);) names.push_back(name);
        std::sort(names.begin(), names.end());
        expected_tables.clear();
        for (const auto& name : names) expected_tables += (expected_tables.empty() ? "" : " ") + name;
    }
    ASSERT_FALSE(expected_tables.empty());

    struct Case {
        std::string name;
        std::map<std::string, std::string> expected;
        std::string message;
    };
    const std::string later = "/opt/control.setvesk/deploy/bin/vesk-make-database";
    const std::vector<Case> cases = {
        {"without-ini",
         {{"install", "0"},
          {"missing", "none"},
          {"mysql_ini", "none"},
          {"tables", "none"},
          {"later", "0"},
          {"tables_later", expected_tables}},
         "vesk-make-database: MariaDB refused root's sign-in (ERROR 1045 (28000): Access denied for user "
         "'root'@'localhost' (using password: NO)); once root signs in (its login in the [client] section of "
         "/root/.my.cnf), make the database with " +
             later},
        {"with-ini",
         {{"install", "0"}, {"missing", "none"}, {"mysql_ini", "kept"}, {"tables", expected_tables}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = build_dir() / "test-artifacts/root-password" / c.name;
        fs::remove_all(out);
        fs::create_directories(out);
        const auto ran = run_args({(source_dir() / "tools/sandbox").string(),
                                   (source_dir() / "tests/deploy/fresh_install/root_password.sh").string(),
                                   out.string(), build_dir().string(), c.name},
                                  240);
        ASSERT_FALSE(ran.timed_out) << ran.out << ran.err;
        const auto values = told(ran.out);
        const std::string logs = "\n--- install.log (end)\n" + tail(out / "install.log") + "--- later.log\n" +
                                 tail(out / "later.log") + "--- output\n" + ran.out + ran.err;
        EXPECT_EQ(values.count("before") ? values.at("before") : "", "nothing") << logs;
        EXPECT_EQ(values.count("mariadb") ? values.at("mariadb") : "", "started") << logs;
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(values.count(name) ? values.at(name) : "(not told)", value) << name << logs;
        // The database step's only line is what to run later, and none with
        // a login that works.
        std::vector<std::string> said;
        std::istringstream lines(fs::exists(out / "install.log") ? read_file(out / "install.log") : "");
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("vesk-make-database:", 0) == 0 || line.find("ERROR") != std::string::npos)
                said.push_back(line);
        EXPECT_EQ(said, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
            << logs;
    }
}

}  // namespace
