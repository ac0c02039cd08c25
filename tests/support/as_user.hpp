#pragma once
// A process of a service account (no other groups) running a piece of a
// test until the test stops it: the side that would really hold a file or
// a lock of that account's.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vesk::testing {

inline uid_t uid_of(const char* user) {
    const passwd* entry = ::getpwnam(user);
    if (entry == nullptr) throw std::runtime_error(std::string("no user ") + user);
    return entry->pw_uid;
}

// Makes the calling process `user`; false when it cannot.
inline bool become(const char* user) {
    const passwd* entry = ::getpwnam(user);
    return entry != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 &&
           ::setuid(entry->pw_uid) == 0;
}

class AsUser {
public:
    AsUser(const char* user, const std::function<void()>& body) {
        uid_of(user);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (!become(user)) ::_exit(3);
            body();
            ::_exit(0);
        }
    }
    ~AsUser() { stop(); }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vesk::testing
