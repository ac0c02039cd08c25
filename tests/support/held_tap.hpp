#pragma once
// A tap link held open by the test: its carrier stays up while the object
// lives, and the kernel removes the link (with the addresses and routes on
// it) when the descriptor is closed.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace vesk::testing {

class HeldTap {
public:
    HeldTap() = default;
    explicit HeldTap(const std::string& name) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &request) != 0) close();
    }
    HeldTap(HeldTap&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldTap& operator=(HeldTap&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    HeldTap(const HeldTap&) = delete;
    HeldTap& operator=(const HeldTap&) = delete;
    ~HeldTap() { close(); }

    // True while the tap exists.
    bool held() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

}  // namespace vesk::testing
