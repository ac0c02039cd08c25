#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace platform::http_server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRouteMethods = "GET, HEAD, OPTIONS";

std::string content_type_of(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},     {".htm", "text/html"},         {".css", "text/css"},
        {".js", "text/javascript"}, {".json", "application/json"}, {".txt", "text/plain"},
        {".png", "image/png"},      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".woff", "font/woff"},     {".woff2", "font/woff2"},
    };
    const auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

// The file below `folder` that a request path names, when it is a regular
// file inside the folder.
std::optional<fs::path> static_file(const fs::path& folder, const std::string& path) {
    if (folder.empty() || path.empty() || path.front() != '/') return std::nullopt;
    fs::path relative;
    std::stringstream parts(path.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        relative /= part;
    }
    if (relative.empty()) return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path file = fs::canonical(root / relative, error);
    if (error || !fs::is_regular_file(file, error)) return std::nullopt;
    const auto [end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (end != root.end()) return std::nullopt;
    return file;
}

// Route paths are literal: escape what a regular expression would read.
std::string literal_pattern(const std::string& path) {
    std::string literal;
    for (char c : path) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literal += '\\';
        literal += c;
    }
    return literal;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "GET, HEAD, OPTIONS" for a path that answers GET, "OPTIONS, POST" ...
std::string allow_line(const std::set<std::string>& methods) {
    std::set<std::string> all = methods;
    if (all.count("GET")) all.insert("HEAD");
    all.insert("OPTIONS");
    std::string line;
    for (const auto& method : all) line += (line.empty() ? "" : ", ") + method;
    return line;
}

Request request_of(const httplib::Request& req) {
    Request request{req.method, req.path, req.remote_addr, req.body, {}, {}};
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    for (const auto& [name, value] : req.params) request.query.emplace_back(name, value);
    return request;
}

// --- connection limits

using Clock = std::chrono::steady_clock;

class LimitedPool;
// Set on the accepting loop while the pool sorts the connection just taken:
// processing it then means handing it to the pool.
thread_local LimitedPool* t_sorting = nullptr;

// Turned-away connections waiting for their answer; beyond this they are
// answered and closed on the accepting loop itself.
constexpr std::size_t kTurnedAwayWaiting = 64;
// How long a refused or turned-away client may take to read its answer.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// Whether the client closed the connection or shut down its sending side.
bool client_has_gone(int fd) {
    pollfd ready{fd, POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The connection the calling thread serves, while serve_connection runs.
thread_local int t_served = -1;

// The numeric address and port of a socket's peer (`peer`) or of its own end.
void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// Waits until `fd` is ready for `events`: at most `each`, and never past
// `until` when there is one.
bool wait_ready(int fd, short events, std::chrono::microseconds each,
                std::optional<Clock::time_point> until) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(each);
    if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
        if (left.count() <= 0) return false;
        limit = std::min(limit, left);
    }
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready{fd, events, 0};
        const int got = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

bool loopback_address(const std::string& address) {
    const auto parsed = platform::ipaddr::address_of(address);
    return parsed && platform::ipaddr::is_loopback(*parsed);
}

// The owner of the client's end of connection `fd` when the client is on
// this host, looked up by the connection's two ends in the kernel's socket
// table; nothing when it is not found there or no process holds it any
// more (a closed end keeps no owner).
std::optional<uid_t> local_client_owner(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage own{};
    socklen_t peer_length = sizeof peer;
    socklen_t own_length = sizeof own;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
        peer.ss_family != own.ss_family)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    auto& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The client's socket: its own end is this connection's peer.
    if (peer.ss_family == AF_INET) {
        const auto& client = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& server = reinterpret_cast<const sockaddr_in&>(own);
        request.id.idiag_sport = client.sin_port;
        request.id.idiag_dport = server.sin_port;
        std::memcpy(request.id.idiag_src, &client.sin_addr, sizeof client.sin_addr);
        std::memcpy(request.id.idiag_dst, &server.sin_addr, sizeof server.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto& client = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& server = reinterpret_cast<const sockaddr_in6&>(own);
        request.id.idiag_sport = client.sin6_port;
        request.id.idiag_dport = server.sin6_port;
        std::memcpy(request.id.idiag_src, &client.sin6_addr, sizeof client.sin6_addr);
        std::memcpy(request.id.idiag_dst, &server.sin6_addr, sizeof server.sin6_addr);
    } else {
        return std::nullopt;
    }
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    alignas(nlmsghdr) char answer[8192];
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message) &&
        wait_ready(diag, POLLIN, std::chrono::seconds(1), std::nullopt)) {
        const ssize_t got = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (got > 0 && NLMSG_OK(header, static_cast<std::uint32_t>(got)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A socket no process holds (an end closed, or waiting out its
            // close) shows no owner: root's uid is given for it.
            if (found->idiag_state == TCP_ESTABLISHED && found->idiag_inode != 0) owner = found->idiag_uid;
        }
    }
    ::close(diag);
    return owner;
}

// A connection's socket as the HTTP library reads and writes it: each wait
// bounded by the per-read or per-write time-out, and all of the reading (and,
// from the first byte of the answer, all of the writing) by the request
// deadline when there is one.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int fd, std::chrono::microseconds read_each, std::chrono::microseconds write_each,
                   double deadline)
        : fd_(fd), read_each_(read_each), write_each_(write_each), deadline_(deadline) {
        if (deadline_ > 0) read_until_ = after(deadline_);
    }

    bool is_readable() const override { return wait_ready(fd_, POLLIN, read_each_, read_until_); }
    bool is_writable() const override {
        return wait_ready(fd_, POLLOUT, write_each_, write_until_ ? write_until_ : read_until_);
    }
    ssize_t read(char* data, size_t size) override {
        for (;;) {
            if (!is_readable()) return -1;
            const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT);
            if (got >= 0) return got;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }
    ssize_t write(const char* data, size_t size) override {
        if (deadline_ > 0 && !write_until_) write_until_ = after(deadline_);
        for (;;) {
            if (!wait_ready(fd_, POLLOUT, write_each_, write_until_)) return -1;
            const ssize_t sent = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return sent;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    static Clock::time_point after(double seconds) {
        return Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    int fd_;
    std::chrono::microseconds read_each_, write_each_;
    double deadline_;
    std::optional<Clock::time_point> read_until_;
    std::optional<Clock::time_point> write_until_;
};

const char* reason_of(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Answers a connection without reading its request, then (unless `at_once`)
// waits a little for the client to close, so that the request it sent does
// not turn the close into a reset that the client sees instead of the answer.
void answer_unread(int fd, const Reply& reply, bool cors_any, bool at_once) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    if (cors_any) text += "Access-Control-Allow-Origin: *\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Type: " + reply.content_type +
            "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
            reply.body;
    ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (at_once) return;
    const auto until = Clock::now() + kRefusalLinger;
    char discard[4096];
    std::size_t taken = 0;
    while (taken < 64 * 1024 && wait_ready(fd, POLLIN, kRefusalLinger, until)) {
        const ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (got > 0) taken += static_cast<std::size_t>(got);
    }
}

// The HTTP library's server with each connection processed here: handed to
// the pool that sorts it (see LimitedPool), then, on a worker, the limits
// checked before anything is read, one request read and written through a
// DeadlineStream, and the connection closed.
class GuardedServer : public httplib::Server {
public:
    ConnectionLimits limits;
    // Whether answers carry Access-Control-Allow-Origin "*".
    bool cors_any = false;
    // Set while App::listen(port, ListenerSet) accepts on sockets of its own.
    std::atomic<bool> serving_set{false};

    // Hands a connection taken on a socket of App's own to `queue`, as the
    // library's accepting loop hands over the ones it takes.
    void take(httplib::TaskQueue& queue, int sock) {
        queue.enqueue([this, sock] { process_and_close_socket(sock); });
    }

    // Serves one connection and closes it (unless `close` is false: the
    // caller then closes it with close_connection); once the server stops,
    // the connections still waiting are closed unanswered.
    void serve_connection(int sock, const std::string& peer, bool close = true) {
        if (svr_sock_ != INVALID_SOCKET || serving_set) {
            if (limits.drop_gone_clients && client_has_gone(sock)) {
                // Nobody is left to read the answer.
            } else if (limits.admit && !limits.admit(peer)) {
                answer_unread(sock, limits.refused, cors_any, false);
            } else {
                DeadlineStream stream(
                    sock,
                    std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                    std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_),
                    limits.request_deadline);
                bool closed = false;
                struct Served {
                    explicit Served(int sock) { t_served = sock; }
                    ~Served() { t_served = -1; }
                } served(sock);
                process_request(stream, true, closed, nullptr);
            }
        }
        if (close) close_connection(sock);
    }
    // Whether the connection is one of the node's own callers on loopback
    // (see ConnectionLimits::reserve_root_loopback).
    bool own_caller(int sock, const std::string& peer) const {
        return limits.reserve_root_loopback && loopback_address(peer) && local_client_owner(sock) == uid_t{0};
    }
    // Answers one connection 503 unread (at once, or with the short wait that
    // lets the client read it) and closes it.
    void turn_away(int sock, bool at_once) {
        answer_unread(sock, Reply{503, "{\"error\": \"Service Unavailable\"}", "application/json"}, cors_any,
                      at_once);
        close_connection(sock);
    }

    static void close_connection(int sock) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }

private:
    bool process_and_close_socket(socket_t sock) override;
};

// The server's workers and the connections waiting for them, at most
// `queue_limit` of them (0: no bound) and `per_address_limit` of one peer
// address waiting or served; a connection beyond that is turned away by a
// worker of its own. The connections of reserved addresses wait in a line
// of their own (bounded the same) that one more worker serves only, and that
// the other workers serve first. Each turn of the accepting loop is told to
// `on_alive`.
//
// The library hands the pool a job per connection that does not name the
// socket: the pool runs it on the accepting loop, and the server, seeing
// t_sorting, hands the socket back to sort().
class LimitedPool : public httplib::TaskQueue {
public:
    LimitedPool(GuardedServer& server, std::size_t threads, std::function<void()> on_alive)
        : server_(server),
          limit_(server.limits.queue_limit),
          per_address_(server.limits.per_address_limit),
          reserved_(server.limits.reserved),
          fair_(server.limits.fair_between_addresses),
          on_alive_(std::move(on_alive)) {
        for (std::size_t n = 0; n < std::max<std::size_t>(threads, 1); ++n)
            workers_.emplace_back([this] { serve(false); });
        if (reserved_ || server.limits.reserve_root_loopback) workers_.emplace_back([this] { serve(true); });
        if (limit_ > 0 || per_address_ > 0) workers_.emplace_back([this] { turn_away(); });
    }
    ~LimitedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        if (on_alive_) on_alive_();
        t_sorting = this;
        fn();
        t_sorting = nullptr;
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    void on_idle() override {
        if (on_alive_) on_alive_();
    }

    // Puts a connection just taken in its line, or among the turned-away.
    void sort(int sock) {
        std::string peer;
        int port = 0;
        address_of(sock, true, peer, port);
        const bool own = server_.own_caller(sock, peer);
        bool reserved = own;
        try {
            reserved = reserved || (reserved_ && reserved_(peer));
        } catch (...) {
            // A caller the check cannot place waits with the others.
        }
        {
            std::lock_guard lock(mutex_);
            auto& line = reserved ? reserved_jobs_ : jobs_;
            std::size_t gone_in_service = 0;
            if (per_address_ > 0 && held_[peer] >= per_address_ && server_.limits.drop_gone_clients) {
                drop_gone(line, peer);
                // Nor do the connections of clients that left while a worker
                // holds them (their handler waiting for its turn).
                const auto [first, last] = serving_.equal_range(peer);
                for (auto served = first; served != last; ++served)
                    if (client_has_gone(served->second)) ++gone_in_service;
            }
            const bool address_full = !own && per_address_ > 0 && held_[peer] - gone_in_service >= per_address_;
            if (!address_full && (limit_ == 0 || line.size() < limit_)) {
                ++held_[peer];
                line.push_back({sock, peer});
                ready_.notify_all();
                return;
            }
            if (held_[peer] == 0) held_.erase(peer);
            if (turned_away_.size() < kTurnedAwayWaiting) {
                turned_away_.push_back(sock);
                ready_.notify_all();
                return;
            }
        }
        server_.turn_away(sock, true);
    }

private:
    struct Waiting {
        int sock;
        std::string peer;
    };

    // Closes the waiting connections of `peer` whose clients have gone, so
    // that a browser that left does not count against its address. Called
    // with the mutex held.
    void drop_gone(std::deque<Waiting>& line, const std::string& peer) {
        for (auto job = line.begin(); job != line.end();) {
            if (job->peer != peer || !client_has_gone(job->sock)) {
                ++job;
                continue;
            }
            ::close(job->sock);
            --held_[peer];
            job = line.erase(job);
        }
    }

    // Serves the waiting connections (of the reserved line only, or of both,
    // the reserved first) until the pool stops and the lines are empty.
    void serve(bool reserved_only) {
        for (;;) {
            Waiting job;
            std::multimap<std::string, int>::iterator served;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] {
                    return stopping_ || !reserved_jobs_.empty() || (!reserved_only && !jobs_.empty());
                });
                auto& line = !reserved_jobs_.empty() || reserved_only ? reserved_jobs_ : jobs_;
                if (line.empty()) return;
                job = take(line);
                served = serving_.emplace(job.peer, job.sock);
            }
            server_.serve_connection(job.sock, job.peer, false);
            {
                std::lock_guard lock(mutex_);
                serving_.erase(served);
                if (const auto held = held_.find(job.peer); held != held_.end() && --held->second == 0) {
                    held_.erase(held);
                    last_served_.erase(job.peer);
                }
            }
            GuardedServer::close_connection(job.sock);
        }
    }
    // The next connection of a line that is not empty: the first, or, when
    // the line is fair, the first of the address served least lately. Called
    // with the mutex held.
    Waiting take(std::deque<Waiting>& line) {
        auto chosen = line.begin();
        if (fair_) {
            std::uint64_t earliest = UINT64_MAX;
            for (auto job = line.begin(); job != line.end() && earliest > 0; ++job) {
                const auto found = last_served_.find(job->peer);
                const std::uint64_t served = found == last_served_.end() ? 0 : found->second;
                if (served < earliest) {
                    earliest = served;
                    chosen = job;
                }
            }
            last_served_[chosen->peer] = ++turns_;
        }
        Waiting job = std::move(*chosen);
        line.erase(chosen);
        return job;
    }
    void turn_away() {
        for (;;) {
            int sock = -1;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !turned_away_.empty(); });
                if (turned_away_.empty()) return;
                sock = turned_away_.front();
                turned_away_.pop_front();
            }
            server_.turn_away(sock, false);
        }
    }

    GuardedServer& server_;
    std::size_t limit_;
    std::size_t per_address_;
    std::function<bool(const std::string&)> reserved_;
    bool fair_;
    std::function<void()> on_alive_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> jobs_;
    std::deque<Waiting> reserved_jobs_;
    std::deque<int> turned_away_;
    // Connections of each peer address waiting or being served.
    std::map<std::string, std::size_t> held_;
    // The connections the workers serve, by peer address (open until they
    // leave this map).
    std::multimap<std::string, int> serving_;
    // Of each address with connections held, the turn its last one was taken
    // in (a fair line only).
    std::map<std::string, std::uint64_t> last_served_;
    std::uint64_t turns_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (t_sorting) {
        t_sorting->sort(sock);
        return true;
    }
    std::string peer;
    int port = 0;
    address_of(sock, true, peer, port);
    serve_connection(sock, peer);
    return true;
}

// The queue of pending connections of a listener of a ListenerSet: the
// library's own length.
constexpr int kListenBacklog = 5;

// A socket listening on the numeric `address` and `port` (0: a free one),
// or -1 with errno set; `beside_holder`: with SO_REUSEPORT, as the port's
// holder (see open_holder) lets it bind.
int open_listener(const std::string& address, int port, bool beside_holder) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (beside_holder) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    if (storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A socket bound to the wildcard address of `family` on `port` (0: a free
// one) and never listened on, so it takes no connection. It has SO_REUSEPORT
// and not SO_REUSEADDR: the kernel then lets no socket of another user bind
// the port on any address of the family (with or without those options or
// IP_FREEBIND), and lets this user's listeners with SO_REUSEPORT bind the
// addresses they serve. -1 with errno set.
int open_holder(int family, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        v6->sin6_addr = in6addr_any;
        length = sizeof *v6;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
        (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The port a socket is bound to.
int local_port(int fd) {
    std::string ip;
    int port = 0;
    address_of(fd, false, ip, port);
    return port;
}
}  // namespace

bool served_client_gone() {
    return t_served >= 0 && client_has_gone(t_served);
}

std::vector<std::string> Request::header_values(const std::string& name) const {
    std::vector<std::string> values;
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) values.push_back(value);
    return values;
}

std::optional<std::string> Request::header(const std::string& name) const {
    auto values = header_values(name);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

std::optional<std::string> Request::arg(const std::string& key) const {
    for (const auto& [name, value] : query)
        if (name == key) return value;
    return std::nullopt;
}

Reply json_reply(const nlohmann::ordered_json& body, int status) {
    return Reply{status, platform::json_text::compact(body), "application/json"};
}

RouteGroup::RouteGroup(std::string name) : name_(std::move(name)) {}

void RouteGroup::add(Route route, const std::vector<Wrapper>& wrappers) {
    if (route.path.empty() || route.path.front() != '/')
        throw std::invalid_argument("route path must start with /: " + route.path);
    for (const auto& known : routes_)
        if (known.name == route.name)
            throw std::invalid_argument("route name taken in group " + name_ + ": " + route.name);
    for (const auto& wrap : wrappers) route.handler = wrap(route.name, std::move(route.handler));
    routes_.push_back(std::move(route));
}

struct App::Impl {
    GuardedServer server;
    std::vector<std::string> routes;
    // Paths of mounted routes -> their methods.
    std::map<std::string, std::set<std::string>> mounted;
    fs::path folder;
    bool cors = false;
    OriginCheck origin_check;
    int port = 0;
    bool debug = false;
    bool catch_all = false;
    // The listening socket, as the socket options hook saw it.
    int listen_fd = -1;
    // listen(port, ListenerSet): whether it runs, whether stop() asked it to
    // end, and the pipe that wakes its loop for that.
    std::mutex set_mutex;
    bool set_looping = false;
    std::atomic<bool> set_stop{false};
    int set_wake[2] = {-1, -1};

    // Every method a path answers (GET routes: GET), or nothing for a path
    // no route claims.
    std::optional<std::set<std::string>> methods_of(const std::string& path) const {
        std::optional<std::set<std::string>> methods;
        if (std::find(routes.begin(), routes.end(), path) != routes.end()) methods.emplace().insert("GET");
        if (const auto found = mounted.find(path); found != mounted.end()) {
            if (!methods) methods.emplace();
            methods->insert(found->second.begin(), found->second.end());
        }
        return methods;
    }

    // Whether this request may be answered cross-origin.
    bool cross_origin_allowed(const httplib::Request& req) const {
        if (!cors) return false;
        if (!origin_check) return true;
        const std::string origin = req.get_header_value("Origin");
        return !origin.empty() && origin_check(origin);
    }

    void add_cors(const httplib::Request& req, httplib::Response& res) const {
        if (!cors) return;
        if (!origin_check) {
            res.set_header("Access-Control-Allow-Origin", "*");
            return;
        }
        res.set_header("Vary", "Origin");
        if (cross_origin_allowed(req))
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    }

    void serve(const std::string& host, int wanted_port);
    void serve_set(int wanted_port, ListenerSet listeners);
    void stop_set();
    void add_catch_all();
    void bind_socket(const std::string& host, int wanted_port);
};

App::App() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.new_task_queue = [&server] { return new LimitedPool(server, 1, nullptr); };
    // One worker: a connection is closed after its request, so that an idle
    // keep-alive client never holds the others up.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kBodyCap);
    server.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            if (impl_->debug && error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    std::cerr << req.method << " " << req.path << ": " << e.what() << std::endl;
                } catch (...) {
                    std::cerr << req.method << " " << req.path << ": unknown error" << std::endl;
                }
            }
            res.status = 500;
            res.set_content("{\"error\": \"Internal Server Error\"}", "application/json");
            impl_->add_cors(req, res);
        });
    // Other methods on a route path: 405, decided before any body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A request with neither Content-Length nor Transfer-Encoding has no
        // body (HTTP/1.1), as a plain `curl -X POST` sends it; the library
        // would read one until the client closes or its read time-out ends,
        // and then answer an empty 400. The request is the library's own
        // object, handed over read-only.
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
             req.method == "DELETE") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        const auto methods = impl_->methods_of(req.path);
        if (!methods) return httplib::Server::HandlerResponse::Unhandled;
        const bool answered = methods->count(req.method) || (req.method == "HEAD" && methods->count("GET"));
        if (answered) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", allow_line(*methods));
        res.set_content("{\"error\": \"Method Not Allowed\"}", "application/json");
        impl_->add_cors(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Options(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->add_cors(req, res);
        const auto methods = impl_->methods_of(req.path);
        if (!methods && !static_file(impl_->folder, req.path)) {
            res.status = 404;
            res.set_content("{\"error\": \"Not Found\"}", "application/json");
            return;
        }
        res.status = 204;
        res.set_header("Allow", methods ? allow_line(*methods) : kRouteMethods);
        if (impl_->cross_origin_allowed(req)) {
            res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            const std::string asked = req.get_header_value("Access-Control-Request-Headers");
            if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
        }
    });
}

App::~App() {
    stop();
}

void App::get(const std::string& path, Handler handler) {
    auto& server = impl_->server;
    impl_->routes.push_back(path);
    server.Get(literal_pattern(path), [this, handler](const httplib::Request& req, httplib::Response& res) {
        const Reply reply = handler(request_of(req));
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        impl_->add_cors(req, res);
    });
}

void App::mount(const RouteGroup& group, const std::string& prefix) {
    auto& server = impl_->server;
    for (const auto& route : group.routes()) {
        const std::string path = route.path == "/" ? prefix + "/" : prefix + route.path;
        std::string pattern = literal_pattern(path);
        // "/base/<path:name>": every path below /base; the handler reads the
        // rest from the request's path.
        const auto rest = path.find("/<path:");
        const bool below = rest != std::string::npos && path.back() == '>';
        if (below) pattern = literal_pattern(path.substr(0, rest)) + "/(.+)";
        Handler handler = route.handler;
        auto serve = [this, handler](const httplib::Request& req, httplib::Response& res) {
            const Reply reply = handler(request_of(req));
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) res.set_header(name, value);
            res.set_content(reply.body, reply.content_type);
            impl_->add_cors(req, res);
        };
        if (route.method == "GET")
            server.Get(pattern, serve);
        else if (route.method == "POST")
            server.Post(pattern, serve);
        else if (route.method == "PUT")
            server.Put(pattern, serve);
        else if (route.method == "PATCH")
            server.Patch(pattern, serve);
        else if (route.method == "DELETE")
            server.Delete(pattern, serve);
        else
            throw std::invalid_argument("method not served: " + route.method);
        if (!below) impl_->mounted[path].insert(route.method);
    }
}

void App::static_folder(fs::path folder) {
    impl_->folder = std::move(folder);
}

void App::enable_cors() {
    impl_->cors = true;
    impl_->origin_check = nullptr;
    impl_->server.cors_any = true;
}

void App::enable_cors(OriginCheck allowed) {
    impl_->cors = true;
    impl_->origin_check = std::move(allowed);
    impl_->server.cors_any = false;
}

void App::listen(int port) {
    impl_->serve("", port);
}

void App::listen(const std::string& host, int port) {
    if (host.empty()) throw ListenError("no address to listen on");
    impl_->serve(host, port);
}

void App::listen(int port, ListenerSet listeners) {
    impl_->serve_set(port, std::move(listeners));
}

int App::port() const {
    return impl_->port;
}

bool App::wait_until_ready(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!impl_->server.is_running() && !impl_->server.serving_set) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Behind the routes: registered last, so every route is matched first.
void App::Impl::add_catch_all() {
    if (catch_all) return;
    catch_all = true;
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        add_cors(req, res);
        const auto file = static_file(folder, req.path);
        if (!file) {
            res.status = 404;
            res.set_content("{\"error\": \"Not Found\"}", "application/json");
            return;
        }
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in && !in.eof()) throw std::runtime_error("cannot read " + file->string());
        res.status = 200;
        res.set_content(body.str(), content_type_of(*file));
    });
}

// An empty host: every local address, as listen(port) promises.
void App::Impl::serve(const std::string& host, int wanted_port) {
    add_catch_all();
    bind_socket(host, wanted_port);
    if (!server.listen_after_bind()) throw ListenError("serving on port " + std::to_string(port) + " failed");
}

namespace {

// The listeners of App::listen(port, ListenerSet) by address, reconciled with
// each answer of the set's addresses.
class Listeners {
public:
    Listeners(int port, const ListenerSet& set) : port_(port), set_(set) {}
    ~Listeners() {
        for (const auto& [address, fd] : open_) ::close(fd);
        for (const int fd : held_) ::close(fd);
    }
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // Takes the port on every address (ListenerSet::hold_port); false with
    // errno set when something else has it. A host without IPv6 has no
    // IPv6 wildcard to hold.
    bool hold() {
        for (const int family : {AF_INET, AF_INET6}) {
            const int fd = open_holder(family, port_);
            if (fd < 0) {
                if (family == AF_INET6 && errno == EAFNOSUPPORT) continue;
                return false;
            }
            if (port_ == 0) port_ = local_port(fd);
            held_.push_back(fd);
        }
        return true;
    }

    // Asks the addresses and opens and closes listeners to match; an answer
    // that raises changes nothing.
    void check() {
        std::vector<std::string> answer;
        try {
            answer = set_.addresses();
        } catch (...) {
            return;
        }
        const std::set<std::string> wanted(answer.begin(), answer.end());
        for (auto listener = open_.begin(); listener != open_.end();) {
            if (wanted.count(listener->first)) {
                ++listener;
                continue;
            }
            ::close(listener->second);
            listener = open_.erase(listener);
        }
        for (auto address = failing_.begin(); address != failing_.end();)
            address = wanted.count(*address) ? std::next(address) : failing_.erase(address);
        for (const auto& address : wanted) {
            if (open_.count(address)) continue;
            const int fd = open_listener(address, port_, set_.hold_port);
            if (fd < 0) {
                const std::string reason = std::strerror(errno);
                if (failing_.insert(address).second && set_.failed) {
                    try {
                        set_.failed(address, reason);
                    } catch (...) {
                        // Telling of it is no reason to stop serving.
                    }
                }
                continue;
            }
            failing_.erase(address);
            if (port_ == 0) port_ = local_port(fd);
            open_.emplace(address, fd);
        }
    }

    bool empty() const { return open_.empty(); }
    int port() const { return port_; }
    // The listening sockets, each ready for poll().
    std::vector<pollfd> sockets() const {
        std::vector<pollfd> ready;
        for (const auto& [address, fd] : open_) ready.push_back({fd, POLLIN, 0});
        return ready;
    }

private:
    int port_;
    const ListenerSet& set_;
    std::map<std::string, int> open_;
    std::set<std::string> failing_;
    std::vector<int> held_;
};

}  // namespace

void App::Impl::serve_set(int wanted_port, ListenerSet listeners) {
    add_catch_all();
    Listeners open(wanted_port, listeners);
    if (listeners.hold_port && !open.hold())
        throw ListenError("cannot hold port " + std::to_string(wanted_port) +
                          " on every address: " + std::strerror(errno));
    open.check();
    if (open.empty()) throw ListenError("cannot listen on port " + std::to_string(wanted_port));
    port = open.port();
    {
        std::lock_guard lock(set_mutex);
        if (set_looping) throw ListenError("already listening");
        if (::pipe2(set_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw ListenError("cannot make a wake-up pipe");
        set_looping = true;
        set_stop = false;
    }
    // However the loop ends, stop() has nothing left to wake.
    struct Ended {
        Impl& impl;
        ~Ended() {
            impl.server.serving_set = false;
            std::lock_guard lock(impl.set_mutex);
            ::close(impl.set_wake[0]);
            ::close(impl.set_wake[1]);
            impl.set_wake[0] = impl.set_wake[1] = -1;
            impl.set_looping = false;
        }
    } ended{*this};
    std::unique_ptr<httplib::TaskQueue> queue(server.new_task_queue());
    server.serving_set = true;
    const auto recheck = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(listeners.recheck, 0.01)));
    auto next_check = Clock::now() + recheck;
    bool failed = false;
    while (!set_stop) {
        std::vector<pollfd> ready = open.sockets();
        ready.push_back({set_wake[0], POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
        if (::poll(ready.data(), ready.size(), static_cast<int>(std::max<long long>(left.count(), 0))) < 0 &&
            errno != EINTR) {
            failed = true;
            break;
        }
        if (set_stop) break;
        for (const auto& socket : ready) {
            if (socket.fd == set_wake[0] || (socket.revents & POLLIN) == 0) continue;
            const int sock = ::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock >= 0)
                server.take(*queue, sock);
            else if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (Clock::now() >= next_check) {
            open.check();
            next_check = Clock::now() + recheck;
        }
    }
    // The connections still waiting are closed unanswered.
    server.serving_set = false;
    queue->shutdown();
    if (failed) throw ListenError("serving on port " + std::to_string(port) + " failed");
}

void App::Impl::stop_set() {
    std::lock_guard lock(set_mutex);
    if (!set_looping) return;
    set_stop = true;
    [[maybe_unused]] const auto written = ::write(set_wake[1], "x", 1);
}

void App::Impl::bind_socket(const std::string& host, int wanted_port) {
    if (host.empty()) {
        bool bound = server.bind_to_port("::", wanted_port);
        if (!bound) bound = server.bind_to_port("0.0.0.0", wanted_port);
        if (!bound) throw ListenError("cannot listen on port " + std::to_string(wanted_port));
        port = wanted_port;
    } else if (wanted_port == 0) {
        port = server.bind_to_any_port(host);
        if (port < 0) throw ListenError("cannot listen on " + host);
    } else {
        if (!server.bind_to_port(host, wanted_port))
            throw ListenError("cannot listen on " + host + " port " + std::to_string(wanted_port));
        port = wanted_port;
    }
}

void App::bind(const std::string& host, int wanted_port, int backlog) {
    if (host.empty()) throw ListenError("no address to listen on");
    impl_->add_catch_all();
    impl_->listen_fd = -1;
    impl_->server.set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        impl_->listen_fd = sock;
    });
    impl_->bind_socket(host, wanted_port);
    // The library listens with a short queue of its own: listening again
    // on the same socket sets the queue's length.
    if (impl_->listen_fd < 0 || ::listen(impl_->listen_fd, backlog) != 0)
        throw ListenError("cannot set the queue of " + host + " port " + std::to_string(impl_->port));
}

void App::serve_bound(const ServeOptions& options) {
    const std::size_t threads = std::max<std::size_t>(options.threads, 1);
    auto on_alive = options.on_alive;
    auto& server = impl_->server;
    server.new_task_queue = [&server, threads, on_alive] {
        return new LimitedPool(server, threads, on_alive);
    };
    const double interval = std::max(options.idle_interval, 0.01);
    const auto seconds = static_cast<time_t>(interval);
    impl_->server.set_idle_interval(seconds, static_cast<time_t>((interval - seconds) * 1e6));
    if (!impl_->server.listen_after_bind())
        throw ListenError("serving on port " + std::to_string(impl_->port) + " failed");
}

void App::limit(ConnectionLimits limits) {
    const std::size_t threads = std::max<std::size_t>(limits.threads, 1);
    auto& server = impl_->server;
    server.limits = std::move(limits);
    server.new_task_queue = [&server, threads] { return new LimitedPool(server, threads, nullptr); };
}

void App::debug(bool on) {
    impl_->debug = on;
}

void App::stop() {
    if (!impl_) return;
    impl_->stop_set();
    if (impl_->server.is_running()) impl_->server.stop();
}

}  // namespace platform::http_server
