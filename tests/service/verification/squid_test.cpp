// squid itself, in the foreground in the sandbox, with a small configuration
// that starts the installed launcher as an external ACL helper (%SRC, with
// concurrency): a client is let through only while its address is in
// s_logged_in_devices.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helper_process.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::testing::redis;
using vesk::testing::sh;

constexpr const char* kFolder = "/tmp/squid-login";
constexpr const char* kLauncher = "/opt/control.setvesk/bin/vesk-captive-acl";

// SetUp() returns as soon as squid is forked, so a test must wait for the port to answer before it
// judges any status.
class SquidLoginTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        fs::remove_all(kFolder);
        fs::create_directories(kFolder);
        // The folder is handed to the proxy user so that squid can write its log and pid file
        // there when running as that user.
        sh(std::string("chown proxy:proxy ") + kFolder);
        const std::string folder(kFolder);
        // The helper's "OK" means the ACL matches, so a client outside the set is denied; "ERR"
        // falls through to "allow all". Both ttl values are 0 so that squid does not reuse an
        // earlier verdict after the set changes, and "cache deny all" keeps pages from being
        // stored.
        vesk::testing::write_file(folder + "/squid.conf",
                                  "http_port 127.0.0.1:3199\n"
                                  "external_acl_type vesk_login ttl=0 negative_ttl=0 children-max=2 "
                                  "children-startup=1 concurrency=20 %SRC " +
                                      std::string(kLauncher) +
                                      "\n"
                                      "acl vesk_not_logged_in external vesk_login\n"
                                      "http_access deny vesk_not_logged_in\n"
                                      "http_access allow all\n"
                                      "cache deny all\n"
                                      "pid_filename " +
                                      folder + "/squid.pid\ncache_log " + folder +
                                      "/cache.log\naccess_log none\ncoredump_dir " + folder +
                                      "\nshutdown_lifetime 0 seconds\n");
        // The child leads a process group of its own, which the helpers squid starts join. With -N
        // squid stays in the foreground, so squid_ remains its process id.
        squid_ = ::fork();
        if (squid_ == 0) {
            ::setpgid(0, 0);
            ::execlp("squid", "squid", "-N", "-f", (folder + "/squid.conf").c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void TearDown() override {
        // The negative id kills the whole group, helpers included. The guard matters: after a
        // failed fork squid_ is -1, and negating it would aim the signal at process 1.
        if (squid_ > 0) {
            ::kill(-squid_, SIGKILL);
            ::waitpid(squid_, nullptr, 0);
        }
    }

    // The HTTP status the client at `source` gets through the proxy.
    std::string status_from(const std::string& source) {
        // --interface sets the source address, so one machine can play several loopback clients.
        // The page body is discarded, leaving just the status code as output.
        return sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface " + source +
                  " --proxy http://127.0.0.1:3199 " + cloud_.url() + "/page")
            .output;
    }

    vesk::testing::FakeCloud cloud_;
    pid_t squid_ = -1;
};

TEST_F(SquidLoginTest, OnlyLoggedInClientsPass) {
    cloud_.on("GET", "/page", vesk::testing::CannedReply{200, "{}"});
    // Without -f, curl exits with 0 on any HTTP response, even an error page, so this tests only
    // that squid answers. On a timeout its log becomes the failure message.
    ASSERT_TRUE(verification_test::wait_until([] {
        return vesk::testing::sh("curl -s -o /dev/null --max-time 1 http://127.0.0.1:3199/").status == 0;
    })) << vesk::testing::read_file(std::string(kFolder) + "/cache.log");
    redis({"SADD", "s_logged_in_devices", "127.0.0.1"}, vesk::testing::kRedisPort, 11);
    EXPECT_EQ(status_from("127.0.0.1"), "200");
    EXPECT_EQ(status_from("127.0.0.2"), "403");
    // Swapping the two addresses while squid runs must reverse both results, which shows that the
    // set is consulted again for later requests.
    redis({"SREM", "s_logged_in_devices", "127.0.0.1"}, vesk::testing::kRedisPort, 11);
    redis({"SADD", "s_logged_in_devices", "127.0.0.2"}, vesk::testing::kRedisPort, 11);
    EXPECT_EQ(status_from("127.0.0.1"), "403");
    EXPECT_EQ(status_from("127.0.0.2"), "200");
}

}  // namespace
