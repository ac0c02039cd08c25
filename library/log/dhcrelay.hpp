#pragma once
// The DHCP relay event parser: reads the relay's log lines from the local
// datagram socket /tmp/dhcrelay_sock and, for every line whose last token
// reports a DHCP reply ("...BOOTREPLY...|IP|...|MAC"), writes the notice
// "device add MAC IP" to the node's device-signal socket /var/run/vesk_sock,
// one stream connection per notice, closed to end it.

#include <optional>
#include <string>
#include <string_view>

#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"

namespace library::log::dhcrelay {

class DhcrelayLogger {
public:
    static constexpr std::string_view log_tag = helper::settings::Paths::Logs::Tags::dhcrelay_log;
    static constexpr std::string_view relay_socket = "/tmp/dhcrelay_sock";
    static constexpr std::string_view signal_socket = "/var/run/vesk_sock";
    static constexpr std::size_t receive_limit = 4096;
    static constexpr std::string_view start_line = "starting infinite dhcrelay logging process";

    DhcrelayLogger();

    // Listens without end. A failure of a cycle (a line that is not UTF-8,
    // a blank line, a reply token of fewer than three fields, a socket
    // error) is logged and the listener starts over with a fresh socket;
    // SIGINT starts it over too, without a line.
    [[noreturn]] void run();
    // The notice of one line (its bytes, newline included or not), or
    // nothing when the line's last token does not hold "BOOTREPLY". Throws
    // std::invalid_argument for a line that is not UTF-8, has no token, or
    // whose reply token has fewer than three "|" fields.
    std::optional<std::string> parse_message(std::string_view line);
    // Writes the notice on one connection to the device-signal socket; a
    // failure is logged and the notice dropped.
    void send_vesk_signal(const std::string& message);

    // One cycle of the listener: set-up, then datagrams until a failure,
    // which reaches the caller (SIGINT as Interrupted).
    void listen_cycle();

    struct Interrupted {};

    helper::logger::Log log;
    std::string log_definer = "DhcrelayLogger.{}";

private:
    std::string definer(std::string_view method) const;
    // Whether the cycle in progress (or the last one) received a datagram:
    // only cycles that fail before any is received count as a lasting fault.
    bool cycle_received_ = false;
    // Handles the lines of one datagram in order.
    void handle_datagram(std::string_view datagram);
};

}  // namespace library::log::dhcrelay
