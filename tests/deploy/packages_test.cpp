// The Debian packages each setting-up asks for, on a machine that has none
// of them (in a tools/sandbox, whose apt-get records its calls): README.md's
// "Setting up a node" gives a node what it runs and builds with, not the
// tests' tools; tools/install-deps, which ./run test and .ci/run call on a
// fresh Debian, still asks for all of those as well.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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
using vesk::testing::source_dir;

// The packages of the "apt-get ... install ..." lines between the markers
// "== NAME" and the next marker of the script's output.
std::set<std::string> installed(const std::string& out, const std::string& name) {
    std::set<std::string> packages;
    std::istringstream lines(out);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("== ", 0) == 0) {
            inside = line == "== " + name;
            continue;
        }
        if (!inside || line.rfind("apt-get ", 0) != 0) continue;
        std::istringstream words(line);
        bool after_install = false;
        for (std::string word; words >> word;) {
            if (word == "install") after_install = true;
            else if (after_install && word[0] != '-') packages.insert(word);
        }
    }
    return packages;
}

// Each step-1 line of README.md as written, but the build's (cmake ...).
std::string node_steps() {
    std::string script;
    const auto steps = vesk::testing::setup_steps();
    const auto first = steps.find(1);
    if (first == steps.end()) return script;
    for (const auto& line : first->second)
        if (line.rfind("cmake ", 0) != 0) script += line + "\n";
    return script;
}

TEST(Packages, ANodeGetsWhatItRunsAndTheTestsGetTheirToolsBesides) {
    const std::string steps = node_steps();
    ASSERT_NE(steps, "") << "README.md's \"Setting up a node\" has no step 1";
    const fs::path out = build_dir() / "test-artifacts/packages";
    fs::remove_all(out);
    fs::create_directories(out);
    vesk::testing::write_file(out / "node-steps.sh", steps);
    // No package counts as installed; apt-get is the sandbox's recording stub.
    const std::string script = R"(
        set -u
        mkdir -p /tmp/no-packages
        printf '#!/bin/sh\nexit 1\n' >/tmp/no-packages/dpkg-query
        chmod 755 /tmp/no-packages/dpkg-query
        export PATH=/tmp/no-packages:$PATH
        cd "$0" || exit 1
        : >"$VESK_SANDBOX/stubs.log"
        bash -e "$1" >/dev/null 2>&1 || echo "node steps failed"
        echo "== node"; cat "$VESK_SANDBOX/stubs.log"
        : >"$VESK_SANDBOX/stubs.log"
        tools/install-deps >/dev/null 2>&1 || echo "install-deps failed"
        echo "== tests"; cat "$VESK_SANDBOX/stubs.log"
    )";
    const auto ran = run_args({(source_dir() / "tools/sandbox").string(), "bash", "-c", script,
                               source_dir().string(), (out / "node-steps.sh").string()},
                              120);
    ASSERT_FALSE(ran.timed_out) << ran.out << ran.err;
    EXPECT_EQ(ran.out.find("failed"), std::string::npos) << ran.out << ran.err;
    const auto node = installed(ran.out, "node");
    const auto tests = installed(ran.out, "tests");
    ASSERT_FALSE(node.empty()) << ran.out << ran.err;

    // The test and benchmark tools, which a node never runs (openssh-server
    // would start at every boot).
    const std::vector<std::string> test_tools = {
        "libgtest-dev", "libgmock-dev",  "libbenchmark-dev", "openssh-server", "chromium",
        "libnss3-tools", "wrk",          "kcat",             "python3-celery", "python3-redis",
        "python3-yaml",  "socat",        "shellcheck",       "jq",             "wireguard-go",
        "sqlite3",       "libcharon-extra-plugins"};
    for (const auto& tool : test_tools) {
        EXPECT_EQ(node.count(tool), 0u) << tool << " is installed on a node";
        EXPECT_EQ(tests.count(tool), 1u) << tool << " is not installed for the tests";
    }
    // What the node runs and builds with, the tests get too.
    for (const auto& package : node) EXPECT_EQ(tests.count(package), 1u) << package;
    for (const char* package : {"cmake", "g++", "redis-server", "mariadb-server", "nginx", "squid-openssl",
                                "kea-dhcp4-server", "rsync", "openssh-client", "rsyslog"})
        EXPECT_EQ(node.count(package), 1u) << package << " is not installed on a node";
}

}  // namespace
