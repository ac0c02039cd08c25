#pragma once
// A signature mirror for the update tests: an sshd of the test's own on
// 127.0.0.1:889 with a fresh host key recorded in the known-hosts file and
// the node's fresh key in /etc/ssh/sig-db-rsync-key as its only authorized
// key. `stop` ends sshd and puts the known-hosts file back as it was.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"

namespace vesk::testing {

class MirrorSshd {
public:
    static constexpr const char* identity = "/etc/ssh/sig-db-rsync-key";
    static constexpr const char* known_hosts = "/etc/ssh/ssh_known_hosts";

    // Makes the keys in `dir` (an existing folder) and starts sshd with
    // `extra_config` (whole lines) added to its settings.
    void start(const std::filesystem::path& dir, const std::string& extra_config = "") {
        namespace fs = std::filesystem;
        dir_ = dir;
        ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()).status, 0);
        std::error_code ignored;
        fs::remove(identity, ignored);
        fs::remove(std::string(identity) + ".pub", ignored);
        ASSERT_EQ(sh(std::string("ssh-keygen -q -t ed25519 -N '' -f ") + identity).status, 0);
        write_file(dir_ / "authorized_keys", read_file(std::string(identity) + ".pub"));
        ::chmod((dir_ / "authorized_keys").c_str(), 0644);
        known_hosts_before_ = fs::exists(known_hosts) ? std::optional(read_file(known_hosts)) : std::nullopt;
        trust(read_file(dir_ / "host_key.pub"));
        write_file(dir_ / "sshd_config",
                   "Port 889\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                       "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                       "\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "PidFile none\n" +
                       extra_config);
        fs::create_directories("/run/sshd");
        ::chmod("/run/sshd", 0755);
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string config = (dir_ / "sshd_config").string();
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(),
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ASSERT_TRUE(eventually([] { return port_open(889); })) << "sshd did not start";
    }

    void stop() {
        namespace fs = std::filesystem;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ignored;
        fs::remove(identity, ignored);
        fs::remove(std::string(identity) + ".pub", ignored);
        if (known_hosts_before_) {
            write_file(known_hosts, *known_hosts_before_);
        } else {
            fs::remove(known_hosts, ignored);
        }
        known_hosts_before_.reset();
    }

    // Records `public_key` ("type key comment") as the mirror's host key.
    static void trust(const std::string& public_key) {
        write_file(known_hosts, "[127.0.0.1]:889 " + public_key);
    }

    // Makes another key pair in the folder and gives its public key.
    std::string other_key() const {
        EXPECT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "other_key").string()).status, 0);
        return read_file(dir_ / "other_key.pub");
    }

    static bool port_open(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return open;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<std::string> known_hosts_before_;
};

}  // namespace vesk::testing
