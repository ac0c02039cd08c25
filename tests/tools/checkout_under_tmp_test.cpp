// A checkout and build folder under /tmp stay usable for the programs a test
// starts after it gave itself a private /tmp, and a worker that cannot start
// fails the test at once with its exit status.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace fs = std::filesystem;
using vesk::testing::run_in_child;

namespace {

// In a child: the real checkout and build folder shown under /tmp, as they
// are for a clone made there, and the test's environment pointing at them.
void checkout_under_tmp() {
    vesk::testing::enter_private_mounts();
    const fs::path root = "/tmp/vesk-clone-" + std::to_string(::getpid());
    const auto source = root / "checkout";
    const auto build = root / "checkout-build";
    fs::create_directories(source);
    fs::create_directories(build);
    vesk::testing::bind_privately_over(vesk::testing::source_dir(), source);
    vesk::testing::bind_privately_over(vesk::testing::build_dir(), build);
    ::setenv("VESK_SOURCE_DIR", source.c_str(), 1);
    ::setenv("VESK_BUILD_DIR", build.c_str(), 1);
    fs::current_path(build / "tests");
}

TEST(CheckoutUnderTmp, TheWorkerFixtureFindsItsProgramInsideAPrivateTmp) {
    const auto answer = run_in_child([] {
        checkout_under_tmp();
        vesk::testing::private_tmp({"/tmp/vesk-servers"});
        if (!fs::exists(fs::current_path())) return std::string("working folder gone");
        vesk::testing::WorkerProcess worker;
        return std::string(worker.stop() == 0 ? "stopped" : "bad stop");
    });
    EXPECT_EQ(answer, "stopped");
}

TEST(CheckoutUnderTmp, AWorkerThatCannotStartFailsAtOnceWithItsStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool hide_program;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no such program", {}, true, "no worker program at "},
        {"exits at start", {"--no-such-option"}, false, "the worker exited with status "},
    };
    for (const auto& c : cases) {
        const auto answer = run_in_child([&c] {
            if (c.hide_program) {
                vesk::testing::enter_private_mounts();
                vesk::testing::private_tmpfs(vesk::testing::build_dir() / "bin");
            }
            vesk::testing::WorkerProcess worker(c.extra);
            return std::string("started");
        });
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
    }
}

}  // namespace
