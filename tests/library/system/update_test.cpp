// The software update with a recording `apt-get` (the sandbox's stub behind a
// shim that keeps every argument exactly) and a scripted `dpkg`: the version
// decides between the pinned and the plain install, the install's output
// replaces the update log, and the update marker keeps a second run out only
// while a live run holds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/system/system.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using library::system::system::json;
using library::system::system::System;
using vesk::testing::eventually;
using vesk::testing::ShimCall;
using vesk::testing::read_file;
using vesk::testing::write_file;
using Args = std::vector<std::string>;

constexpr const char* kMarker = "/tmp/UPDATING_VESK";
constexpr const char* kUpdateLog = "/var/log/VESK/update.log";
constexpr const char* kEditionFile = "/opt/korvane.edge.setvesk/VERSION";
constexpr const char* kStarted = "/tmp/update-test-install-started";
constexpr const char* kRelease = "/tmp/update-test-install-release";

const Args kRefresh = {"update", "-y"};
Args install_args(const std::string& what) {
    return {"-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confnew",
            "install", what};
}
Args download_args(const std::string& what) {
    Args args = install_args(what);
    args.insert(args.begin(), "-d");
    return args;
}
// The apt-get calls of a run that got past the list refresh: the download,
// then the install.
std::vector<Args> fetched_and_installed(const std::string& what) {
    return {kRefresh, download_args(what), install_args(what)};
}

class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::testing::sandbox_dir();
        shim_.on_path({"apt-get", "dpkg"});
        fs::remove(kMarker);
        fs::remove(kStarted);
        fs::remove(kRelease);
        fs::remove_all(fs::path(kEditionFile).parent_path());
    }
    void TearDown() override {
        write_file(kRelease, "");
        fs::remove_all(fs::path(kEditionFile).parent_path());
    }

    std::vector<Args> apt_calls() const {
        std::vector<Args> calls;
        for (const auto& call : shim_.calls("apt-get")) calls.push_back(call.args);
        return calls;
    }
    // The install waits until the test lets it go.
    void hold_install() {
        shim_.run_instead("apt-get", "-y *install*",
                          std::string("touch ") + kStarted + "; while [ ! -e " + kRelease +
                              " ]; do sleep 0.05; done; echo held install done");
    }

    vesk::testing::Shim shim_;
};

TEST_F(Update, TheVersionDecidesBetweenThePinnedAndThePlainInstall) {
    struct Case {
        const char* what;
        json version;
        json kernel;
        std::optional<std::string> dpkg;     // dpkg's output; nothing: dpkg knows no such package
        std::optional<std::string> edition;  // the edition file's text
        int refresh_rc;
        int install_rc;
        std::vector<Args> apt;
        bool result;
        bool dpkg_asked;
    };
    const std::vector<Case> cases = {
        {"no version", nullptr, false, "Version: 2.4.1-3", {}, 0, 0,
         fetched_and_installed("vesk-control"), true, false},
        {"the installed version", "2.4.1-3", false, "Version: 2.4.1-3", {}, 0, 0,
         fetched_and_installed("vesk-control"), true, true},
        {"a newer version", "2.4.2-1", false, "Version: 2.4.1-3", {}, 0, 0,
         fetched_and_installed("vesk-control=2.4.2-1"), true, true},
        {"the edition file's version", "2.4.1", false, {}, "edge-2.4.1\n", 0, 0,
         fetched_and_installed("vesk-control"), true, true},
        {"another than the edition file's", "2.4.2", false, {}, "edge-2.4.1\n", 0, 0,
         fetched_and_installed("vesk-control=2.4.2"), true, true},
        {"no version readable", "1.0", false, {}, {}, 0, 0,
         fetched_and_installed("vesk-control=1.0"), true, true},
        {"a version as a number", 2.5, false, "Version: 2.4.1-3", {}, 0, 0,
         fetched_and_installed("vesk-control"), true, false},
        {"kernel true", "2.4.2-1", true, "Version: 2.4.1-3", {}, 0, 0,
         fetched_and_installed("vesk-control=2.4.2-1"), true, true},
        {"the list refresh fails (plain)", nullptr, false, "Version: 2.4.1-3", {}, 100, 0, {kRefresh}, false,
         false},
        {"the list refresh fails (pinned)", "2.4.2-1", false, "Version: 2.4.1-3", {}, 100, 0, {kRefresh},
         false, true},
        {"the install fails", "9.9", false, "Version: 2.4.1-3", {}, 0, 100,
         fetched_and_installed("vesk-control=9.9"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shim_.clear_rules();
        shim_.clear_calls();
        fs::remove_all(fs::path(kEditionFile).parent_path());
        write_file(kUpdateLog, "the run before\n");
        if (c.dpkg)
            shim_.answer("dpkg", "-s vesk-control", 0, *c.dpkg + "\n");
        else
            shim_.answer("dpkg", "*", 1, "", "dpkg-query: package 'vesk-control' is not installed\n");
        if (c.edition) {
            fs::create_directories(fs::path(kEditionFile).parent_path());
            write_file(kEditionFile, *c.edition);
        }
        shim_.answer("apt-get", "update -y", c.refresh_rc, "Reading package lists...\n");
        shim_.answer("apt-get", "-d *install*", 0, "Download complete and in download only mode\n");
        shim_.answer("apt-get", "*install*", c.install_rc, "Setting up vesk-control\n",
                     c.install_rc ? "E: Version '9.9' for 'vesk-control' was not found\n" : "");

        System system;
        EXPECT_EQ(system.update(c.version, c.kernel), c.result);
        EXPECT_EQ(apt_calls(), c.apt);
        // dpkg first finishes what an earlier run may have left half-done.
        const auto dpkg = shim_.calls("dpkg");
        ASSERT_FALSE(dpkg.empty());
        EXPECT_EQ(dpkg[0].args, (Args{"--configure", "-a"}));
        EXPECT_EQ(dpkg.size(), c.dpkg_asked ? 2u : 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
        const std::string log = read_file(kUpdateLog);
        if (c.apt.size() == 3) {
            // What the install wrote, in place of the run before's.
            EXPECT_EQ(log.find("the run before"), std::string::npos) << log;
            EXPECT_NE(log.find("Setting up vesk-control"), std::string::npos) << log;
            EXPECT_NE(log.find("download only"), std::string::npos) << log;
            if (c.install_rc) {
                EXPECT_NE(log.find("E: Version '9.9'"), std::string::npos) << log;
            }
        } else {
            EXPECT_EQ(log, "the run before\n");
        }
    }
}

// Whatever the requested version holds, it reaches apt-get only inside the
// one argument "vesk-control=<version>".
TEST_F(Update, HostileVersionsStayInsideTheOneArgument) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    for (const std::string version : {"1.0; reboot", "-o Foo=1", "1.0\nreboot", "$(touch /tmp/pwned)", "--", ""}) {
        SCOPED_TRACE(version);
        shim_.clear_calls();
        System system;
        EXPECT_TRUE(system.update(version));
        ASSERT_EQ(apt_calls().size(), 3u);
        const std::string what = version.empty() ? "vesk-control=" : "vesk-control=" + version;
        EXPECT_EQ(apt_calls()[1], download_args(what));
        EXPECT_EQ(apt_calls()[2], install_args(what));
        EXPECT_FALSE(fs::exists("/tmp/pwned"));
    }
}

TEST_F(Update, ASecondRunWhileOneRunsGetsSystem001) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    hold_install();
    auto first = std::async(std::launch::async, [] {
        System system;
        return system.update("2.4.2-1");
    });
    ASSERT_TRUE(eventually([] { return fs::exists(kStarted); }));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kMarker)));

    shim_.clear_calls();
    System second;
    try {
        second.update();
        ADD_FAILURE() << "the second run was not refused";
    } catch (const library::helper::errors::ErrorText& error) {
        EXPECT_EQ(json::parse(error.what()), json::parse(R"({"code": "system001", "text": "UPDATE ALREADY IN PROGRESS"})"));
    }
    // The refused run ran nothing and left the running one's marker.
    EXPECT_TRUE(apt_calls().empty());
    EXPECT_TRUE(shim_.calls("dpkg").empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kMarker)));

    write_file(kRelease, "");
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
    EXPECT_NE(read_file(kUpdateLog).find("held install done"), std::string::npos);
    // The next run goes ahead.
    shim_.clear_rules();
    EXPECT_TRUE(second.update());
}

// Ends every process of the session `sid`, as the worker does with a run
// that passed its time limit.
void kill_session(pid_t sid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        // pid (comm) state ppid pgrp session ...
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        pid_t parent = 0, group = 0, session = 0;
        fields >> state >> parent >> group >> session;
        if (session == sid) ::kill(std::stoi(name), SIGKILL);
    }
}

// Whether a run holds the marker's lock now.
bool marker_locked() {
    const int fd = ::open(kMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// A run cut off by the task's time limit during the install (its whole
// session ended) leaves the install running: the marker stays locked, and
// a second run is refused, until the install has ended; then the next run
// takes the marker over.
TEST_F(Update, AMarkerLeftByAKilledRunIsTakenOverOnceTheInstallHasEnded) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    hold_install();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        System system;
        system.update();
        std::_Exit(0);
    }
    ASSERT_TRUE(eventually([] { return fs::exists(kStarted); }));
    kill_session(child);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(kMarker)));
    EXPECT_TRUE(marker_locked()) << "the install still runs";
    System refused;
    EXPECT_THROW(refused.update(), library::helper::errors::ErrorText);

    write_file(kRelease, "");  // the install ends
    ASSERT_TRUE(eventually([] { return !marker_locked(); }));
    shim_.clear_rules();
    shim_.clear_calls();
    System system;
    EXPECT_TRUE(system.update());
    EXPECT_EQ(apt_calls(), fetched_and_installed("vesk-control"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
}

// A cgroup of the test's own below the one this process is in, on the
// unified hierarchy, removed with what is left in it at the end.
class OwnCgroup {
public:
    explicit OwnCgroup(const std::string& name) {
        std::string mount;
        std::istringstream mounts(read_file("/proc/self/mounts"));
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string source, target, type;
            fields >> source >> target >> type;
            if (type == "cgroup2") mount = target;
        }
        std::string own;
        std::istringstream groups(read_file("/proc/self/cgroup"));
        for (std::string line; std::getline(groups, line);)
            if (line.rfind("0::", 0) == 0) own = line.substr(3);
        if (mount.empty()) throw std::runtime_error("no cgroup2 hierarchy");
        path_ = fs::path(mount + own) / (name + "-" + std::to_string(::getpid()));
        fs::create_directory(path_);
    }
    ~OwnCgroup() {
        kill_all();
        ::rmdir(path_.c_str());
    }
    OwnCgroup(const OwnCgroup&) = delete;
    OwnCgroup& operator=(const OwnCgroup&) = delete;

    const fs::path& path() const { return path_; }
    // Moves the calling process in.
    void enter() const { write_file(path_ / "cgroup.procs", "0\n"); }
    std::vector<pid_t> members() const {
        std::vector<pid_t> pids;
        std::istringstream procs(read_file(path_ / "cgroup.procs"));
        for (pid_t pid; procs >> pid;) pids.push_back(pid);
        return pids;
    }
    // What a unit's stop does last: every process in the cgroup is killed,
    // again until none is left.
    bool kill_all() const {
        return eventually([&] {
            const auto pids = members();
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            return pids.empty();
        });
    }

private:
    fs::path path_;
};

// Under systemd, dpkg's set-up and the install run in a transient scope of
// their own: the worker's unit stopping (every process of its cgroup
// killed, as by a restart during the update) leaves the install running to
// its end, still holding the marker. The stand-in systemd-run does what the
// real one does: it moves itself into a cgroup of its own and becomes the
// program.
TEST_F(Update, TheInstallRunsOutsideTheWorkersUnitAndOutlivesItsStop) {
    const fs::path finished = "/tmp/update-test-install-finished";
    fs::remove(finished);
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    shim_.run_instead("apt-get", "-y *install*",
                      std::string("touch ") + kStarted + "; while [ ! -e " + kRelease +
                          " ]; do sleep 0.05; done; touch " + finished.string());
    const OwnCgroup unit("update-test-unit");
    const OwnCgroup scope("update-test-scope");
    shim_.on_path({"systemd-run"});
    shim_.run_instead("systemd-run", "*",
                      "echo $$ > " + (scope.path() / "cgroup.procs").string() +
                          "; while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"");
    const bool had_run_folder = fs::exists("/run/systemd");
    fs::create_directories("/run/systemd");
    const pid_t worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        unit.enter();
        // The run folder of a system that systemd booted, in mounts of this
        // process's own (the test's are shared with it).
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
            std::_Exit(3);
        fs::create_directories("/run/systemd/system");
        System system;
        system.update();
        std::_Exit(0);
    }
    ASSERT_TRUE(eventually([] { return fs::exists(kStarted); }));
    ASSERT_TRUE(unit.kill_all());
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the worker's run ended before its unit stopped";

    EXPECT_TRUE(marker_locked()) << "the install no longer runs";
    EXPECT_FALSE(fs::exists(finished));
    write_file(kRelease, "");
    EXPECT_TRUE(eventually([&] { return fs::exists(finished); })) << "the install was ended with the unit";
    EXPECT_TRUE(eventually([] { return !marker_locked(); }));
    EXPECT_TRUE(eventually([&] { return scope.members().empty(); }));

    const std::vector<ShimCall> scoped = shim_.calls("systemd-run");
    std::vector<Args> lines;
    for (const auto& call : scoped) lines.push_back(call.args);
    const Args prefix = {"--scope", "--quiet", "--collect", "--"};
    Args configure = prefix, install = prefix;
    configure.insert(configure.end(), {"dpkg", "--configure", "-a"});
    install.push_back("apt-get");
    for (const auto& word : install_args("vesk-control")) install.push_back(word);
    // The bounded download stays in the unit: cut off, it changes nothing.
    EXPECT_EQ(lines, (std::vector<Args>{configure, install}));
    fs::remove(finished);
    if (!had_run_folder) fs::remove("/run/systemd");
}

// Only the download is bounded: a download that outlives the time-out fails
// the run before anything is installed.
TEST_F(Update, TheDownloadIsBoundedAndItsTimeOutInstallsNothing) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    shim_.run_instead("apt-get", "-d *", "echo fetching; sleep 30");
    System system;
    system.install_timeout = 1;
    EXPECT_FALSE(system.update());
    EXPECT_EQ(apt_calls(), (std::vector<Args>{kRefresh, download_args("vesk-control")}));
    const std::string log = read_file(kUpdateLog);
    EXPECT_NE(log.find("fetching"), std::string::npos) << log;
    EXPECT_NE(log.find("timed out after 1 s"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
}

// A package whose maintainer script takes longer than the time-out, installed
// by the real dpkg (in a database of the test's own): the install runs to its
// end, so dpkg is never left half-way.
TEST_F(Update, ASlowPackageIsInstalledToItsEndByTheRealDpkg) {
    const fs::path tree = "/tmp/update-test-package";
    const fs::path deb = "/tmp/update-test-package.deb";
    const fs::path done = "/tmp/update-test-postinst-done";
    fs::remove_all(tree);
    fs::remove(done);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "opt/update-test-package");
    write_file(tree / "opt/update-test-package/payload", "payload\n");
    write_file(tree / "DEBIAN/control",
               "Package: vesk-control\nVersion: 9.9\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
               "Description: a stand-in whose set-up is slow\n");
    write_file(tree / "DEBIAN/postinst", "#!/bin/sh\nsleep 3\ntouch " + done.string() + "\n");
    fs::permissions(tree / "DEBIAN/postinst", fs::perms(0755));
    const auto built =
        vesk::testing::sh("dpkg-deb --root-owner-group --build " + tree.string() + " " + deb.string());
    ASSERT_EQ(built.status, 0) << built.output;

    const std::string answer = vesk::testing::run_in_child([&]() -> std::string {
        // dpkg's database of this child's own, so the sandbox's stays as it was.
        vesk::testing::private_tmpfs("/var/lib/dpkg");
        for (const char* folder : {"info", "updates", "triggers"})
            fs::create_directories(fs::path("/var/lib/dpkg") / folder);
        write_file("/var/lib/dpkg/status", "");
        write_file("/var/lib/dpkg/available", "");
        shim_.answer("dpkg", "-s vesk-control", 1, "",
                     "dpkg-query: package 'vesk-control' is not installed\n");
        shim_.answer("apt-get", "-d *", 0, "Download complete and in download only mode\n");
        shim_.run_instead("apt-get", "-y *install*", "exec /usr/bin/dpkg -i " + deb.string());
        System system;
        system.install_timeout = 1;  // shorter than the maintainer script
        const bool updated = system.update("9.9");
        const auto state = vesk::testing::sh("/usr/bin/dpkg-query -W -f='${Status}' vesk-control");
        const auto audit = vesk::testing::sh("/usr/bin/dpkg --audit");
        return std::string(updated ? "updated" : "not updated") + "|" + state.output + "|" + audit.output;
    });
    EXPECT_EQ(answer, "updated|install ok installed|");
    EXPECT_TRUE(fs::exists(done));
    EXPECT_NE(read_file(kUpdateLog).find("Setting up vesk-control (9.9)"), std::string::npos)
        << read_file(kUpdateLog);
    fs::remove_all(tree);
    fs::remove(deb);
    fs::remove(done);
}

// What someone else put at the marker's path is neither followed nor able to
// block updates: a link is removed (its target untouched), a file or a folder
// of another user is removed (nothing reached through a link inside it).
TEST_F(Update, WhatOthersPutAtTheMarkerIsNotFollowedNorObeyed) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    const fs::path victim = "/tmp/update-test-victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [&] {
             write_file(victim, "keep me\n");
             fs::create_symlink(victim, kMarker);
         }},
        {"a link to nothing",
         [&] {
             fs::remove(victim);
             fs::create_symlink(victim, kMarker);
         }},
        {"a file of another user",
         [&] {
             fs::remove(victim);
             write_file(kMarker, "");
             ASSERT_EQ(::chown(kMarker, 65534, 65534), 0);
         }},
        {"an empty folder of another user",
         [&] {
             fs::remove(victim);
             const auto made = vesk::testing::sh(
                 std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir ") + kMarker);
             ASSERT_EQ(made.status, 0) << made.output;
         }},
        {"a folder of another user with a link inside",
         [&] {
             write_file(victim, "keep me\n");
             const auto made = vesk::testing::sh(
                 std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'mkdir -p ") +
                 kMarker + "/inner && ln -s " + victim.string() + " " + kMarker +
                 "/inner/link && ln -s /tmp " + kMarker + "/tmp'");
             ASSERT_EQ(made.status, 0) << made.output;
         }},
        {"a link to a folder",
         [&] {
             fs::remove(victim);
             fs::create_directories("/tmp/update-test-folder");
             fs::create_symlink("/tmp/update-test-folder", kMarker);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kMarker);
        const bool victim_existed = (c.plant(), fs::exists(victim));
        shim_.clear_calls();
        System system;
        EXPECT_TRUE(system.update());
        EXPECT_EQ(apt_calls().size(), 3u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
        if (victim_existed) {
            EXPECT_EQ(read_file(victim), "keep me\n");
        } else {
            EXPECT_FALSE(fs::exists(victim));
        }
    }
    EXPECT_TRUE(fs::is_directory("/tmp/update-test-folder"));
    fs::remove(victim);
    fs::remove("/tmp/update-test-folder");
}

// A folder planted at the marker's name blocks no update however it is
// made: deeper than the descriptors the run may hold (a few more than it has
// open), or
// refilled by its owner without pause while the runs go on.
TEST_F(Update, NoFolderPlantedAtTheMarkerBlocksAnUpdate) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    const auto as_nobody = [](const std::string& command) {
        return vesk::testing::sh("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command +
                                 "' 2>&1");
    };
    const auto update_with_32_descriptors = [] {
        return vesk::testing::run_in_child([] {
            // What the run opens besides those it has, and no more.
            const auto open_now = static_cast<rlim_t>(
                std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
            const rlimit few{open_now + 64, open_now + 64};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("no limit");
            System system;
            return std::string(system.update() ? "updated" : "failed");
        });
    };
    fs::remove_all(kMarker);
    const auto deep = as_nobody("d=" + std::string(kMarker) + "; for i in $(seq 300); do d=$d/d; done; mkdir -p $d");
    ASSERT_EQ(deep.status, 0) << deep.output;
    EXPECT_EQ(update_with_32_descriptors(), "updated") << "a folder 300 deep";
    EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));

    const fs::path refill_pid = "/tmp/update-test-refill.pid";
    write_file("/tmp/update-test-refill.py",
               "import os, sys\n"
               "n = 0\n"
               "while not os.path.exists(sys.argv[2]):\n"
               "    n += 1\n"
               "    try:\n"
               "        os.makedirs(sys.argv[1] + '/d%d/e' % n)\n"
               "    except OSError:\n"
               "        pass\n");
    fs::remove(refill_pid);
    const fs::path stop = "/tmp/update-test-refill-stop";
    fs::remove(stop);
    const auto refill = as_nobody("python3 /tmp/update-test-refill.py " + std::string(kMarker) + " " +
                                  stop.string() + " >/dev/null 2>&1 & echo $! > " + refill_pid.string());
    ASSERT_EQ(refill.status, 0) << refill.output;
    ASSERT_TRUE(eventually([] { return fs::is_directory(fs::symlink_status(kMarker)); }));
    int updated = 0;
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        System system;
        if (system.update()) ++updated;
        // The folder's owner makes it again for the next run.
        as_nobody("mkdir " + std::string(kMarker));
    }
    write_file(stop, "");
    EXPECT_EQ(updated, kRuns) << "with a refill loop";
    ASSERT_TRUE(eventually([&] {
        const std::string pid = read_file(refill_pid);
        return !fs::exists("/proc/" + pid.substr(0, pid.find('\n')));
    }));
    fs::remove_all(kMarker);
    fs::remove(stop);
    fs::remove(refill_pid);
}

// The update log is a record of the run: a folder planted at its name gives
// way, and a log that cannot be written at all leaves the install's answer
// as it was.
TEST_F(Update, TheUpdateLogNeverTurnsTheInstallsAnswer) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    fs::remove_all(kUpdateLog);
    const auto planted = vesk::testing::sh(std::string("setpriv --reuid=proxy --regid=proxy --clear-groups mkdir -p ") +
                                           kUpdateLog + "/inner");
    ASSERT_EQ(planted.status, 0) << planted.output;
    {
        System system;
        EXPECT_TRUE(system.update("2.4.2-1"));
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kUpdateLog)));

    // A folder that takes no new file: the install still succeeded.
    fs::remove_all(kUpdateLog);
    EXPECT_EQ(vesk::testing::run_in_child([] {
                  // The test's own log folder, read-only in this child's mounts only.
                  if (::unshare(CLONE_NEWNS) != 0 ||
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount(nullptr, "/var/log/VESK", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                      return std::string("no read-only folder: ") + std::strerror(errno);
                  System system;
                  return std::string(system.update("2.4.2-1") ? "updated" : "failed");
              }),
              "updated");
}

// The update log is not written through a link put in its place.
TEST_F(Update, TheUpdateLogIsNotWrittenThroughALink) {
    shim_.answer("dpkg", "-s vesk-control", 0, "Version: 2.4.1-3\n");
    const fs::path victim = "/tmp/update-test-log-victim";
    write_file(victim, "keep me\n");
    fs::remove(kUpdateLog);
    fs::create_symlink(victim, kUpdateLog);
    System system;
    EXPECT_TRUE(system.update("2.4.2-1"));
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(kUpdateLog));
    fs::remove(victim);
}

}  // namespace
