#include "service/scanredirect.hpp"

#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/apply.hpp"
#include "platform/heap.hpp"
#include "platform/ini.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"
#include "platform/logging.hpp"
#include "platform/masking.hpp"

namespace service::scanredirect {

namespace asio = boost::asio;
using platform::logging::Level;

namespace {

platform::logging::Logger& logger() {
    return platform::logging::get_logger("service.scanredirect");
}

void log_error(const std::string& message) {
    logger().log(Level::error, message, platform::logging::current_stack(1));
}

namespace settings = library::system::settings;
namespace http = platform::http;

// The deepest nesting of an answer that is parsed at all.
constexpr int kAnswerNesting = 512;

json parse_answer(const std::string& body) {
    if (!platform::json_text::nesting_within(body, kAnswerNesting))
        throw std::runtime_error("the answer nests deeper than " + std::to_string(kAnswerNesting) +
                                 " levels");
    return json::parse(body);
}

// An answer as it may appear in a log line: secret members masked.
std::string loggable(const json& answer) {
    return platform::masking::masked(answer).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string member_text(const json& document, const char* name) {
    if (!document.is_object()) return {};
    const auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

json or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

void trim_heap() {
    platform::heap::give_back();
}

// --- RedisReader

RedisReader& RedisReader::enter(asio::io_context& io) {
    pool = platform::redis::open_or_exit(io, platform::redis::Endpoint{"localhost", 6379, db_num}, 1, 20,
                                         [](const std::string& line) { log_error(line); });
    return *this;
}

void RedisReader::leave(asio::io_context& io, std::exception_ptr error,
                        std::function<void(std::exception_ptr)> done) {
    platform::redis::AsyncPool::close_when_idle(io, pool,
                                                [opened = pool != nullptr, error, done = std::move(done)] {
                                                    if (opened) trim_heap();
                                                    done(error);
                                                });
}

void RedisReader::get_node_token(std::function<void(std::optional<json>)> done) {
    const auto failed = [](const std::string& text) {
        log_error("Exception reteiving node_token: " + text);
        trim_heap();
    };
    if (!pool) {
        failed("the reader is not entered: no pool is open");
        done(std::nullopt);
        return;
    }
    // The token lives in database 1 whatever database the pool is on; a
    // connection moved there is moved back before it returns to the pool.
    std::vector<std::vector<std::string>> commands;
    if (db_num != 1) commands.push_back({"SELECT", "1"});
    commands.push_back({"JSON.GET", "Cloud", ".token"});
    if (db_num != 1) commands.push_back({"SELECT", std::to_string(db_num)});
    const std::size_t at = db_num != 1 ? 1 : 0;
    pool->sequence(
        std::move(commands),
        [failed, at, done = std::move(done)](std::exception_ptr error, json replies) {
            std::optional<json> token;
            try {
                if (error) std::rethrow_exception(error);
                token = json::parse(replies.at(at).get<std::string>());
            } catch (const std::exception& failure) {
                failed(failure.what());
                done(std::nullopt);
                return;
            }
            trim_heap();
            done(std::move(token));
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(token_read_limit));
}

// --- CloudCommunication

settings::RetrySession request_retry_session(int retries, double back_off,
                                             std::optional<settings::RetrySession> session_obj) {
    auto session = settings::request_retry_session(retries, back_off, std::move(session_obj));
    trim_heap();
    return session;
}

CloudCommunication::CloudCommunication(RedisReader& config_db, settings::Settings settings,
                                       const std::filesystem::path& registration_file)
    : config_db(config_db) {
    service_urls = settings.get_service_urls();
    if (!service_urls.is_object() || !service_urls.contains("auth") || !service_urls["auth"].is_string())
        throw std::runtime_error("The cloud service URLs have no auth entry");
    auth_endpoint = service_urls["auth"].get<std::string>() + "/node";
    std::ifstream file(registration_file);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        const json registration = json::parse(text.str(), nullptr, false);
        id = member_text(registration, "client_id");
        secret = member_text(registration, "client_secret");
    }
}

void CloudCommunication::enter(std::function<void(CloudCommunication&)> done) {
    config_db.get_node_token([this, done = std::move(done)](std::optional<json> stored) {
        if (stored && stored->is_string())
            token = stored->get<std::string>();
        else if (stored && !stored->is_null())
            token = stored->dump();
        done(*this);
    });
}

std::exception_ptr CloudCommunication::leave(std::exception_ptr error) {
    trim_heap();
    return error;
}

json CloudCommunication::fixpayloadtype(const json& payload) {
    json fixed = json::parse(payload.dump(-1, ' ', false));
    trim_heap();
    return fixed;
}

http::Response CloudCommunication::send(http::Request request, Clock::time_point deadline) {
    const auto session = request_retry_session();
    request.ca_file = ca_file;
    for (int failures = 0;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
        if (left <= std::chrono::milliseconds::zero())
            throw http::TransportError("No answer from the cloud within " +
                                       std::to_string(cloud_call_limit.count()) + " s");
        request.connect_timeout = std::min<std::chrono::milliseconds>(cloud_connect_limit, left);
        request.timeout = std::min<std::chrono::milliseconds>(cloud_connect_limit + cloud_answer_limit, left);
        try {
            return http::send(request);
        } catch (const http::TransportError&) {
            if (++failures > session.retries) throw;
            const auto wait = session.wait_before_retry(failures);
            // A retry that could not finish in time is not begun.
            if (now() + std::chrono::duration_cast<Clock::duration>(wait) >= deadline) throw;
            sleep(wait);
        }
    }
}

bool CloudCommunication::authenticate_node() {
    return authenticate_node(now() + cloud_call_limit);
}

bool CloudCommunication::authenticate_node(Clock::time_point deadline) {
    try {
        const json body =
            fixpayloadtype(json{{"client_id", or_null(id)}, {"client_secret", or_null(secret)}});
        http::Request request;
        request.method = "POST";
        request.url = auth_endpoint;
        request.headers = {{"content-type", "application/json"}, {"User-Agent", "VESK-CONTROL"}};
        request.body = body.dump();
        const auto response = send(std::move(request), deadline);
        const json answer = parse_answer(response.body);
        const long status = response.status;
        if (status == 401 || status == 400 || status == 408) {
            log_error("Cloud Atuhentication Failed");
            log_error(loggable(answer));
            trim_heap();
            return false;
        }
        if (status == 200) {
            if (platform::json_text::truthy(answer.at("status"))) {
                token = answer.at("results").at("token").get<std::string>();
                logger().log(Level::info, "RENEWED CLOUD TOKKEN SUCCESSFULLY");
                trim_heap();
                return true;
            }
            const json masked = platform::masking::masked(answer.at("messages"));
            log_error("UNKNOWN CLOUD ERROR:: " +
                      (masked.is_string() ? masked.get<std::string>() : loggable(masked)));
            trim_heap();
            return false;
        }
        if (status < 400) {
            logger().log(Level::warning, "Cloud Response: " + loggable(answer));
            trim_heap();
        }
        return false;
    } catch (const std::exception& error) {
        log_error(std::string("Exception encountered handling cloud auth request: ") + error.what());
        trim_heap();
        return false;
    }
}

std::optional<json> CloudCommunication::communicate(const std::string& endpoint, const json& payload,
                                                    bool post) {
    return communicate(endpoint, payload, post, now() + cloud_call_limit, true);
}

std::optional<json> CloudCommunication::communicate(const std::string& endpoint, const json& payload,
                                                    bool post, Clock::time_point deadline, bool may_repeat) {
    const bool began_without_token = token.empty();
    if (began_without_token && !authenticate_node(deadline)) {
        log_error("Authentication failure encountered during cloud communication request");
        trim_heap();
        return json(false);
    }
    try {
        http::Request request;
        request.method = post ? "POST" : "GET";
        request.url = endpoint;
        request.headers = {{"content-type", "application/json"},
                           {"User-Agent", "VESK-CONTROL"},
                           {"Authorization", "Bearer " + token}};
        const json body = fixpayloadtype(payload);
        if (!body.is_null()) request.body = body.dump();
        const auto response = send(std::move(request), deadline);
        const json answer = parse_answer(response.body);
        const long status = response.status;
        // A refused token is renewed and the request made once more; a
        // refusal of the renewed token ends the call.
        if (status == 401 && may_repeat && authenticate_node(deadline)) {
            trim_heap();
            return communicate(endpoint, payload, post, deadline, false);
        }
        if (status == 400 || status == 408 || status == 401) {
            log_error(began_without_token ? "Cloud Authentication Failed" : "Cloud Atuhentication Failed");
            log_error(loggable(answer));
            trim_heap();
            return json(false);
        }
        if (status == 200) {
            json results = answer.at("results");
            trim_heap();
            return results;
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        log_error(std::string(began_without_token
                                  ? "Exception encountered handling cloud communication request: "
                                  : "Exception encountered handling cloud communicaition request: ") +
                  error.what());
        trim_heap();
        return json(false);
    }
}

// --- SQLConnect

SQLConnect::~SQLConnect() {
    if (workers_) workers_->join();
}

std::map<std::string, std::string> SQLConnect::read_db_config() const {
    if (!std::filesystem::exists(configuration_file)) throw FileNotFound();
    const auto document = platform::ini::read_file(configuration_file);
    const auto section = document.find("mysql");
    if (section == document.end())
        throw std::runtime_error(
            R"({"code": "l_sqldb001", "text": "mysql not found in the /etc/vesk/mysql.ini file"})");
    std::map<std::string, std::string> options(section->second.begin(), section->second.end());
    trim_heap();
    return options;
}

SQLConnect& SQLConnect::enter() {
    try {
        Configuration read;
        for (auto& [name, value] : read_db_config()) read[name] = value;
        const auto database = read.find("database");
        read["db"] = database == read.end() ? std::nullopt : database->second;
        read.erase("database");
        configuration = read;
        platform::mysql::Options options;
        for (const auto& [name, value] : read) {
            if (name == "db") {
                if (value) options["database"] = *value;
            } else if (value) {
                options[name] = *value;
            }
        }
        pool = std::make_unique<platform::mysql::Pool>("scanredirect", pool_size, options);
        workers_ = std::make_unique<asio::thread_pool>(pool_size);
    } catch (const std::exception& error) {
        log_error(std::string("Unable to connect to mysql server: ") + error.what());
        trim_heap();
        std::exit(1);
    }
    return *this;
}

void SQLConnect::leave(std::exception_ptr error, std::function<void(std::exception_ptr)> done) {
    // The running statements are waited for off the loop.
    auto workers = std::shared_ptr<asio::thread_pool>(std::move(workers_));
    // The loop keeps running while the close is pending.
    std::thread([this, workers, error, guard = asio::make_work_guard(loop),
                 done = std::move(done)]() mutable {
        if (workers) workers->join();
        asio::post(loop, [this, error, done = std::move(done)] {
            pool.reset();
            trim_heap();
            done(error);
        });
    }).detach();
}

void SQLConnect::run(std::function<void()> work) {
    if (!workers_) {
        work();
        return;
    }
    // The loop keeps running while the statement is pending.
    asio::post(*workers_, [guard = asio::make_work_guard(loop), work = std::move(work)] { work(); });
}

void SQLConnect::insert(const std::string& query, std::vector<platform::mysql::Param> values,
                        std::function<void()> done) {
    run([this, query, values = std::move(values), done = std::move(done)]() mutable {
        try {
            if (!pool) throw std::runtime_error("the pool is not open");
            auto lease = pool->acquire(std::chrono::hours(24));
            lease.connection().execute(query, values);
            lease.connection().query("COMMIT");
        } catch (const std::exception& error) {
            log_error(std::string("SQL INSERT FAILED: ") + error.what());
        }
        trim_heap();
        asio::post(loop, std::move(done));
    });
}

void SQLConnect::select(const std::string& query, std::optional<std::vector<platform::mysql::Param>> values,
                        std::function<void(std::optional<json>)> done) {
    run([this, query, values = std::move(values), done = std::move(done)]() mutable {
        std::optional<json> rows;
        try {
            if (!pool) throw std::runtime_error("the pool is not open");
            auto lease = pool->acquire(std::chrono::hours(24));
            const auto result =
                values ? lease.connection().execute(query, *values) : lease.connection().query(query);
            rows = sql_to_json(&result);
        } catch (const std::exception& error) {
            log_error(std::string("SQL SELECT FAILED: ") + error.what());
        }
        trim_heap();
        asio::post(loop,
                   [rows = std::move(rows), done = std::move(done)]() mutable { done(std::move(rows)); });
    });
}

namespace {

json value_of(const platform::mysql::Value& value) {
    using platform::mysql::Kind;
    switch (value.kind) {
        case Kind::null: return nullptr;
        case Kind::integer: return value.integer;
        case Kind::unsigned_integer: return value.unsigned_integer;
        case Kind::real: return value.real;
        case Kind::text: return value.text;
        case Kind::bytes: throw std::runtime_error("Object of type bytes is not JSON serializable");
        case Kind::decimal: throw std::runtime_error("Object of type Decimal is not JSON serializable");
        case Kind::date: throw std::runtime_error("Object of type date is not JSON serializable");
        case Kind::time: throw std::runtime_error("Object of type timedelta is not JSON serializable");
        case Kind::datetime: throw std::runtime_error("Object of type datetime is not JSON serializable");
    }
    throw std::runtime_error("a value of unknown type");
}

}  // namespace

std::optional<json> SQLConnect::sql_to_json(const platform::mysql::Result* cursor) {
    if (cursor == nullptr) {
        trim_heap();
        return std::nullopt;
    }
    try {
        if (!cursor->has_result_set) throw std::runtime_error("the statement gave no result set");
        json rows = json::array();
        for (const auto& row : cursor->rows) {
            json map = json::object();
            for (std::size_t i = 0; i < std::min(row.size(), cursor->columns.size()); ++i)
                map[cursor->columns[i]] = value_of(row[i]);
            rows.push_back(json::parse(map.dump()));
        }
        trim_heap();
        return rows;
    } catch (const std::exception& error) {
        log_error(std::string("SQL TO JSON CONVERSION FAILED: ") + error.what());
        trim_heap();
        return std::nullopt;
    }
}

}  // namespace service::scanredirect

// --- The block-page redirector web service

namespace service::scanredirect {

namespace {

// A query value as text; bytes that are no UTF-8 read as U+FFFD, so the
// record always has a JSON form.
std::optional<std::string> arg_text(const platform::http_server::Request& request, const std::string& key) {
    const auto raw = request.arg(key);
    if (!raw) return std::nullopt;
    return json::parse(json(*raw).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

json or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

std::string service_url(const json& service_urls, const char* name) {
    return service_urls.at(name).get<std::string>();
}

std::string local_time_now() {
    const std::tm parts = platform::localtime::local_time(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

json no_user() {
    return json{{"user_id", nullptr}, {"mac", nullptr}};
}

// How an incident id reads in the redirect target: a text as it is, a truth
// value as True or False, anything else as compact JSON.
std::string id_text(const json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_boolean()) return id.get<bool>() ? "True" : "False";
    return platform::json_text::compact(id);
}

}  // namespace

Redirector::Redirector(asio::io_context& loop, settings::Settings settings,
                       const std::filesystem::path& registration_file)
    : loop(loop), sql_db(loop), redis_db(1), cloud(redis_db, settings, registration_file) {
    service_urls = settings.get_service_urls();
}

std::string Redirector::handle_request(const platform::http_server::Request& av_request) {
    const json id = incident(av_request);
    const std::string gate = service_url(service_urls, "gate");
    if (platform::json_text::truthy(id))
        return gate + "/access-denied?incident_id=" + http::query_escape(id_text(id));
    return gate + "/access-denied";
}

json Redirector::incident_record(const std::string& url, const std::optional<std::string>& virus,
                                 const std::optional<std::string>& source, const json& user,
                                 const std::string& time) {
    const std::string protocol = url.substr(0, url.find(':'));
    const auto nobody = [] { return json{{"id", nullptr}, {"name", nullptr}}; };
    json record;
    record["origin"] = "av";
    record["type"] = "drop";
    record["action"] = "drop";
    record["identifier"] = or_null(virus);
    record["signature_id"] = nullptr;
    record["severity"] = 2;
    record["time"] = time;
    record["protocol"] = protocol;
    record["source"] = json{
        {"device", {{"mac", user.at("mac")}, {"ip", or_null(source)}, {"os", nullptr}, {"name", nullptr}}},
        {"group", nobody()},
        {"user", {{"id", user.at("user_id")}, {"name", nullptr}}},
        {"port", nullptr}};
    record["destination"] =
        json{{"device", {{"mac", nullptr}, {"ip", nullptr}, {"os", nullptr}, {"name", nullptr}}},
             {"group", nobody()},
             {"user", nobody()},
             {"url", url},
             {"port", protocol == "https" ? 443 : 80}};
    record["decision"] =
        json{{"action", "drop"}, {"reason", "virus"}, {"type", nullptr}, {"rule_id", nullptr}};
    return record;
}

json Redirector::incident(const platform::http_server::Request& av_request) {
    const auto url = arg_text(av_request, "url");
    if (!url) throw std::invalid_argument("the request names no url");
    const auto virus = arg_text(av_request, "virus");
    const auto source = arg_text(av_request, "source");
    const json user = get_user(source);
    const json payload = json::array({incident_record(*url, virus, source, user, local_time_now())});
    const std::string endpoint = service_url(service_urls, "log") + "/traffic";
    const auto result = cloud.communicate(endpoint, payload, true);
    trim_heap();
    // Only a map can carry an incident id; any other answer counts as none.
    if (result && result->is_object() && !result->empty()) return result->value("incident_id", json(nullptr));
    return false;
}

// The devices file's look-up answers: for each address, the first device
// record with it, walking the users in the file's order and each user's list
// in order. A record that cannot be read stops the walk there, as it would
// stop a look-up that reaches it: addresses found before it still answer,
// any other address fails with its error.
struct Redirector::DevicesIndex {
    // The file this index was made from: device, inode, size, change time.
    std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t> identity{};
    // Whether the file had been left alone for a while when it was read: a
    // file changed within the file system's time-stamp tick of a read may
    // change again under the same identity, so it is read again next time.
    bool settled = false;
    std::unordered_map<std::string, json> found;
    std::optional<std::string> damage;
};

namespace {

using plain_json = nlohmann::json;

json user_of(const std::string& user_id, const plain_json& device) {
    json mac = nullptr;
    if (const auto given = device.find("mac"); given != device.end()) mac = json::parse(given->dump());
    if (mac == json("null") || mac == json("")) mac = nullptr;
    return json{{"user_id", user_id}, {"mac", mac}};
}

// The truth value of platform::json_text::truthy, for a parsed file.
bool truthy(const plain_json& value) {
    switch (value.type()) {
        case plain_json::value_t::null: return false;
        case plain_json::value_t::boolean: return value.get<bool>();
        case plain_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case plain_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case plain_json::value_t::number_float: return value.get<double>() != 0;
        case plain_json::value_t::string:
        case plain_json::value_t::object:
        case plain_json::value_t::array: return !value.empty();
        default: return true;
    }
}

// Indexes the text of the devices file; throws for text that is not JSON
// or not a map, and for a Users member that is not a map.
void index_devices(const std::string& text, Redirector::DevicesIndex& index) {
    // A file with no text yet (its writer only began) holds no devices.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
    // The user ids in the file's order, noted while parsing: the parsed map
    // keeps its own order, and a map that keeps the file's order is slow to
    // build for thousands of users.
    std::vector<std::string> order;
    std::string top_key;
    const plain_json data =
        plain_json::parse(text, [&](int depth, plain_json::parse_event_t event, plain_json& parsed) {
            if (event == plain_json::parse_event_t::key) {
                if (depth == 1)
                    top_key = parsed.get<std::string>();
                else if (depth == 2 && top_key == "Users")
                    order.push_back(parsed.get<std::string>());
            }
            return true;
        });
    if (!truthy(data) || data.is_boolean()) return;
    if (!data.is_object()) throw std::runtime_error("the devices configuration is no map");
    const auto users = data.find("Users");
    if (users == data.end()) return;
    if (!users->is_object()) throw std::runtime_error("the devices configuration's Users is no map");
    std::unordered_set<std::string> walked;
    for (const auto& user_id : order) {
        if (!walked.insert(user_id).second) continue;
        const plain_json& devices = users->at(user_id);
        if (!devices.is_array()) {
            index.damage = "the devices of user " + user_id + " are no list";
            return;
        }
        for (const auto& device : devices) {
            if (!device.is_object()) {
                index.damage = "a device record of user " + user_id + " is no map";
                return;
            }
            const auto address = device.find("ip");
            if (address == device.end() || !address->is_string()) continue;
            index.found.emplace(address->get<std::string>(), user_of(user_id, device));
        }
    }
}

}  // namespace

// Whether anything lies at the devices file's name in a folder of root's (a
// folder another account made raises, as for every reader of the folder);
// what is not a regular file there is refused when it is read.
bool Redirector::devices_file_present() const {
    if (!platform::apply::root_folder_present(devices_file.parent_path().string())) return false;
    struct stat seen {};
    return ::lstat(devices_file.c_str(), &seen) == 0;
}

std::shared_ptr<const Redirector::DevicesIndex> Redirector::devices_index() {
    // The file's identity is taken before it is read: a file replaced in
    // between is read again next time, never kept under its new identity.
    // The runtime folder lies in /tmp, where another account could make it
    // first: the file is read only from a folder of root's, never through a
    // link and never from a pipe, as the other readers of the folder read it.
    struct stat seen {};
    if (!platform::apply::root_folder_present(devices_file.parent_path().string()) ||
        ::lstat(devices_file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode))
        throw std::runtime_error("cannot open " + devices_file.string());
    const auto identity = std::make_tuple(seen.st_dev, seen.st_ino, seen.st_size,
                                          static_cast<std::int64_t>(seen.st_mtim.tv_sec),
                                          static_cast<std::int64_t>(seen.st_mtim.tv_nsec));
    if (devices_ && devices_->settled && devices_->identity == identity) return devices_;
    const auto text = platform::apply::read_unfollowed(devices_file);
    if (!text) throw std::runtime_error("cannot open " + devices_file.string());
    auto index = std::make_shared<DevicesIndex>();
    index->identity = identity;
    index->settled = std::time(nullptr) - seen.st_mtim.tv_sec >= 2;
    index_devices(*text, *index);
    devices_ = std::move(index);
    return devices_;
}

json Redirector::get_user(const std::optional<std::string>& ip) {
    if (!ip || ip->empty()) {
        trim_heap();
        return no_user();
    }
    if (devices_file_present()) {
        const auto index = devices_index();
        const auto found = index->found.find(*ip);
        if (found != index->found.end()) {
            trim_heap();
            return found->second;
        }
        if (index->damage) throw std::runtime_error(*index->damage);
        trim_heap();
        return no_user();
    }
    json data;
    if (service_urls.contains("user") && service_urls["user"].is_string()) {
        const auto answer =
            cloud.communicate(service_url(service_urls, "user") + "/groups?extended=true", nullptr, false);
        if (answer && answer->is_object() && answer->contains("Users") && (*answer)["Users"].is_object())
            data = (*answer)["Users"];
    }
    for (const auto& [user_id, devices] : data.items()) {
        if (!devices.is_array()) break;
        for (const auto& device : devices) {
            if (!device.is_object()) break;
            const auto address = device.find("ip");
            if (address == device.end() || !address->is_string() || address->get<std::string>() != *ip)
                continue;
            json mac = device.value("mac", json(nullptr));
            if (mac == json("null") || mac == json("")) mac = nullptr;
            trim_heap();
            return json{{"user_id", user_id}, {"mac", mac}};
        }
    }
    trim_heap();
    return no_user();
}

asio::io_context& loop() {
    static asio::io_context instance;
    return instance;
}

Redirector& redirector() {
    static Redirector instance(loop());
    return instance;
}

platform::http_server::Reply start(const platform::http_server::Request& request) {
    // The loop and the Redirector are the one worker's that holds the turn.
    static std::mutex turn;
    const std::lock_guard held(turn);
    if (platform::http_server::served_client_gone())
        return {503, "{\"error\": \"Service Unavailable\"}", "application/json"};
    auto& io = loop();
    std::optional<std::string> target;
    std::exception_ptr failure;
    asio::post(io, [&] {
        try {
            target = redirector().handle_request(request);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (!target && !failure) io.run_one();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    platform::http_server::Reply reply;
    reply.status = 302;
    reply.content_type = "text/html; charset=utf-8";
    reply.headers.emplace_back("Location", *target);
    return reply;
}

void log_to(std::shared_ptr<platform::logging::Handler> handler) {
    handler->set_formatter(std::make_shared<platform::logging::Formatter>("%(message)s"));
    auto& own = logger();
    own.set_self_managed(true);
    own.clear_handlers();
    own.add_handler(std::move(handler));
    own.set_level(Level::warning);
    own.set_propagate(false);
    own.set_disabled(false);
}

platform::http_server::App& redirector_app() {
    static platform::http_server::App& app = []() -> platform::http_server::App& {
        static platform::http_server::App instance;
        instance.enable_cors();
        // Requests are handled one at a time and each may wait for the cloud:
        // the line is short, a browser that left is not waited for, a client
        // that sends slowly holds one worker for the deadline at most, and
        // the line is served by address in turn, so that the slow clients of
        // a host or two never keep another browser waiting long.
        platform::http_server::ConnectionLimits limits;
        limits.request_deadline = redirector_request_deadline;
        limits.queue_limit = redirector_queue_limit;
        limits.per_address_limit = redirector_per_address_limit;
        limits.drop_gone_clients = true;
        limits.fair_between_addresses = true;
        limits.threads = redirector_workers;
        instance.limit(std::move(limits));
        // Built before the route exists: a service that cannot read its
        // service URLs does not serve.
        redirector();
        instance.get("/", &start);
        return instance;
    }();
    return app;
}

}  // namespace service::scanredirect
