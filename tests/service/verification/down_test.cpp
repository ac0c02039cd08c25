// The captive-portal login check with no Redis to reach (this test runs in a
// network namespace of its own, where nothing listens on port 6379): the
// channel is set up, then the helper ends with status 1 before reading.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

TEST(VerificationWithoutRedis, ExitsWithStatusOneBeforeReadingALine) {
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-captive-acl").string();
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared socket" : "two pipes");
        const auto result = vesk::testing::sh(
            shared ? "/usr/bin/python3 -c 'import socket,subprocess,sys; a,b=socket.socketpair(); "
                     "p=subprocess.run([sys.argv[1]], stdin=b, stdout=b, stderr=subprocess.PIPE); "
                     "a.setblocking(False); sys.stderr.write(p.stderr.decode()); sys.exit(p.returncode)' " +
                         program + " 2>&1"
                   : "echo '1 10.0.0.1' | " + program + " 2>&1");
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("Unable to connect to Redis server: "), std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("1 OK"), std::string::npos);
        EXPECT_EQ(
            result.output.find("Helper failed to detect squid socket, using stdio.") != std::string::npos,
            !shared);
    }
}
