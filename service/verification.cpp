/*
 * Answers request lines from squid by asking Redis whether the client address is in a set.
 * run_helper() chooses between an inherited socket and descriptors 0 and 1, then drives the event
 * loop on which the callbacks run. read_lines() takes a line, handle_line() parses it into a
 * LoginVerification and starts a look-up, and the look-up's callback queues the reply on the
 * Writer. The next line is read without waiting for that look-up, so a channel ID, where given,
 * ties a reply to its request. An empty string from the Reader ends the input, after which the
 * pool is closed and the loop winds down.
 */
#include "service/verification.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

#include "platform/heap.hpp"
#include "platform/ipaddr.hpp"
#include "platform/logging.hpp"

namespace service::verification {

namespace asio = boost::asio;
using platform::logging::Level;

namespace {

// The Redis set in which is_rule_matching_ip() looks for the client address.
constexpr const char* kLoggedIn = "s_logged_in_devices";

platform::logging::Logger& logger() {
    return platform::logging::get_logger("service.verification");
}

void log_error(const std::string& message) {
    logger().log(Level::error, message, platform::logging::current_stack(1));
}

// The process's one loop, its channel and reply stream.
struct Channel {
    std::unique_ptr<asio::posix::stream_descriptor> input;
    std::unique_ptr<asio::posix::stream_descriptor> output;  // the input itself on a shared socket
    std::unique_ptr<Reader> reader;
    std::unique_ptr<Writer> writer;
};
// Filled by accept_socket() or stdio() and emptied when run_helper() ends. It is global, so only
// one helper can run in a process at a time.
Channel channel;

// Decodes each sequence to its code point instead of checking only the byte pattern. The bytes E2
// 82 AC, for example, give 0x20AC, which is above the three-byte minimum of 0x800 and is accepted.
bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence would lie past the end, so the text is cut off inside a
        // character.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to
        // 0, below the two-byte minimum of 0x80, and fails here.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The channel ID of a field that reads as an integer (digits with an
// optional sign): its digits without sign or leading zeros, or empty for -1
// (none). Nothing when the field is no integer.
std::optional<std::string> channel_of(const std::string& field) {
    std::size_t at = 0;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
    // An empty field or a lone sign is no integer. This is what lets "-" be read as an address
    // field and not as a channel ID.
    if (at == field.size()) return std::nullopt;
    for (std::size_t i = at; i < field.size(); ++i)
        if (field[i] < '0' || field[i] > '9') return std::nullopt;
    while (at + 1 < field.size() && field[at] == '0') ++at;
    std::string digits = field.substr(at);
    if (digits == "0") negative = false;
    if (negative && digits == "1") return std::string();
    return (negative ? "-" : "") + digits;
}

// Uses the parser's exception as the test; the parsed address itself is not needed.
bool is_ip_address(const std::string& text) {
    try {
        platform::ipaddr::parse_address(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void trim_heap() {
    platform::heap::give_back();
}

// --- RedisReader

RedisReader& RedisReader::open(asio::io_context& io) {
    // Must run before a look-up. Without a pool, is_rule_matching_ip() logs an error and passes
    // false, and get_devices() passes an empty object.
    pool = platform::redis::open_or_exit(io, platform::redis::Endpoint{"localhost", 6379, db_num}, 1, 20,
                                         [](const std::string& line) { log_error(line); });
    return *this;
}

void RedisReader::close(asio::io_context& io, std::function<void()> done) {
    // Whether a pool was open is noted when the callback is built, so the callback does not depend
    // on the state of pool after closing. done is called in either case.
    platform::redis::AsyncPool::close_when_idle(io, pool, [opened = pool != nullptr, done = std::move(done)] {
        if (opened) trim_heap();
        done();
    });
}

// The result arrives through done, which may run before this method returns: a missing client or a
// closed pool calls it at once.
void RedisReader::is_rule_matching_ip(const std::optional<std::string>& client_ip,
                                      std::function<void(bool)> done) {
    if (!client_ip) {
        trim_heap();
        done(false);
        return;
    }
    if (!pool) {
        log_error("Exception encountered checking if ip has rules assigned to it : the pool is closed");
        trim_heap();
        done(false);
        return;
    }
    // SISMEMBER replies 1 for a member and 0 otherwise, so only a single reply equal to 1 counts
    // as a match.
    pool->sequence(
        {{"SISMEMBER", kLoggedIn, *client_ip}},
        [done = std::move(done)](std::exception_ptr error, json replies) {
            bool match = false;
            try {
                // Rethrown inside the try so that a failed command and an unexpected reply are
                // logged by the same handler. In both cases match keeps its initial false.
                if (error) std::rethrow_exception(error);
                match = replies.size() == 1 && replies[0] == 1;
            } catch (const std::exception& failure) {
                log_error(std::string("Exception encountered checking if ip has rules assigned to it : ") +
                          failure.what());
            }
            trim_heap();
            done(match);
        },
        lookup_time_limit);
}

// Passes on the parsed content of the "devices" key. A missing pool or a failed command gives an
// empty object, while a null reply is passed on as null.
void RedisReader::get_devices(std::function<void(json)> done) {
    if (!pool) {
        done(json::object());
        return;
    }
    // JSON.GET is sent from this callback, so it goes out only after SELECT has succeeded. The
    // lambda is mutable because it moves done on into the inner one.
    pool->command({"SELECT", "11"}, [this, done = std::move(done)](std::exception_ptr error, json) mutable {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                log_error(std::string("Exception encountered retrieving devices info forom redis : ") +
                          failure.what());
            }
            trim_heap();
            done(json::object());
            return;
        }
        pool->command(
            {"JSON.GET", "devices"}, [done = std::move(done)](std::exception_ptr failed, json reply) {
                json devices_data = json::object();
                try {
                    if (failed) std::rethrow_exception(failed);
                    devices_data = reply;
                    if (!reply.is_null()) devices_data = json::parse(reply.get<std::string>());
                } catch (const std::exception& failure) {
                    log_error(std::string("Exception encountered retrieving devices info forom redis : ") +
                              failure.what());
                }
                trim_heap();
                done(devices_data);
            });
    });
}

// --- LoginVerification

LoginVerification::LoginVerification(const std::string& line) {
    // Checked before anything is taken from the line, so a refused line leaves no request object
    // and its reply carries no channel ID.
    if (!valid_utf8(line)) throw RequestError("the request line is no UTF-8 text");
    std::string text;
    text.reserve(line.size());
    for (const char c : line)
        if (c != '\n') text.push_back(c);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits at every single blank, so two blanks in a row give an empty field, and even an empty
    // text gives one field. fields[0] therefore exists below.
    while (true) {
        const auto blank = text.find(' ', start);
        fields.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    std::size_t next = 0;
    if (const auto id = channel_of(fields[0])) {
        _channel = *id;
        next = 1;
    }
    // Reached by a line such as "7", whose only field was taken as the channel ID.
    if (next >= fields.size()) throw RequestError("the request line names no client address");
    const std::string& address = fields[next];
    // A dash stands for no client, so _client is not assigned.
    if (address == "-") return;
    _client = is_ip_address(address) ? std::optional<std::string>(address) : std::nullopt;
}

std::optional<std::string> LoginVerification::client() const {
    if (!_client) throw RequestError("the request names no client");
    return *_client;
}

// With channel "7" and result "OK" the reply is "7 OK" and a newline; without a channel ID it is
// "OK" and a newline.
std::string LoginVerification::make_response(const std::optional<std::string>& result) const {
    std::string response;
    if (!_channel.empty()) response = _channel;
    if (result) response += (response.empty() ? "" : " ") + *result;
    response += "\n";
    trim_heap();
    return response;
}

// --- handle_line

void handle_line(RedisReader& redis_helper_conn, const std::string& line) {
    // Captures nothing, so the look-up callback can keep a copy after handle_line() has returned.
    const auto answer = [](const LoginVerification& request, const std::string& result) {
        const std::string response = request.make_response(result);
        channel.writer->write(response);
        trim_heap();
    };
    const auto failed = [&](const std::exception& error, const std::optional<LoginVerification>& request) {
        log_error(std::string("Exception encountered handling request: ") + error.what());
        answer(request ? *request : LoginVerification("- -"), "BH");
    };
    std::optional<LoginVerification> request;
    std::optional<std::string> client;
    try {
        request.emplace(line);
        client = request->client();
    } catch (const std::exception& error) {
        failed(error, request);
        return;
    }
    // The callback owns a copy of the request because it can run after this function's locals are
    // gone. A member of the set is answered with ERR, anything else with OK.
    redis_helper_conn.is_rule_matching_ip(
        client, [answer, request = *request](bool match) { answer(request, match ? "ERR" : "OK"); });
}

// --- streams

void Writer::write(std::string line, std::function<void()> drained) {
    // Lines wait in the queue while a write is running, because overlapping async_write calls on
    // one stream could mix their bytes.
    queue_.emplace_back(std::move(line), std::move(drained));
    if (!busy_) next();
}

void Writer::next() {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    // The buffer only refers to the text, so the front entry must stay in the queue until the
    // write has completed.
    asio::async_write(stream_, asio::buffer(queue_.front().first),
                      [this](const boost::system::error_code& error, std::size_t) {
                          // Moved out first, since pop_front() destroys the entry. busy_ is still
                          // true while drained runs, so a write made from it is queued and picked
                          // up by the next() below.
                          auto drained = std::move(queue_.front().second);
                          queue_.pop_front();
                          if (error) log_error("Exception encountered writing a reply: " + error.message());
                          if (drained) drained();
                          next();
                      });
}

// Hands over one line with its newline. At the end of input it gives the unterminated rest, if
// there is any, and after that empty strings.
void Reader::read_line(std::function<void(const boost::system::error_code&, std::string)> done) {
    const auto take = [this](std::size_t count) {
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<long>(count));
        buffer_.consume(count);
        return line;
    };
    // The stream has already ended, so done is called directly and no new read is started.
    if (ended_) {
        done({}, take(buffer_.size()));
        return;
    }
    asio::async_read_until(
        stream_, buffer_, '\n',
        [this, take, done = std::move(done)](const boost::system::error_code& error, std::size_t n) {
            if (!error) {
                // async_read_until may have read past the newline; n counts only up to and
                // including it, and the surplus stays in buffer_ for the next call.
                done({}, take(n));
            } else if (error == asio::error::eof) {
                ended_ = true;
                done({}, take(buffer_.size()));
            } else {
                done(error, {});
            }
        });
}

// Returns a new descriptor that the caller owns, or nothing when descriptors 0 and 1 are not one
// and the same socket. Failed system calls and a socket of another type throw.
std::optional<int> squid_inherited_socket() {
    struct stat stat_in {};
    struct stat stat_out {};
    if (::fstat(0, &stat_in) != 0 || ::fstat(1, &stat_out) != 0)
        throw std::system_error(errno, std::generic_category(), "the status of descriptor 0 or 1");
    // The same device and inode on both descriptors mean one shared object; S_ISSOCK then rules
    // out cases such as a terminal open on both.
    const bool shared =
        stat_in.st_dev == stat_out.st_dev && stat_in.st_ino == stat_out.st_ino && S_ISSOCK(stat_in.st_mode);
    trim_heap();
    if (!shared) return std::nullopt;
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        throw std::system_error(errno, std::generic_category(), "the socket on descriptor 0");
    if (type != SOCK_STREAM) throw std::runtime_error("the socket on descriptor 0 is no stream socket");
    // The stream built on the result closes its descriptor when destroyed, so it gets a copy and
    // descriptor 0 stays open.
    const int fd = ::dup(0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    return fd;
}

namespace {

// Gives stdio() copies that its streams can own and close without closing descriptors 0 and 1.
int duplicate(int fd) {
    const int copy = ::dup(fd);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
    return copy;
}

// Takes ownership of sock. Reader and Writer share the one stream, so channel.output stays null.
void accept_socket(asio::io_context& io, int sock) {
    channel.input = std::make_unique<asio::posix::stream_descriptor>(io, sock);
    channel.reader = std::make_unique<Reader>(*channel.input);
    channel.writer = std::make_unique<Writer>(*channel.input);
    trim_heap();
}

void stdio(asio::io_context& io) {
    // Descriptor 1 first, so a bad one fails before 0 is touched.
    channel.output = std::make_unique<asio::posix::stream_descriptor>(io, duplicate(1));
    channel.writer = std::make_unique<Writer>(*channel.output);
    channel.input = std::make_unique<asio::posix::stream_descriptor>(io, duplicate(0));
    channel.reader = std::make_unique<Reader>(*channel.input);
    trim_heap();
}

// Reads lines until the end of input, each handed to its own look-up.
void read_lines(asio::io_context& io, RedisReader& redis_db, std::function<void(std::exception_ptr)> ended) {
    // Each read is started from the callback of the one before, so at most one is pending. ended
    // is moved along the chain and called once, with null at a normal end.
    channel.reader->read_line([&io, &redis_db, ended = std::move(ended)](
                                  const boost::system::error_code& error, std::string line) mutable {
        if (error) {
            ended(std::make_exception_ptr(std::system_error(error, "reading a request line")));
            return;
        }
        // A blank request line still holds its newline, so an empty string can only mean the end
        // of input.
        if (line.empty()) {
            ended(nullptr);
            return;
        }
        handle_line(redis_db, line);
        trim_heap();
        read_lines(io, redis_db, std::move(ended));
    });
}

}  // namespace

void run_helper() {
    // squid may close the channel while an answer is on its way: that write
    // fails (and is logged) instead of ending the helper.
    ::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    // The channel's streams belong to this loop: they go before it does.
    struct ChannelRelease {
        // The reader and writer go before the streams they were built on. As this object is
        // declared after io, its destructor also runs before that of io.
        ~ChannelRelease() {
            channel.reader.reset();
            channel.writer.reset();
            channel.input.reset();
            channel.output.reset();
        }
    } release_channel;
    auto& root = platform::logging::get_logger();
    if (root.handlers().empty()) {
        // Log lines go to descriptor 2 because descriptor 1 may carry the replies. Handlers that
        // are already set up are left alone.
        auto handler = std::make_shared<platform::logging::StreamHandler>(2);
        handler->set_formatter(std::make_shared<platform::logging::Formatter>("%(message)s"));
        root.add_handler(handler);
        root.set_level(Level::warning);
    }
    if (!channel.reader || !channel.writer) {
        if (const auto sock = squid_inherited_socket()) {
            accept_socket(io, *sock);
        } else {
            logger().warning("Helper failed to detect squid socket, using stdio.");
            stdio(io);
        }
    }
    RedisReader redis_db(11);
    redis_db.open(io);
    std::exception_ptr failure;
    bool finished = false;
    read_lines(io, redis_db, [&](std::exception_ptr error) {
        // The error is kept and not thrown here, so look-ups under way can finish before the pool
        // closes and sets finished.
        failure = error;
        redis_db.close(io, [&] { finished = true; });
    });
    // Runs one handler at a time so that finished is checked after each; it also stops if the loop
    // runs out of work.
    while (!finished && io.run_one() > 0) {
    }
    // Replies already queued still go out before the helper ends.
    while (io.poll_one() > 0) {
    }
    // Thrown only after the queued replies have had their turn, so a read error does not discard
    // them.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace service::verification
