/*
 * Turns log lines that arrive on a local datagram socket into notices written to a second, stream
 * socket. run repeats listen_cycle, which binds a fresh socket and passes each datagram to
 * handle_datagram; there parse_message makes a notice from a matching line and send_vesk_signal
 * delivers it. Failures in listening or parsing travel up as exceptions to run, which logs them
 * and begins the next cycle, while a failed delivery ends inside send_vesk_signal and the listener
 * goes on.
 */
#include "library/log/dhcrelay.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/utf8.hpp"

namespace library::log::dhcrelay {
namespace {

// After a second cycle in a row that failed before any datagram came (a
// bind that is always refused), the listener waits this long before the
// next, so a lasting fault does not flood the log.
constexpr auto repeat_pause = std::chrono::seconds(1);

volatile sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) {
    interrupted = 1;
}

// SIGINT interrupts a wait instead of ending the process.
void watch_interrupts() {
    struct sigaction action {};
    // sa_flags stays zero, so SA_RESTART is off and a blocked recv returns EINTR; with it set, the
    // wait would resume and the flag would go unseen until the next datagram.
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

// The path must be shorter than sun_path: the zeroed structure then leaves a terminating null byte
// after the copied characters.
sockaddr_un address_of(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

class Socket {
public:
    explicit Socket(int type) : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The length of the UTF-8 sequence at `i` when it encodes white space as
// the text's own splitting knows it, else 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d) || (byte >= 0x1c && byte <= 0x1f)) return 1;
    const auto rest = text.substr(i);
    for (const std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                         "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
        if (rest.starts_with(space)) return space.size();
    }
    if (rest.size() >= 3 && rest.starts_with("\xe2\x80")) {
        const auto third = static_cast<unsigned char>(rest[2]);
        if (third >= 0x80 && third <= 0x8a) return 3;  // U+2000 to U+200A
    }
    return 0;
}

std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    // The index moves one byte at a time even through multi-byte characters: in valid UTF-8 a
    // continuation byte cannot start a sequence, so no white space is found inside another
    // character. Repeated spaces add no empty token, because start is npos after the first.
    while (i < text.size()) {
        const std::size_t space = white_space_at(text, i);
        if (space != 0) {
            if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += space;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        ++i;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

// Empty fields are kept, so positions counted from the end hold: "a||b" gives "a", "" and "b". The
// result has at least one field, and its views point into the token's own bytes.
std::vector<std::string_view> fields_of(std::string_view token) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto bar = token.find('|', start);
        fields.push_back(
            token.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return fields;
        start = bar + 1;
    }
}

}  // namespace

DhcrelayLogger::DhcrelayLogger() : log(std::string(log_tag)) {}

std::string DhcrelayLogger::definer(std::string_view method) const {
    std::string text = log_definer;
    const auto braces = text.find("{}");
    if (braces != std::string::npos) text.replace(braces, 2, method);
    return text;
}

void DhcrelayLogger::run() {
    watch_interrupts();
    int idle_failures = 0;
    for (;;) {
        bool failed = false;
        try {
            listen_cycle();
        } catch (const Interrupted&) {
        } catch (const std::exception& error) {
            log.exception(error, definer("run"));
            failed = true;
        }
        // SIGINT or a received datagram clears the count. When bind is refused three times
        // running, the first failure retries at once (count 1), and the second and third wait
        // first (counts 2 and 3).
        if (!failed || cycle_received_) {
            idle_failures = 0;
            continue;
        }
        if (++idle_failures > 1) std::this_thread::sleep_for(repeat_pause);
    }
}

void DhcrelayLogger::listen_cycle() {
    interrupted = 0;
    // Cleared before the steps that can throw, or run would judge this cycle by the datagrams of
    // the previous one.
    cycle_received_ = false;
    log.info(std::string(start_line), definer("run"));
    const std::string path(relay_socket);
    struct stat st {};
    // Closing a Unix socket leaves its path behind, and bind refuses a path that exists. lstat
    // looks at the entry itself, so a dangling symbolic link is removed too; a missing path is no
    // error.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "remove " + path);
    Socket relay(SOCK_DGRAM);
    const sockaddr_un address = address_of(relay_socket);
    // 0600 from the start: the relay's lines come from root's syslog daemon,
    // and no other user may make device notices.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(relay.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, since the calls made before the throw may change errno.
    const int bind_error = errno;
    ::umask(previous);
    if (bound != 0) throw std::system_error(bind_error, std::generic_category(), "bind " + path);

    std::string buffer(receive_limit, '\0');
    for (;;) {
        const ssize_t size = ::recv(relay.fd(), buffer.data(), buffer.size(), 0);
        if (size < 0) {
            if (errno == EINTR && interrupted) throw Interrupted{};
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "receive on " + path);
        }
        cycle_received_ = true;
        handle_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
        // A SIGINT that lands while a datagram is being handled interrupts no recv, so the flag is
        // checked here as well.
        if (interrupted) throw Interrupted{};
    }
}

void DhcrelayLogger::handle_datagram(std::string_view datagram) {
    std::size_t start = 0;
    while (start < datagram.size()) {
        const auto newline = datagram.find('\n', start);
        // The newline stays with its line, and a final newline yields no extra empty line because
        // start then equals the size. A throw from parse_message leaves the rest of the datagram
        // unhandled.
        const std::size_t end = newline == std::string_view::npos ? datagram.size() : newline + 1;
        if (const auto notice = parse_message(datagram.substr(start, end - start))) send_vesk_signal(*notice);
        start = end;
    }
}

std::optional<std::string> DhcrelayLogger::parse_message(std::string_view line) {
    if (!platform::utf8::valid(line)) throw std::invalid_argument("a relay log line is not UTF-8 text");
    const auto tokens = tokens_of(line);
    if (tokens.empty()) throw std::invalid_argument("a relay log line holds no token");
    const std::string_view bootreply_message = tokens.back();
    if (bootreply_message.find("BOOTREPLY") == std::string_view::npos) return std::nullopt;
    const auto fields = fields_of(bootreply_message);
    if (fields.size() < 3)
        throw std::invalid_argument("the reply token \"" + std::string(bootreply_message) +
                                    "\" has fewer than three fields");
    const std::string_view mac = fields.back();
    const std::string_view client_ip = fields[fields.size() - 3];
    std::string notice = "device add " + std::string(mac) + " " + std::string(client_ip);
    log.debug(notice, definer("parse_message"));
    return notice;
}

void DhcrelayLogger::send_vesk_signal(const std::string& message) {
    try {
        Socket connection(SOCK_STREAM);
        const sockaddr_un address = address_of(signal_socket);
        if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "connect to " + std::string(signal_socket));
        std::size_t sent = 0;
        while (sent < message.size()) {
            // send may take only part of the message, so the loop goes on from sent. MSG_NOSIGNAL
            // makes a closed peer an EPIPE error, logged below, instead of a SIGPIPE that could
            // end the process.
            const ssize_t n =
                ::send(connection.fd(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw std::system_error(errno, std::generic_category(),
                                        "write to " + std::string(signal_socket));
            sent += static_cast<std::size_t>(n);
        }
    } catch (const std::exception& error) {
        log.exception(error, definer("send_vesk_signal"));
    }
}

}  // namespace library::log::dhcrelay
