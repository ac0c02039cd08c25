// Redis pools on hiredis. A pool keeps the connections it opened and hands
// one to each command; a connection that broke, that the server closed
// while it sat idle, or that sat idle long enough for the server to be
// about to close it, is dropped instead of being reused.

#include "platform/redis.hpp"
#include "platform/redis_reply.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace platform::redis {

json detail::reply_to_json(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_NIL: return nullptr;
        case REDIS_REPLY_INTEGER: return reply->integer;
        case REDIS_REPLY_ARRAY: {
            json items = json::array();
            for (std::size_t i = 0; i < reply->elements; ++i)
                items.push_back(reply_to_json(reply->element[i]));
            return items;
        }
        default: return std::string(reply->str, reply->len);
    }
}

std::vector<std::string> detail::auth_words(const Login& login) {
    if (login.user.empty()) return {"AUTH", login.password};
    return {"AUTH", login.user, login.password};
}

std::optional<std::string> read_password_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    const auto failed = [&](const std::string& why) {
        return ConnectionError("Cannot read the Redis password file " + path + ": " + why);
    };
    if (fd < 0) throw failed(std::strerror(errno));
    struct stat status {};
    std::string text;
    char buffer[512];
    bool readable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    while (readable && text.size() < 4096) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            readable = got == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const int saved = errno;
    ::close(fd);
    if (!readable) throw failed(S_ISREG(status.st_mode) ? std::strerror(saved) : "not a regular file");
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) throw failed("it is empty");
    return text;
}

namespace {

// Where the process's login comes from. Once read, the login is reached
// without a lock (a child made by fork() may not find the mutex free).
struct LoginSource {
    std::mutex mutex;
    std::string user = kAgentUser;
    std::string path = kAgentPasswordFile;
    std::atomic<const std::optional<Login>*> known{nullptr};
    // Every login read stays: a connection may still be opening with one.
    std::deque<std::optional<Login>> read;
};

LoginSource& login_source() {
    static LoginSource source;
    return source;
}

}  // namespace

std::optional<Login> process_login() {
    LoginSource& source = login_source();
    if (const auto* known = source.known.load(std::memory_order_acquire)) return *known;
    std::lock_guard lock(source.mutex);
    if (const auto* known = source.known.load(std::memory_order_relaxed)) return *known;
    std::optional<Login> login;
    if (auto password = read_password_file(source.path)) login = Login{source.user, std::move(*password)};
    source.read.push_back(std::move(login));
    source.known.store(&source.read.back(), std::memory_order_release);
    return source.read.back();
}

void use_login_file(std::string user, std::string path) {
    LoginSource& source = login_source();
    std::lock_guard lock(source.mutex);
    source.user = std::move(user);
    source.path = std::move(path);
    source.known.store(nullptr, std::memory_order_release);
}

namespace {

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// One reply: its value, or the text of an error reply.
struct Outcome {
    json value;
    std::optional<std::string> error;

    json take() {
        if (error) throw ResponseError(*error);
        return std::move(value);
    }
};

Outcome outcome_of(const redisReply* reply) {
    if (reply->type == REDIS_REPLY_ERROR) return {nullptr, std::string(reply->str, reply->len)};
    return {detail::reply_to_json(reply), std::nullopt};
}

std::string where(const Endpoint& endpoint) {
    return endpoint.host + ":" + std::to_string(endpoint.port);
}

void append(redisContext* context, const std::vector<std::string>& words);

// Signs in with the endpoint's login (or the process's) before anything else
// is sent; a refused login leaves no usable connection.
void sign_in(redisContext* context, const Endpoint& endpoint) {
    const std::optional<Login> login = endpoint.login ? endpoint.login : process_login();
    if (!login) return;
    append(context, detail::auth_words(*login));
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK || raw == nullptr)
        throw ConnectionError("Error connecting to " + where(endpoint) + ": " + context->errstr);
    const ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type != REDIS_REPLY_ERROR) return;
    const std::string refusal(reply->str, reply->len);
    std::string hint;
    // A server that has not read the node's ACL file since the installation
    // made it refuses every password: say which file and what to do.
    if (refusal.rfind("WRONGPASS", 0) == 0 && !endpoint.login) {
        LoginSource& source = login_source();
        std::string path = kAgentPasswordFile;
        if (std::unique_lock lock(source.mutex, std::try_to_lock); lock.owns_lock()) path = source.path;
        hint = " (the server does not take the password in " + path +
               "; restart the Redis server once the installation has added its include)";
    }
    throw ConnectionError("Error connecting to " + where(endpoint) + ": " + refusal + hint);
}

ContextPtr connect(const Endpoint& endpoint) {
    ContextPtr context(redisConnect(endpoint.host.c_str(), endpoint.port));
    if (!context) throw ConnectionError("Error connecting to " + where(endpoint) + ": out of memory");
    if (context->err)
        throw ConnectionError("Error connecting to " + where(endpoint) + ": " + context->errstr);
    // hiredis opens its socket without close-on-exec: no command or daemon
    // this process starts may inherit the connection.
    const int flags = ::fcntl(context->fd, F_GETFD);
    if (flags < 0 || ::fcntl(context->fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        throw ConnectionError("Error connecting to " + where(endpoint) + ": " + std::strerror(errno));
    sign_in(context.get(), endpoint);
    return context;
}

[[noreturn]] void broken(redisContext* context) {
    throw ConnectionError(std::string("Connection to Redis broke: ") + context->errstr);
}

void append(redisContext* context, const std::vector<std::string>& words) {
    constexpr std::size_t kInline = 16;
    const char* argv_inline[kInline];
    std::size_t lens_inline[kInline];
    std::vector<const char*> argv_heap;
    std::vector<std::size_t> lens_heap;
    const char** argv = argv_inline;
    std::size_t* lens = lens_inline;
    if (words.size() > kInline) {
        argv_heap.resize(words.size());
        lens_heap.resize(words.size());
        argv = argv_heap.data();
        lens = lens_heap.data();
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        argv[i] = words[i].data();
        lens[i] = words[i].size();
    }
    if (redisAppendCommandArgv(context, static_cast<int>(words.size()), argv, lens) != REDIS_OK)
        broken(context);
}

ReplyPtr read_reply(redisContext* context) {
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK || raw == nullptr) broken(context);
    return ReplyPtr(static_cast<redisReply*>(raw));
}

bool is_missing_function(const Outcome& outcome) {
    return outcome.error && outcome.error->find("Function not found") != std::string::npos;
}

}  // namespace

// A connection of a pool, bound to the pool's database.
class Connection {
public:
    explicit Connection(const Endpoint& endpoint) : context_(connect(endpoint)) {
        struct stat socket {};
        if (::fstat(context_->fd, &socket) == 0) socket_ = {socket.st_dev, socket.st_ino};
        if (endpoint.db != 0) {
            Outcome selected = run({"SELECT", std::to_string(endpoint.db)});
            if (selected.error) throw ResponseError(*selected.error);
        }
    }

    Outcome run(const std::vector<std::string>& words) {
        append(context_.get(), words);
        return outcome_of(read_reply(context_.get()).get());
    }

    std::vector<Outcome> run_all(const std::vector<std::vector<std::string>>& commands) {
        for (const auto& words : commands) append(context_.get(), words);
        std::vector<Outcome> outcomes;
        outcomes.reserve(commands.size());
        for (std::size_t i = 0; i < commands.size(); ++i)
            outcomes.push_back(outcome_of(read_reply(context_.get()).get()));
        return outcomes;
    }

    // MULTI, the commands and EXEC in one write; the replies of EXEC. An
    // error reply anywhere (a command refused when queued, EXEC aborted, or
    // one element of EXEC's reply) is the outcome's error: the first one.
    Outcome run_transaction(const std::vector<std::vector<std::string>>& commands) {
        append(context_.get(), {"MULTI"});
        for (const auto& words : commands) append(context_.get(), words);
        append(context_.get(), {"EXEC"});
        std::optional<std::string> error;
        for (std::size_t i = 0; i < commands.size() + 1; ++i) {
            const ReplyPtr queued = read_reply(context_.get());
            if (queued->type == REDIS_REPLY_ERROR && !error) error = std::string(queued->str, queued->len);
        }
        const ReplyPtr executed = read_reply(context_.get());
        if (executed->type == REDIS_REPLY_ERROR)
            return {nullptr, error ? error : std::string(executed->str, executed->len)};
        if (error) return {nullptr, error};
        if (executed->type == REDIS_REPLY_ARRAY)
            for (std::size_t i = 0; i < executed->elements; ++i)
                if (executed->element[i]->type == REDIS_REPLY_ERROR)
                    return {nullptr, std::string(executed->element[i]->str, executed->element[i]->len)};
        return outcome_of(executed.get());
    }

    bool healthy() const { return context_->err == 0; }

    // Frees the context without a word to the server, in a child made by
    // fork(): the socket is the parent's. The child's descriptor is closed
    // when it still is the socket recorded at connect (the parent's socket
    // stays open); otherwise the number by now names another file of the
    // child's (a daemon's lock) and is left alone.
    void abandon() {
        struct stat now {};
        if (socket_ && ::fstat(context_->fd, &now) == 0 && now.st_dev == socket_->first &&
            now.st_ino == socket_->second)
            ::close(context_->fd);
        context_->fd = -1;
        context_.reset();
    }

    // An idle connection has nothing to read; something readable means the
    // server closed it (or it is out of step), so it must not be reused.
    bool closed_while_idle() const {
        pollfd waiting{context_->fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) != 0;
    }

    void mark_idle(std::chrono::steady_clock::time_point at) { idle_since_ = at; }
    std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

private:
    ContextPtr context_;
    std::optional<std::pair<dev_t, ino_t>> socket_;  // the socket's identity at connect
    std::chrono::steady_clock::time_point idle_since_{};
};

enum class JsonSupport { unknown, module, functions };

namespace {

// Counts the forks this process came out of (0 in the first process), so a
// pool notices without a system call that it runs in a child.
std::atomic<unsigned> forks_seen{0};

unsigned fork_generation() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { forks_seen.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return forks_seen.load(std::memory_order_relaxed);
}

struct PoolState {
    Endpoint endpoint;
    Clock clock;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
    std::uint64_t generation = 0;
    unsigned owner = fork_generation();

    std::mutex json_mutex;
    std::atomic<JsonSupport> json_support{JsonSupport::unknown};

    PoolState(Endpoint e, Clock c) : endpoint(std::move(e)), clock(std::move(c)) {
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    }

    // Drops every connection without a word to the server, in a child made by
    // fork(): a mutex may have been held by a thread that the child lacks.
    void forget() {
        std::destroy_at(&mutex);
        std::construct_at(&mutex);
        std::destroy_at(&json_mutex);
        std::construct_at(&json_mutex);
        for (auto& connection : idle) connection->abandon();
        idle.clear();
        ++generation;
        owner = fork_generation();
    }

    std::unique_ptr<Connection> take_idle() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return nullptr;
        auto connection = std::move(idle.back());
        idle.pop_back();
        return connection;
    }
};

// A connection lent by the pool for one command or pipeline.
class Lease {
public:
    explicit Lease(PoolState& pool) : pool_(pool) {
        if (pool_.owner != fork_generation()) pool_.forget();
        generation_ = pool_.generation;
        const auto now = pool_.clock();
        while ((connection_ = pool_.take_idle()))
            if (now - connection_->idle_since() < kLongestIdle && !connection_->closed_while_idle()) return;
        connection_ = std::make_unique<Connection>(pool_.endpoint);
    }

    ~Lease() {
        if (!connection_ || !connection_->healthy()) return;
        connection_->mark_idle(pool_.clock());
        std::lock_guard lock(pool_.mutex);
        if (generation_ == pool_.generation) pool_.idle.push_back(std::move(connection_));
    }

    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

private:
    PoolState& pool_;
    std::unique_ptr<Connection> connection_;
    std::uint64_t generation_ = 0;
};

// The server knows the JSON commands only when a module brought them. (Asked
// with COMMAND INFO, which no server setting refuses, unlike MODULE.)
bool knows_json_commands(const Outcome& info) {
    if (info.error || !info.value.is_array() || info.value.empty()) return false;
    for (const auto& command : info.value)
        if (!command.is_array()) return false;
    return true;
}

void load_function_library(Connection& connection) {
    connection.run({"FUNCTION", "LOAD", "REPLACE", json_function_library()}).take();
}

// Asks the server once whether it has the JSON module; without it, (re)loads
// the project's function library, so that an older copy in the server is
// replaced by this build's.
JsonSupport json_support(PoolState& pool) {
    JsonSupport known = pool.json_support.load(std::memory_order_acquire);
    if (known != JsonSupport::unknown) return known;
    std::lock_guard lock(pool.json_mutex);
    known = pool.json_support.load(std::memory_order_relaxed);
    if (known != JsonSupport::unknown) return known;
    Lease lease(pool);
    known = knows_json_commands(lease->run({"COMMAND", "INFO", "JSON.SET", "JSON.GET", "JSON.DEL"}))
                ? JsonSupport::module
                : JsonSupport::functions;
    if (known == JsonSupport::functions) {
        // A login without the right to load functions (the proxy's) runs
        // no JSON command, or runs the library the agent has loaded.
        Outcome loaded = lease->run({"FUNCTION", "LOAD", "REPLACE", json_function_library()});
        if (loaded.error && loaded.error->rfind("NOPERM", 0) != 0) loaded.take();
    }
    pool.json_support.store(known, std::memory_order_release);
    return known;
}

bool runs_on_library(PoolState& pool, const std::vector<std::string>& words) {
    return !words.empty() && is_json_command(words[0]) && json_support(pool) == JsonSupport::functions;
}

}  // namespace

struct Pool::Impl : PoolState {
    using PoolState::PoolState;
};

Pool::Pool(Endpoint endpoint, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(clock))) {}
Pool::~Pool() = default;

const Endpoint& Pool::endpoint() const {
    return impl_->endpoint;
}

std::size_t Pool::idle_connections() {
    std::lock_guard lock(impl_->mutex);
    return impl_->idle.size();
}

void Pool::forget_connections_after_fork() {
    impl_->forget();
}

bool Pool::has_json_module() {
    return json_support(*impl_) == JsonSupport::module;
}

// A JSON command that finds the function library gone (server restarted,
// FUNCTION FLUSH) is run again once after the library is loaded anew.
json Pool::command(const std::vector<std::string>& words) {
    if (!runs_on_library(*impl_, words)) {
        Lease lease(*impl_);
        return lease->run(words).take();
    }
    const auto translated = json_command_words(words, false);
    Lease lease(*impl_);
    Outcome outcome = lease->run(translated);
    if (is_missing_function(outcome)) {
        load_function_library(*lease);
        outcome = lease->run(translated);
    }
    return outcome.take();
}

std::vector<json> Pool::pipeline(const std::vector<std::vector<std::string>>& commands) {
    if (commands.empty()) return {};
    std::vector<bool> on_library(commands.size(), false);
    std::vector<std::vector<std::string>> translated;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        on_library[i] = runs_on_library(*impl_, commands[i]);
        if (on_library[i] && translated.empty()) translated = commands;
        if (on_library[i]) translated[i] = json_command_words(commands[i], false);
    }
    const auto& sent = translated.empty() ? commands : translated;
    Lease lease(*impl_);
    std::vector<Outcome> outcomes = lease->run_all(sent);
    bool reloaded = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!on_library[i] || !is_missing_function(outcomes[i])) continue;
        if (!reloaded) load_function_library(*lease);
        reloaded = true;
        outcomes[i] = lease->run(sent[i]);
    }
    std::vector<json> replies;
    replies.reserve(outcomes.size());
    for (auto& outcome : outcomes) replies.push_back(outcome.take());
    return replies;
}

std::vector<json> Pool::transaction(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::vector<std::string>> sent = commands;
    for (auto& words : sent)
        if (runs_on_library(*impl_, words)) words = json_command_words(words, false);
    Lease lease(*impl_);
    json replies = lease->run_transaction(sent).take();
    if (!replies.is_array()) throw ResponseError("EXEC gave no list of replies");
    return std::vector<json>(replies.begin(), replies.end());
}

// --- Subscriber ---

struct Subscriber::Impl {
    Endpoint endpoint;
    Clock clock;
    ContextPtr context;
    std::set<std::string> channels;
    std::deque<Message> waiting;
    std::chrono::steady_clock::time_point last_sent{};

    void send(const char* verb, const std::vector<std::string>& names) {
        std::vector<std::string> words{verb};
        words.insert(words.end(), names.begin(), names.end());
        append(context.get(), words);
        last_sent = clock();
        int done = 0;
        while (!done)
            if (redisBufferWrite(context.get(), &done) != REDIS_OK) fail();
    }

    [[noreturn]] void fail() {
        std::string text = context ? context->errstr : "no connection";
        context.reset();
        throw ConnectionError("Connection to Redis broke: " + text);
    }

    // Opens the connection when there is none and subscribes to what is held.
    // Holding no channel, the connection is an ordinary client of the server,
    // which closes it when it stays idle: one idle kLongestIdle, or closed
    // by the server, is replaced.
    void ensure_connected() {
        if (context && channels.empty() && !open_while_idle()) context.reset();
        if (context) return;
        context = connect(endpoint);
        last_sent = clock();
        if (!channels.empty()) subscribe(std::vector<std::string>(channels.begin(), channels.end()));
    }

    // Reads what the connection holds without waiting (the confirmations of
    // the last unsubscription, messages of channels no longer held; nothing
    // else comes without a channel) until the socket has nothing more or
    // shows its end.
    bool open_while_idle() {
        if (clock() - last_sent >= kLongestIdle) return false;
        while (true) {
            pollfd readable{context->fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return true;
            if (ready < 0 || redisBufferRead(context.get()) != REDIS_OK) return false;
            void* raw = nullptr;
            while (true) {
                if (redisGetReplyFromReader(context.get(), &raw) != REDIS_OK) return false;
                if (raw == nullptr) break;
                freeReplyObject(raw);
            }
        }
    }

    // Keeps a published message; says whether the reply confirmed a subscription.
    bool take(const redisReply* reply) {
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return false;
        const std::string kind(reply->element[0]->str, reply->element[0]->len);
        if (kind == "subscribe") return true;
        const std::size_t offset = kind == "pmessage" ? 1 : 0;
        if (kind != "message" && kind != "pmessage") return false;
        std::string channel(reply->element[1 + offset]->str, reply->element[1 + offset]->len);
        if (!channels.count(channel)) return false;
        waiting.push_back({std::move(channel),
                           std::string(reply->element[2 + offset]->str, reply->element[2 + offset]->len)});
        return false;
    }

    // Waits for one confirmation per new channel, so that a message published
    // after subscribe() returns cannot be missed.
    void subscribe(const std::vector<std::string>& names) {
        send("SUBSCRIBE", names);
        std::size_t confirmed = 0;
        while (confirmed < names.size()) {
            void* raw = nullptr;
            if (redisGetReply(context.get(), &raw) != REDIS_OK || raw == nullptr) fail();
            ReplyPtr reply(static_cast<redisReply*>(raw));
            if (reply->type == REDIS_REPLY_ERROR) throw ResponseError(std::string(reply->str, reply->len));
            if (take(reply.get())) ++confirmed;
        }
    }

    // Moves every reply already read from the socket into `waiting`.
    void drain_buffered() {
        while (true) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(context.get(), &raw) != REDIS_OK) fail();
            if (raw == nullptr) return;
            ReplyPtr reply(static_cast<redisReply*>(raw));
            take(reply.get());
        }
    }

    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{context->fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno != EINTR) fail();
        return ready > 0;
    }
};

Subscriber::Subscriber(Endpoint endpoint, Clock clock) : impl_(std::make_unique<Impl>()) {
    impl_->endpoint = std::move(endpoint);
    impl_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}
Subscriber::~Subscriber() = default;

void Subscriber::subscribe(const std::vector<std::string>& channels) {
    if (channels.empty()) return;
    impl_->ensure_connected();
    impl_->channels.insert(channels.begin(), channels.end());
    impl_->subscribe(channels);
}

void Subscriber::unsubscribe(const std::vector<std::string>& channels) {
    if (channels.empty())
        impl_->channels.clear();
    else
        for (const auto& channel : channels) impl_->channels.erase(channel);
    if (impl_->context) impl_->send("UNSUBSCRIBE", channels);
}

std::optional<Subscriber::Message> Subscriber::next(std::chrono::milliseconds timeout) {
    impl_->ensure_connected();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        impl_->drain_buffered();
        if (!impl_->waiting.empty()) {
            Message message = std::move(impl_->waiting.front());
            impl_->waiting.pop_front();
            return message;
        }
        if (!impl_->wait_readable(deadline)) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            continue;
        }
        if (redisBufferRead(impl_->context.get()) != REDIS_OK) impl_->fail();
    }
}

}  // namespace platform::redis
