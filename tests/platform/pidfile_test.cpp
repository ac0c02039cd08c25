// vesk-pidfile, the program the service units run after their start, against
// what another account planted at the pid file's name in /tmp first.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace fs = std::filesystem;
namespace vt = vesk::testing;

namespace {

const fs::path kPidFile = "/tmp/pidfile-test.pid";
const fs::path kVictim = "/etc/vesk-pidfile-test-victim";

// Runs `plant` in a child as nobody; true when it did all of it.
bool as_nobody(const std::function<bool()>& plant) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(plant() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

struct Outcome {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string err;
};

// The program with MAINPID=4242, its descriptors bound to `descriptors`
// (0: as this process's).
Outcome pidfile(rlim_t descriptors) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {};
    const std::string program = (vt::build_dir() / "bin" / "vesk-pidfile").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit few{descriptors, descriptors};
        if (descriptors > 0 && ::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(126);
        ::dup2(err[1], STDERR_FILENO);
        ::setenv("MAINPID", "4242", 1);
        ::execl(program.c_str(), program.c_str(), kPidFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    Outcome run;
    char buffer[512];
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<std::size_t>(got));
    ::close(err[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// Folders `depth` deep from the pid file's name down.
bool deep_folder(int depth) {
    if (::mkdir(kPidFile.c_str(), 0755) != 0 || ::chdir(kPidFile.c_str()) != 0) return false;
    for (int level = 1; level < depth; ++level)
        if (::mkdir("d", 0755) != 0 || ::chdir("d") != 0) return false;
    return true;
}

TEST(Pidfile, WhateverNobodyPlantedTheNameTakesRootsFile) {
    vt::sandbox_dir();  // writes below /tmp and /etc, plants as nobody
    vt::private_tmp({});
    struct Case {
        const char* what;
        std::function<bool()> plant;  // run as nobody
        rlim_t descriptors;           // 0: no bound of its own
    };
    const std::vector<Case> cases = {
        {"a folder with a file in it",
         [] {
             fs::create_directories(kPidFile / "inner");
             vt::write_file(kPidFile / "inner" / "file", "mine\n");
             return true;
         },
         0},
        {"a folder 100 deep, the program bound to 32 descriptors", [] { return deep_folder(100); }, 32},
        {"a link to a file of root's", [] { return ::symlink(kVictim.c_str(), kPidFile.c_str()) == 0; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vt::sh("rm -rf " + kPidFile.string());
        vt::write_file(kVictim, "precious\n");
        ASSERT_TRUE(as_nobody(c.plant));
        const Outcome run = pidfile(c.descriptors);
        EXPECT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(::lstat(kPidFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(vt::read_file(kPidFile), "4242\n");
        EXPECT_EQ(vt::read_file(kVictim), "precious\n");
    }
    vt::sh("rm -rf " + kPidFile.string());
    fs::remove(kVictim);
}

}  // namespace
