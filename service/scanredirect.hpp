#pragma once
// The antivirus block-page redirector's clients. Everything runs on the
// redirector's one Boost.Asio loop; operations report through callbacks that
// run on that loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/system/settings.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/logging.hpp"
#include "platform/mysql.hpp"
#include "platform/redis_async.hpp"

namespace service::scanredirect {

using json = nlohmann::ordered_json;

// How long a token read waits for its reply.
inline constexpr std::chrono::seconds token_read_limit{5};

// Gives freed heap memory back to the system.
void trim_heap();

// Reads the node's bearer token (member token of the JSON document "Cloud"
// in database 1) over a pool of 1 to 20 connections to localhost:6379 on
// database `db_num`.
class RedisReader {
public:
    explicit RedisReader(int db_num) : db_num(db_num) {}

    // Opens the pool (which connects); on failure logs, trims and ends the
    // process with exit status 1.
    RedisReader& enter(boost::asio::io_context& io);
    // Once no connection is taken (checked once a second), closes the pool
    // and calls `done` with `error`, the error that ended the scope, unchanged.
    void leave(boost::asio::io_context& io, std::exception_ptr error,
               std::function<void(std::exception_ptr)> done);

    // The token (text for a stored text token), or nothing on any failure
    // (logged), also when no reply came within token_read_limit.
    void get_node_token(std::function<void(std::optional<json>)> done);

    int db_num;
    std::unique_ptr<platform::redis::AsyncPool> pool;
};

// The HTTP session of one sign-in or request attempt: 5 retries after
// failures to connect or to read, back-off factor 3.
library::system::settings::RetrySession request_retry_session(
    int retries = 5, double back_off = 3,
    std::optional<library::system::settings::RetrySession> session_obj = std::nullopt);

// Bounds of the cloud client: each attempt's connect and answer time-outs,
// and the whole of one sign-in or request call (retries, back-off, sign-ins
// and the repeat included).
inline constexpr std::chrono::seconds cloud_connect_limit{5};
inline constexpr std::chrono::seconds cloud_answer_limit{15};
inline constexpr std::chrono::seconds cloud_call_limit{60};

// The redirector's own client of the cloud API. Sign-ins and requests block
// the loop while they run (one at a time); only entering reads the stored
// token asynchronously.
class CloudCommunication {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the service URLs through `settings` (throws when that fails or
    // there is no auth entry) and the client id and secret from the
    // registration file (a missing file or member leaves that field empty).
    explicit CloudCommunication(
        RedisReader& config_db, library::system::settings::Settings settings = {},
        const std::filesystem::path& registration_file = "/etc/vesk/cloud_registration.json");

    // Takes the stored token (nothing leaves it empty) and calls `done`.
    void enter(std::function<void(CloudCommunication&)> done);
    // Trims the heap and hands `error` on unchanged.
    std::exception_ptr leave(std::exception_ptr error);

    // The payload as plain JSON data; throws for one without JSON text
    // (invalid UTF-8).
    static json fixpayloadtype(const json& payload);

    // true when a new token was stored.
    bool authenticate_node();
    // The `results` of a 200 answer; false on failure; nothing for another
    // status.
    std::optional<json> communicate(const std::string& endpoint, const json& payload, bool post = false);

    RedisReader& config_db;
    json service_urls;
    std::string auth_endpoint;
    std::string id;
    std::string secret;
    std::string token;

    // The waits between retries and the clock of the call bound (tests
    // replace both).
    library::system::settings::Sleep sleep = library::system::settings::real_sleep;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Trust anchors for the cloud; empty: the system's store.
    std::string ca_file;

private:
    bool authenticate_node(Clock::time_point deadline);
    std::optional<json> communicate(const std::string& endpoint, const json& payload, bool post,
                                    Clock::time_point deadline, bool may_repeat);
    platform::http::Response send(platform::http::Request request, Clock::time_point deadline);
};

// The settings file's absence (its text is empty).
class FileNotFound : public std::runtime_error {
public:
    FileNotFound() : std::runtime_error("") {}
};

// Access to the node's local MySQL database without blocking the loop: the
// statements run on a small set of worker threads, one connection each, and
// their results come back on the loop.
class SQLConnect {
public:
    // Connection settings: option names as in the settings file, except
    // "db" for the default database (none: no default database).
    using Configuration = std::map<std::string, std::optional<std::string>>;
    // Connections (and worker threads) of the pool.
    static constexpr std::size_t pool_size = 10;

    explicit SQLConnect(boost::asio::io_context& loop) : loop(loop) {}
    ~SQLConnect();

    // Reads the settings and opens the pool; on failure logs, trims and ends
    // the process with exit status 1.
    SQLConnect& enter();
    // Closes the pool once its running statements are done, then calls
    // `done` with `error` unchanged.
    void leave(std::exception_ptr error, std::function<void(std::exception_ptr)> done);

    // The options of section mysql; throws FileNotFound for a missing file
    // and std::runtime_error (a JSON error object) for a missing section.
    std::map<std::string, std::string> read_db_config() const;

    // Runs the statement with `values` bound to its markers and commits;
    // failures are logged only.
    void insert(const std::string& query, std::vector<platform::mysql::Param> values,
                std::function<void()> done);
    // The rows as column-to-value maps, or nothing on failure (logged).
    void select(const std::string& query, std::optional<std::vector<platform::mysql::Param>> values,
                std::function<void(std::optional<json>)> done);
    // The rows of an executed statement; nothing without a result (no log
    // line) or on failure (logged).
    static std::optional<json> sql_to_json(const platform::mysql::Result* cursor);

    boost::asio::io_context& loop;
    std::string configuration_file = "/etc/vesk/mysql.ini";
    std::optional<Configuration> configuration;
    std::unique_ptr<platform::mysql::Pool> pool;

private:
    void run(std::function<void()> work);
    std::unique_ptr<boost::asio::thread_pool> workers_;
};

// --- The block-page redirector web service

// The devices configuration the look-up reads (without its lock).
inline constexpr const char* devices_config = "/tmp/VESK_CONFIG/devices";

// Records a blocked download as an incident with the cloud's log service and
// names the access-denied page the browser goes to. Its operations run on
// `loop`; errors they raise end the request with status 500.
class Redirector {
public:
    // Reads the service URL map once (throws when that fails).
    explicit Redirector(boost::asio::io_context& loop, library::system::settings::Settings settings = {},
                        const std::filesystem::path& registration_file = "/etc/vesk/cloud_registration.json");

    // The redirect target: the gate service's "/access-denied", with the
    // incident id (percent-encoded) when the cloud gave a non-empty one.
    std::string handle_request(const platform::http_server::Request& av_request);
    // Posts the incident record; the cloud's incident id (null when its
    // answer held none), or false when it gave no usable answer.
    json incident(const platform::http_server::Request& av_request);
    // {"user_id", "mac"} of the first device record with address `ip`, both
    // null when there is none.
    json get_user(const std::optional<std::string>& ip);

    // The incident record of one blocked download (time given).
    static json incident_record(const std::string& url, const std::optional<std::string>& virus,
                                const std::optional<std::string>& source, const json& user,
                                const std::string& time);

    boost::asio::io_context& loop;
    SQLConnect sql_db;
    RedisReader redis_db;
    CloudCommunication cloud;
    json service_urls;
    std::filesystem::path devices_file = devices_config;

    // What a look-up finds in one version of the devices file.
    struct DevicesIndex;

private:
    // The index of the devices file as it is now: read and indexed again
    // only when the file was replaced or changed since the last read.
    bool devices_file_present() const;
    std::shared_ptr<const DevicesIndex> devices_index();
    std::shared_ptr<const DevicesIndex> devices_;
};

// The service's loop, its one Redirector (built on first use, reading the
// service URLs) and the web application with its one route, GET "/".
boost::asio::io_context& loop();
Redirector& redirector();
platform::http_server::App& redirector_app();

// The route's view: runs handle_request on the loop until it completes and
// answers with a redirect (302) to its target. One worker runs the loop at a
// time; a request whose client left while it waited for its turn is answered
// 503 without being handled.
platform::http_server::Reply start(const platform::http_server::Request& request);

// Sends the module's log lines, WARNING and above, as the bare message, to
// `handler` alone. Made after the application is built: building it sets up
// the worker log, which reconfigures the process's loggers; this logger is
// kept out of later reconfigurations.
void log_to(std::shared_ptr<platform::logging::Handler> handler);

// The port the service listens on, on every IPv4 address.
inline constexpr int redirector_port = 9999;
// Seconds a client has to send its whole request (and again to take the
// answer); connections that may wait while the workers serve, beyond which
// the answer is 503 at once; connections of one address waiting or served;
// the workers that read and answer connections at the same time (their
// requests run on the loop one at a time). With the waiting connections
// taken by address in turn, the slow clients of one or two hosts keep
// another browser waiting for one deadline at most. A waiting connection
// whose client has gone is dropped unanswered, and so is a request whose
// client left while it waited for the loop.
inline constexpr double redirector_request_deadline = 10;
inline constexpr std::size_t redirector_queue_limit = 16;
inline constexpr std::size_t redirector_per_address_limit = 4;
inline constexpr std::size_t redirector_workers = 2 * redirector_per_address_limit;

}  // namespace service::scanredirect
