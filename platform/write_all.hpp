#pragma once
// Writes a whole buffer to a descriptor, going on after short writes and
// interrupted calls.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform {

// True once every byte is written; false on the first failed write, with
// errno telling why (the caller names what it was writing).
inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace platform
