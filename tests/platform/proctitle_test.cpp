// The process title as process listings show it, read back from /proc.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/proctitle.hpp"

namespace {

std::string read(const char* path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ProcessTitle, ListingsShowTheTitleAndItsShortName) {
    const std::string before = read("/proc/self/cmdline");
    ASSERT_GT(before.size(), 20u);
    ASSERT_TRUE(platform::proctitle::set_title("ForkPoolWorker-3"));
    EXPECT_EQ(platform::proctitle::current_title(), "ForkPoolWorker-3");
    EXPECT_EQ(read("/proc/self/comm"), "ForkPoolWorker-\n");  // 15 bytes at most

    // A title longer than the room the program started with is cut to it.
    const std::string longer(before.size() + 50, 'x');
    ASSERT_TRUE(platform::proctitle::set_title(longer));
    EXPECT_EQ(platform::proctitle::current_title(), longer.substr(0, before.size() - 1));

    ASSERT_TRUE(platform::proctitle::set_title("short"));
    EXPECT_EQ(platform::proctitle::current_title(), "short");
}

}  // namespace
