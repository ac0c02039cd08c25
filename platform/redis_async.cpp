/*
 * Runs Redis commands from an event loop without blocking it: a connection object lets hiredis
 * drive a socket that Boost.Asio watches, and a pool hands such connections out. A command or
 * sequence goes through acquire(), which picks an idle connection, opens a new one or queues the
 * request; send() then passes the words to hiredis, and the reply's callback calls release()
 * before the caller hears the result. The pool's count of connections, its idle list and its queue
 * of waiters are changed on the loop's thread without locks. open() has to come first, since it
 * learns how JSON words are to be translated. The callbacks hold a plain pointer to the pool, so
 * it must outlive the commands under way.
 */
#include "platform/redis_async.hpp"

#include <boost/asio/steady_timer.hpp>
#include "platform/heap.hpp"
#include "platform/redis_reply.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace platform::redis {

namespace asio = boost::asio;

namespace {

std::string where(const Endpoint& endpoint) {
    return endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

// One hiredis asynchronous context, its socket watched by the loop. The
// hooks hiredis calls (add/del read/write, cleanup) start and stop readiness
// waits; a wait that fires hands the socket back to hiredis.
class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
public:
    using Reply = AsyncPool::Reply;

    // Opens nothing yet. connect() is separate because its hooks call shared_from_this(), which
    // needs the object to be owned by a shared_ptr already.
    AsyncConnection(asio::io_context& io, const Endpoint& endpoint) : socket_(io), endpoint_(endpoint) {}

    ~AsyncConnection() {
        if (context_ != nullptr) {
            redisAsyncContext* context = context_;
            // Cleared first, because redisAsyncFree() calls back into this object through the
            // cleanup hook and fails replies still due.
            context_ = nullptr;
            redisAsyncFree(context);
        }
        forget_socket();
    }

    // Starts connecting and selects the database; `ready` runs once, on the
    // loop, when the connection can take commands or has failed.
    void connect(std::function<void(std::exception_ptr)> ready) {
        // Settled before a context exists, so a password file that cannot be read throws with
        // nothing to clean up.
        login_ = endpoint_.login ? endpoint_.login : process_login();
        context_ = redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port);
        if (context_ == nullptr || context_->err != 0) {
            // The text is copied here because errstr belongs to the context, which is freed on the
            // next line.
            const std::string text = context_ ? context_->errstr : "out of memory";
            if (context_ != nullptr) redisAsyncFree(context_);
            context_ = nullptr;
            // An immediate failure is thrown and `ready` is not called; a later one reaches
            // `ready`. Callers have to handle both ways.
            throw ConnectionError("Error connecting to " + where(endpoint_) + ": " + text);
        }
        context_->data = this;
        // The descriptor is only lent to the loop: hiredis still owns it and closes it (see
        // forget_socket()).
        socket_.assign(context_->c.fd);
        context_->ev.data = this;
        context_->ev.addRead = [](void* self) { static_cast<AsyncConnection*>(self)->want_read(true); };
        context_->ev.delRead = [](void* self) { static_cast<AsyncConnection*>(self)->want_read(false); };
        context_->ev.addWrite = [](void* self) { static_cast<AsyncConnection*>(self)->want_write(true); };
        context_->ev.delWrite = [](void* self) { static_cast<AsyncConnection*>(self)->want_write(false); };
        context_->ev.cleanup = [](void* self) { static_cast<AsyncConnection*>(self)->cleaned_up(); };
        // Must follow the hooks above: setting this callback makes hiredis ask for a write wait at
        // once, as the first writable event is how it notices that the connection stands.
        redisAsyncSetConnectCallback(context_, [](const redisAsyncContext* context, int status) {
            auto* self = static_cast<AsyncConnection*>(context->data);
            if (status != REDIS_OK) {
                self->broken_ = true;
                self->finish_connect(std::make_exception_ptr(ConnectionError(
                    "Error connecting to " + where(self->endpoint_) + ": " + context->errstr)));
            } else {
                self->sign_in();
            }
        });
        redisAsyncSetDisconnectCallback(context_, [](const redisAsyncContext* context, int) {
            auto* self = static_cast<AsyncConnection*>(context->data);
            if (self != nullptr) self->lost();
        });
        // Storing it last is early enough, since the connect callback runs from a loop handler and
        // not from within this call.
        connect_ready_ = std::move(ready);
    }

    // Calls `done` with either an error or a reply. On a broken connection that happens before
    // send() returns, so callers must have their own state in order before they call it.
    void send(const std::vector<std::string>& words, Reply done) {
        if (broken_ || context_ == nullptr) {
            done(std::make_exception_ptr(ConnectionError("Connection to Redis broke")), nullptr);
            return;
        }
        // hiredis formats the words into its output buffer during the call, so pointers into
        // `words` need to hold no longer than that. The separate lengths let a word contain zero
        // bytes.
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const auto& word : words) {
            argv.push_back(word.data());
            lens.push_back(word.size());
        }
        // hiredis carries one raw pointer per command, so the callback moves to the heap; the
        // unique_ptr in the reply handler takes it back and frees it.
        auto* pending = new Reply(std::move(done));
        const int sent = redisAsyncCommandArgv(
            context_,
            [](redisAsyncContext* context, void* raw, void* privdata) {
                std::unique_ptr<Reply> callback(static_cast<Reply*>(privdata));
                // hiredis frees the reply when this handler returns, so nothing may keep a pointer
                // into it.
                auto* reply = static_cast<redisReply*>(raw);
                // A null reply means the connection ended before the answer came. errstr is empty
                // when it was closed without an error, hence the substitute text.
                if (reply == nullptr) {
                    const std::string text = context->errstr[0] ? context->errstr : "connection closed";
                    (*callback)(
                        std::make_exception_ptr(ConnectionError("Connection to Redis broke: " + text)),
                        nullptr);
                } else if (reply->type == REDIS_REPLY_ERROR) {
                    (*callback)(std::make_exception_ptr(ResponseError(std::string(reply->str, reply->len))),
                                nullptr);
                } else {
                    (*callback)(nullptr, detail::reply_to_json(reply));
                }
            },
            pending, static_cast<int>(words.size()), argv.data(), lens.data());
        // A refused command is not queued and its handler will not run, so the callback is
        // reclaimed and failed here.
        if (sent != REDIS_OK) {
            std::unique_ptr<Reply> callback(pending);
            broken_ = true;
            (*callback)(std::make_exception_ptr(ConnectionError("Connection to Redis broke")), nullptr);
        }
    }

    // Drops the connection at once; replies still due fail now.
    void abort() {
        if (context_ == nullptr) return;
        // Both members change before the free, because redisAsyncFree() runs the callbacks still
        // due. These may call release(), which must see the connection as unhealthy, and its
        // disconnect() must find no context left to close. Called from inside a hiredis callback,
        // the free itself is put off until that callback returns.
        broken_ = true;
        redisAsyncContext* context = context_;
        context_ = nullptr;
        redisAsyncFree(context);
        forget_socket();
    }

    // Tells what the loop has handled so far; closed_while_idle() asks the socket itself.
    bool healthy() const { return !broken_ && context_ != nullptr; }

    // An idle connection has nothing to read; something readable means the
    // server closed it (or it is out of step), although the loop may not
    // have seen it yet.
    bool closed_while_idle() const {
        // The zero timeout makes poll() return at once. 0 means nothing to read; 1 (data or
        // hang-up) and -1 (poll failed) both count as closed. It reads context_, so healthy() has
        // to be checked first.
        pollfd waiting{context_->c.fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) != 0;
    }

    // The time must come from the pool's clock, as acquire() compares it with that clock.
    void mark_idle(std::chrono::steady_clock::time_point at) { idle_since_ = at; }
    std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

    // Closes the connection; replies still due fail.
    void disconnect() {
        if (context_ == nullptr) return;
        broken_ = true;
        // Gentler than abort(): hiredis takes no new commands and frees the context once no reply
        // is due, which clears context_ through cleaned_up().
        redisAsyncDisconnect(context_);
    }

private:
    // The login goes first, so the database is chosen as the signed-in user.
    void sign_in() {
        if (!login_) {
            select_database();
            return;
        }
        // The callback holds the connection, so it lives until the server has answered.
        send(detail::auth_words(*login_), [self = shared_from_this()](std::exception_ptr error, const json&) {
            if (!error) {
                self->select_database();
                return;
            }
            // An exception_ptr cannot be read directly, so it is rethrown to get its text. A
            // refused login thus becomes a ConnectionError naming the server.
            std::string text = "refused";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                text = failure.what();
            }
            // The socket may still be open, but a connection that is not signed in must not count
            // as healthy.
            self->broken_ = true;
            self->finish_connect(std::make_exception_ptr(
                ConnectionError("Error connecting to " + where(self->endpoint_) + ": " + text)));
        });
    }

    void select_database() {
        // A new connection starts on database 0, so SELECT would be a wasted round trip.
        if (endpoint_.db == 0) {
            finish_connect(nullptr);
            return;
        }
        send({"SELECT", std::to_string(endpoint_.db)},
             [self = shared_from_this()](std::exception_ptr error, const json&) {
                 self->finish_connect(error);
             });
    }

    // Reports the outcome of connecting once: a later call, such as lost() on a connection long in
    // use, finds no callback and does nothing. Moving the callback out also ends a cycle, since
    // the pool's callbacks hold the very connection that stores them.
    void finish_connect(std::exception_ptr error) {
        if (!connect_ready_) return;
        auto ready = std::move(connect_ready_);
        connect_ready_ = nullptr;
        ready(error);
    }

    // Covers a drop during sign-in or SELECT too, where connect()'s caller is still waiting.
    void lost() {
        broken_ = true;
        finish_connect(
            std::make_exception_ptr(ConnectionError("Connection to " + where(endpoint_) + " lost")));
    }

    // hiredis may ask repeatedly, so at most one wait per direction is outstanding. Switching off
    // just clears the flag: a wait already started stays, and does nothing when it fires unless
    // reading was switched on again.
    void want_read(bool on) {
        reading_ = on;
        if (on && !read_waiting_) wait_read();
    }
    void want_write(bool on) {
        writing_ = on;
        if (on && !write_waiting_) wait_write();
    }

    void wait_read() {
        read_waiting_ = true;
        // A wait fires once and must be started anew. Its handler holds the connection, so the
        // object cannot vanish while the loop still refers to it.
        socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                               self->read_waiting_ = false;
                               // The error is set when forget_socket() cancelled the wait; the
                               // context may be gone by then.
                               if (error || self->context_ == nullptr || !self->reading_) return;
                               redisAsyncHandleRead(self->context_);
                               // Everything is checked again because the call above may have run
                               // callbacks that dropped the context, or hooks that already started
                               // the next wait.
                               if (self->context_ != nullptr && self->reading_ && !self->read_waiting_)
                                   self->wait_read();
                           });
    }

    void wait_write() {
        write_waiting_ = true;
        socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                               self->write_waiting_ = false;
                               if (error || self->context_ == nullptr || !self->writing_) return;
                               redisAsyncHandleWrite(self->context_);
                               // hiredis switches writing off once its buffer is sent. Waiting on
                               // regardless would spin, as an idle socket is nearly always
                               // writable.
                               if (self->context_ != nullptr && self->writing_ && !self->write_waiting_)
                                   self->wait_write();
                           });
    }

    // hiredis frees the context after this (on disconnect or free): the
    // socket is its to close, so the loop lets go of it without closing.
    void cleaned_up() {
        reading_ = writing_ = false;
        broken_ = true;
        context_ = nullptr;
        forget_socket();
    }

    // release() gives the descriptor up without closing it. Otherwise both the stream_descriptor
    // and hiredis would close the same number, which might belong to another file by then. The
    // is_open() check makes repeated calls harmless.
    void forget_socket() {
        if (!socket_.is_open()) return;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.release();
    }

    asio::posix::stream_descriptor socket_;
    Endpoint endpoint_;
    std::optional<Login> login_;
    redisAsyncContext* context_ = nullptr;
    std::function<void(std::exception_ptr)> connect_ready_;
    // reading_ and writing_ are what hiredis wants now; read_waiting_ and write_waiting_ tell
    // whether the loop has a wait outstanding. They differ after a switch-off, until the wait
    // fires.
    bool reading_ = false;
    bool writing_ = false;
    bool read_waiting_ = false;
    bool write_waiting_ = false;
    // Goes from false to true and not back: a broken connection is replaced, not repaired.
    bool broken_ = false;
    std::chrono::steady_clock::time_point idle_since_{};
};

// Corrects the bounds instead of refusing them: sizes 0 and 0 become 1 and 1, and 5 and 2 become 5
// and 5. max_size_ reads min_size_, so min_size_ must stay declared before it.
AsyncPool::AsyncPool(asio::io_context& io, Endpoint endpoint, std::size_t min_size, std::size_t max_size,
                     Clock clock)
    : io_(io),
      endpoint_(std::move(endpoint)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      min_size_(std::max<std::size_t>(min_size, 1)),
      max_size_(std::max(max_size, min_size_)) {}

AsyncPool::~AsyncPool() {
    close();
}

void AsyncPool::open() {
    // The JSON module question and the function library are the blocking
    // pool's; a pool of its own answers them once.
    json_module_ = Pool(endpoint_).has_json_module();
    std::exception_ptr failure;
    std::size_t pending = min_size_;
    std::vector<std::shared_ptr<AsyncConnection>> opened;
    for (std::size_t i = 0; i < min_size_; ++i) {
        auto connection = std::make_shared<AsyncConnection>(io_, endpoint_);
        connection->connect([&, connection](std::exception_ptr error) {
            if (error && !failure) failure = error;
            --pending;
        });
        opened.push_back(connection);
    }
    while (pending > 0) {
        // A stopped io_context makes run_one() return at once without running anything, so it is
        // restarted. Other handlers waiting on the same loop may run here too.
        if (io_.stopped()) io_.restart();
        io_.run_one();
    }
    // Thrown after all connections have reported; the first error wins, and none of them joins the
    // pool.
    if (failure) std::rethrow_exception(failure);
    for (auto& connection : opened) {
        connection->mark_idle(clock_());
        idle_.push_back(connection);
    }
    // Counts idle connections, taken ones and, later, those still connecting.
    all_ = opened.size();
}

// Calls `ready` at once when the pool is closed or an idle connection will do; otherwise later,
// from the loop or from release(). Whoever gets a connection must give it to release() once, or
// the count stays too high.
void AsyncPool::acquire(std::function<void(std::exception_ptr, std::shared_ptr<AsyncConnection>)> ready) {
    if (closed_) {
        ready(std::make_exception_ptr(ConnectionError("The Redis pool is closed")), nullptr);
        return;
    }
    const auto now = clock_();
    while (!idle_.empty()) {
        // Takes the one given back last, which has the best chance of still being fresh.
        auto connection = idle_.back();
        idle_.pop_back();
        // With a limit of 20 s, a connection idle for 19 s is used and one idle for exactly 20 s
        // is dropped. healthy() stands first because closed_while_idle() needs a context.
        if (connection->healthy() && now - connection->idle_since() < kLongestIdle &&
            !connection->closed_while_idle()) {
            ready(nullptr, connection);
            return;
        }
        --all_;
        connection->abort();
    }
    if (all_ >= max_size_) {
        waiting_.push_back(std::move(ready));
        return;
    }
    // The place is taken before the connection stands, so that requests arriving meanwhile cannot
    // push the pool past max_size_.
    ++all_;
    auto connection = std::make_shared<AsyncConnection>(io_, endpoint_);
    try {
        // `ready` is copied, not moved, because the catch block needs it when connect() throws.
        connection->connect([this, connection, ready](std::exception_ptr error) {
            if (error) {
                --all_;
                ready(error, nullptr);
            } else {
                ready(nullptr, connection);
            }
        });
    } catch (...) {
        --all_;
        ready(std::current_exception(), nullptr);
    }
}

// Takes back a connection from acquire(). A broken one gives up its place, and the longest-waiting
// request goes through acquire() again, which may open a replacement.
void AsyncPool::release(const std::shared_ptr<AsyncConnection>& connection) {
    if (closed_ || !connection->healthy()) {
        --all_;
        connection->disconnect();
        if (!waiting_.empty() && !closed_) {
            auto next = std::move(waiting_.front());
            waiting_.pop_front();
            acquire(std::move(next));
        }
        return;
    }
    // A waiter gets the connection directly, without a stop in the idle list, so a newer command
    // cannot overtake it.
    if (!waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next(nullptr, connection);
        return;
    }
    connection->mark_idle(clock_());
    idle_.push_back(connection);
}

void AsyncPool::command(std::vector<std::string> words, Reply done) {
    // Translated before a connection is taken, so a ResponseError for an unsupported path or
    // invalid JSON leaves command() itself and `done` is not called.
    if (!words.empty() && is_json_command(words[0])) words = json_command_words(words, json_module_);
    acquire([this, words = std::move(words), done = std::move(done)](
                std::exception_ptr error, std::shared_ptr<AsyncConnection> connection) mutable {
        if (error) {
            done(error, nullptr);
            return;
        }
        connection->send(words,
                         [this, connection, done = std::move(done)](std::exception_ptr failure, json reply) {
                             // Back to the pool before the caller's code runs, so the caller
                             // sees the connection idle again.
                             release(connection);
                             done(failure, std::move(reply));
                         });
    });
}

void AsyncPool::sequence(std::vector<std::vector<std::string>> commands, Reply done,
                         std::chrono::milliseconds time_limit) {
    for (auto& words : commands)
        if (!words.empty() && is_json_command(words[0])) words = json_command_words(words, json_module_);
    // Shared by the timer, the request for a connection and the reply callbacks; it lives until
    // the last of them has run.
    struct State {
        std::vector<std::vector<std::string>> commands;
        Reply done;
        std::shared_ptr<AsyncConnection> connection;
        std::unique_ptr<asio::steady_timer> timer;
        json replies = json::array();
        // The index of the next command to send, and so also the number sent so far.
        std::size_t next = 0;
        bool finished = false;
        bool timed_out = false;
    };
    auto state = std::make_shared<State>();
    state->commands = std::move(commands);
    state->done = std::move(done);
    const auto finish = [](const std::shared_ptr<State>& state, std::exception_ptr error, json reply) {
        // The timer and the last reply may both get here; the first one decides what `done`
        // receives.
        if (state->finished) return;
        state->finished = true;
        if (state->timer) state->timer->cancel();
        auto callback = std::move(state->done);
        callback(error, std::move(reply));
    };
    // Zero means no limit. The timer starts before acquire(), so time spent waiting for a
    // connection counts as well.
    if (time_limit > std::chrono::milliseconds::zero()) {
        state->timer = std::make_unique<asio::steady_timer>(io_, time_limit);
        state->timer->async_wait([state, finish, time_limit](const boost::system::error_code& error) {
            if (error || state->finished) return;
            state->timed_out = true;
            // Must come before the abort below, which fails the pending reply at once. That
            // failure passes through Step::run, which releases the connection and calls finish
            // again; `done` would otherwise get its text instead of the time-out's.
            finish(state,
                   std::make_exception_ptr(ConnectionError("No reply from Redis within " +
                                                           std::to_string(time_limit.count()) + " ms")),
                   nullptr);
            // The late reply is not awaited: the connection is dropped, which
            // gives its place in the pool back.
            if (auto connection = state->connection) connection->abort();
        });
    }
    // Sends the next command, or ends the sequence; the pending reply's
    // callback carries the state, so nothing refers to itself.
    struct Step {
        static void run(AsyncPool* pool, const std::shared_ptr<State>& state,
                        void (*finish)(const std::shared_ptr<State>&, std::exception_ptr, json),
                        std::exception_ptr failure, json reply) {
            // The first call brings no reply, which next == 0 shows. With two commands, the calls
            // see next as 0, 1 and 2: send the first, store a reply and send the second, store a
            // reply and finish. An empty list finishes in the first call with an empty array.
            if (state->next > 0 && !failure) state->replies.push_back(std::move(reply));
            if (failure || state->next == state->commands.size() || state->timed_out) {
                // With three commands, an error on the second leaves next at 2, below 3, so the
                // connection is aborted and the third is not sent. An error reply to the third
                // leaves next at 3, and the connection can be reused.
                auto held = std::move(state->connection);
                if (held) {
                    // Cut short, the connection is in no known state: not reused.
                    if (failure && state->next < state->commands.size()) held->abort();
                    pool->release(held);
                }
                finish(state, failure, failure ? json(nullptr) : std::move(state->replies));
                return;
            }
            // Counted up before sending, because send() on a broken connection calls back, and so
            // enters run() again, before it returns.
            const auto& words = state->commands[state->next++];
            state->connection->send(words, [pool, state, finish](std::exception_ptr e, json r) {
                run(pool, state, finish, e, std::move(r));
            });
        }
    };
    const auto advance = [this, finish](const std::shared_ptr<State>& state, std::exception_ptr failure,
                                        json reply) {
        // The plus sign turns the lambda, which captures nothing, into the plain function pointer
        // that Step::run takes.
        Step::run(this, state, +finish, failure, std::move(reply));
    };
    acquire([this, state, finish, advance](std::exception_ptr error,
                                           std::shared_ptr<AsyncConnection> connection) {
        if (error) {
            finish(state, error, nullptr);
            return;
        }
        if (state->finished) {  // timed out while waiting for a connection
            release(connection);
            return;
        }
        state->connection = connection;
        advance(state, nullptr, nullptr);
    });
}

void AsyncPool::close_when_idle(asio::io_context& io, std::unique_ptr<AsyncPool>& pool,
                                std::function<void()> done) {
    if (!pool) {
        done();
        return;
    }
    // Connections in use or still connecting count in size() but not in idle(): with 3 and 2, one
    // is busy and the check is repeated a second later.
    if (pool->idle() != pool->size()) {
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(1));
        // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled,
        // on return. `io` and `pool` are held by reference.
        timer->async_wait(
            [&io, &pool, timer, done = std::move(done)](const boost::system::error_code&) mutable {
                close_when_idle(io, pool, std::move(done));
            });
        return;
    }
    pool->close();
    // Reset before `done` runs, so `done` already finds the pointer empty.
    pool.reset();
    done();
}

void AsyncPool::close() {
    // Set first, so that a failed waiter which sends a new command from its callback is refused
    // instead of queued. A second call, as from the destructor, finds both lists empty.
    closed_ = true;
    for (auto& connection : idle_) connection->disconnect();
    // Taken connections stay counted; release() disconnects each and takes it off when its command
    // ends.
    all_ -= idle_.size();
    idle_.clear();
    while (!waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next(std::make_exception_ptr(ConnectionError("The Redis pool is closed")), nullptr);
    }
}

std::unique_ptr<AsyncPool> open_or_exit(boost::asio::io_context& io, Endpoint endpoint, std::size_t min_size,
                                        std::size_t max_size,
                                        const std::function<void(const std::string&)>& log_error) {
    try {
        auto pool = std::make_unique<AsyncPool>(io, std::move(endpoint), min_size, max_size);
        pool->open();
        return pool;
    } catch (const std::exception& error) {
        // The pool is already destroyed here, as it was local to the try block. std::exit() does
        // not unwind the callers, so their local objects are not destroyed.
        log_error(std::string("Unable to connect to Redis server: ") + error.what());
        heap::give_back();
        std::exit(1);
    }
}

}  // namespace platform::redis
