// Address membership and mapping.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"

namespace library::helper::helper {
namespace {

namespace addr = platform::ipaddr;

// Finds the IPv4 source address the kernel would use for outgoing traffic, tests whether an
// address or network lies inside a network, and carries an address over to the same position in
// another network. A small guard owns the descriptor of the source-address query and closes it on
// every exit, including the throws after it was opened. The membership tests let parsing errors
// through, while the mapping turns them into an empty result.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {
        // Throwing from the constructor means the destructor does not run, so close() is never
        // called on a negative descriptor.
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    ~Socket() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the kernel has given
    // that number to another file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> Helper::get_app_usable_ip() {
    // Connecting a datagram socket sends nothing: the kernel only picks the
    // route and the source address it would use towards the internet.
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        throw std::system_error(errno, std::generic_category(), "connect");
    sockaddr_in local{};
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, so it must be set before the call.
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    // A loopback source address cannot be reached from other hosts, so it counts as having no
    // usable address.
    if (std::string(text) == "127.0.0.1") return std::nullopt;
    return std::string(text);
}

bool Helper::ip_belongs_to_network(const std::optional<std::string>& ip,
                                   const std::optional<std::string>& network) {
    // A missing or empty argument simply means "not a member", so optional values can be passed in
    // without a check first.
    if (!ip || ip->empty()) return false;
    if (!network || network->empty()) return false;
    const auto address = addr::parse_address(*ip);
    return addr::parse_network(*network, false).contains(address);
}

bool Helper::is_subnetwork(const std::string& subnet, const std::string& network) {
    const auto inner = addr::parse_network(subnet, false);
    return addr::parse_network(network, false).contains(inner);
}

std::optional<std::string> Helper::map_ip(const std::string& ip, const std::string& mapping_network,
                                          const std::string& ip_network) {
    try {
        const auto target = addr::parse_network(mapping_network, false);
        const auto source = addr::parse_network(ip_network, false);
        const auto address = addr::parse_address(ip);
        if (source.contains(address)) {
            const addr::uint128 position = address.value - source.first.value;
            // The mapping network may be the smaller one: position 20 does not fit a /28, whose
            // last position is 15, and gives nothing instead of an address outside it.
            if (position > target.size_minus_one()) return std::nullopt;
            return addr::to_string(addr::Address{target.first.version, target.first.value + position});
        }
        // An address already in the mapping network is returned unmapped. The source network is
        // tested first, so where the two overlap the translation wins.
        if (target.contains(address)) return addr::to_string(address);
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace library::helper::helper
