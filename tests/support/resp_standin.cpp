/*
 * Answers RESP commands over loopback TCP from scripted members, delays and holds. An acceptor
 * thread starts one serve() thread per connection, which loops through read_command(), answer()
 * and send_all() until the client leaves or the object is destroyed. The script and the command
 * log are shared by these threads and the test under one mutex, which is released before a reply
 * is delayed.
 */
#include "tests/support/resp_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::testing {

namespace {

// Reads one RESP array of bulk strings from `buffer` (refilled from `fd`);
// false at the end of the connection.
bool read_command(int fd, std::string& buffer, std::vector<std::string>& words) {
    const auto fill = [&]() {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    // Takes one line without its CRLF and leaves the bytes after it in the buffer for the next
    // step.
    const auto line = [&](std::string& out) {
        std::size_t end;
        while ((end = buffer.find("\r\n")) == std::string::npos)
            if (!fill()) return false;
        out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
    };
    std::string header;
    if (!line(header) || header.empty() || header[0] != '*') return false;
    words.clear();
    const int count = std::stoi(header.substr(1));
    for (int i = 0; i < count; ++i) {
        std::string size_line;
        if (!line(size_line) || size_line.empty() || size_line[0] != '$') return false;
        const std::size_t size = std::stoul(size_line.substr(1));
        // The payload is cut by length, so it may itself contain CRLF. For "$3" this waits for 5
        // bytes, keeps 3 and drops all 5.
        while (buffer.size() < size + 2)
            if (!fill()) return false;
        words.push_back(buffer.substr(0, size));
        buffer.erase(0, size + 2);
    }
    return true;
}

void send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE could end the whole test process.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

RespStandIn::RespStandIn(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error("RESP stand-in: cannot listen on port " + std::to_string(port));
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            // The 50 ms limit lets the loop notice stopping_ even when no client connects.
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

RespStandIn::~RespStandIn() {
    stopping_ = true;
    // Once the acceptor has ended, no connection can be added to the lists walked below.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes threads blocked in read(). The descriptors are closed only after the
        // joins, so their numbers can't be reused while a thread still holds them. A reply being
        // delayed finishes its wait first.
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
}

void RespStandIn::set_members(std::set<std::string> members) {
    std::lock_guard lock(mutex_);
    members_ = std::move(members);
}

void RespStandIn::delay(const std::string& member, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    delays_[member] = wait;
}

void RespStandIn::hold(const std::string& text, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    holds_[text] = wait;
}

std::vector<std::string> RespStandIn::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string RespStandIn::answer(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
    std::chrono::milliseconds wait{0};
    bool member = false;
    // -1 means no hold matched; a hold of 0 ms still turns the reply into nil.
    std::chrono::milliseconds held{-1};
    {
        std::lock_guard lock(mutex_);
        // Logged before any wait, so a test can see a command whose reply is still held back.
        commands_.push_back(joined);
        // If several held texts match, the last in sorted order decides.
        for (const auto& [text, wait] : holds_)
            if (joined.find(text) != std::string::npos) held = wait;
        if (!words.empty() && words[0] == "SISMEMBER" && words.size() == 3) {
            // The set's name, words[1], is ignored. Membership is settled here, so a set_members()
            // call during the wait doesn't change this reply.
            member = members_.count(words[2]) > 0;
            if (const auto found = delays_.find(words[2]); found != delays_.end()) wait = found->second;
        }
    }
    if (words.empty()) return "-ERR empty command\r\n";
    // Holds come first, so a held SISMEMBER gets nil and its own delay is not used.
    if (held.count() >= 0) {
        ++in_flight_;
        std::this_thread::sleep_for(held);
        --in_flight_;
        return "$-1\r\n";
    }
    if (words[0] == "SISMEMBER") {
        ++in_flight_;
        std::this_thread::sleep_for(wait);
        --in_flight_;
        return member ? ":1\r\n" : ":0\r\n";
    }
    if (words[0] == "COMMAND") return "*0\r\n";
    // A bulk string carries its byte count: 4 for this name, so both must change together.
    if (words[0] == "FUNCTION") return "$4\r\nvesk\r\n";
    return "+OK\r\n";
}

void RespStandIn::serve(int fd) {
    // Kept across commands because one read may also bring the start of the next command.
    std::string buffer;
    std::vector<std::string> words;
    while (!stopping_ && read_command(fd, buffer, words)) send_all(fd, answer(words));
}

}  // namespace vesk::testing
