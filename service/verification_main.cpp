// The captive-portal login check as the program squid starts: it writes
// nothing to standard output itself and serves squid until the end of its
// input. An unreachable Redis ends it with status 1 from inside the helper.

#include <cstdio>
#include <exception>

#include "service/verification.hpp"

int main() {
    try {
        platform::redis::use_login_file(service::verification::kRedisUser,
                                        service::verification::kRedisPasswordFile);
        service::verification::run_helper();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
