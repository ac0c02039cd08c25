/*
 * Sends task calls to a Redis broker and reads their outcome from a Redis result store. A call
 * flows from apply_async or send_task into send_many, which has build_message turn it into a
 * message, pushes it onto the queue's list and hands back an AsyncResult carrying the message id.
 * store_result closes the loop: it writes the outcome under a key derived from that id and
 * publishes it on a channel of the same name. AsyncResult finds it there, either by a plain read
 * or by waiting on the channel, and keeps a finished outcome so that later questions need no
 * server. Both connection pools are built from the settings at first use.
 */
#include "platform/taskq/app.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "platform/json_text.hpp"

namespace platform::taskq {

namespace {

// "%XX" escapes of a URL's user and password, as Celery clients write them.
std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&](std::size_t at) { return std::isxdigit(static_cast<unsigned char>(text[at])); };
        // Only a complete escape is decoded: "p%40ss" gives "p@ss", while "50%" or "%zz" is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(i + 1) && hex(i + 2)) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

redis::Endpoint parse_redis_url(const std::string& url) {
    const std::string scheme = "redis://";
    if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("not a redis:// URL: " + url);
    std::string rest = url.substr(scheme.size());
    redis::Endpoint endpoint;
    const auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    if (slash != std::string::npos && slash + 1 < rest.size()) endpoint.db = std::stoi(rest.substr(slash + 1));
    // The user and password are split at the colon before decoding, so an escaped colon (%3A)
    // stays part of its field. Without a colon the whole text is the user. If both come out empty,
    // the endpoint's login is left unset.
    if (const auto at = hostport.rfind('@'); at != std::string::npos) {
        const std::string userinfo = hostport.substr(0, at);
        hostport = hostport.substr(at + 1);
        const auto colon = userinfo.find(':');
        redis::Login login{
            percent_decoded(userinfo.substr(0, colon)),
            colon == std::string::npos ? std::string() : percent_decoded(userinfo.substr(colon + 1))};
        if (!login.user.empty() || !login.password.empty()) endpoint.login = std::move(login);
    }
    const auto colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        endpoint.port = std::stoi(hostport.substr(colon + 1));
        hostport = hostport.substr(0, colon);
    }
    if (!hostport.empty()) endpoint.host = hostport;
    return endpoint;
}

std::string error_kind(const std::exception& error) {
    // typeid on a reference to a polymorphic class yields the thrown object's own type, not
    // std::exception. A platform::taskq::TaskTimeout thus comes out as "TaskTimeout"; if
    // demangling fails, the raw name is used.
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name = name.substr(colons + 2);
    return name;
}

// ---- Task ----

const Request& Task::request() const {
    if (!request_) throw std::logic_error("task " + name_ + " has no run in progress");
    return *request_;
}

json Task::call(json& kwargs) { return body_ ? body_(kwargs) : json(nullptr); }

void Task::on_success(const json&, const std::string&, const json&, const json&) {}
void Task::on_failure(const RunError&, const std::string&, const json&, const json&, const std::string&) {}
void Task::after_return(const std::string&, const json&, const std::string&, const json&, const json&,
                        const std::string&) {}

AsyncResult Task::apply_async(const json& kwargs, const SendOptions& options, const json& args) {
    SendOptions effective = options;
    // A limit given with the call wins over the one in the task's declaration, and a declared
    // value that is not a number is ignored.
    if (!effective.time_limit && has_option("time_limit") && option("time_limit").is_number())
        effective.time_limit = option("time_limit").get<double>();
    return app().send_task(name_, kwargs, effective, args);
}

// ---- App ----

App::App(std::string main_name) : main_(std::move(main_name)) {}

void App::declare(std::unique_ptr<Task> task, const std::string& name, Task::Body body, json options) {
    task->name_ = name;
    task->app_ = this;
    task->body_ = std::move(body);
    task->options_ = std::move(options);
    // Replacing an entry destroys the earlier task object, so references and pointers to it end
    // here.
    tasks_[name] = std::move(task);
}

Task* App::find(const std::string& name) const {
    auto it = tasks_.find(name);
    return it == tasks_.end() ? nullptr : it->second.get();
}

Task& App::at(const std::string& name) const {
    if (Task* task = find(name)) return *task;
    throw UnknownTask("Received unregistered task of type '" + name + "'");
}

std::vector<std::string> App::task_names() const {
    std::vector<std::string> names;
    for (const auto& [name, task] : tasks_) names.push_back(name);
    return names;
}

redis::Pool& App::broker() {
    // The URL is read once; changing the setting after the first use does not move an existing
    // pool.
    if (!broker_) broker_ = std::make_unique<redis::Pool>(parse_redis_url(settings_.broker_url));
    return *broker_;
}

redis::Pool& App::backend() {
    if (!backend_) backend_ = std::make_unique<redis::Pool>(parse_redis_url(settings_.result_backend));
    return *backend_;
}

TaskMessage build_message(const App& app, const std::string& name, const json& args, const json& kwargs,
                          const SendOptions& options, Instant now) {
    TaskMessage m;
    m.id = options.task_id.value_or(new_id());
    m.task = name;
    m.args = args;
    m.kwargs = kwargs;
    const auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    // An absolute start wins over a countdown, and a countdown of zero or less sets no start time
    // at all.
    if (options.eta) m.eta = options.eta;
    else if (options.countdown && *options.countdown > 0) m.eta = now + seconds(*options.countdown);
    // An absolute expiry wins here too, but expires_in has no check for being positive: 0 makes
    // the message expire at `now`.
    if (options.expires_at) m.expires = options.expires_at;
    else if (options.expires_in) m.expires = now + seconds(*options.expires_in);
    m.time_limit = options.time_limit;
    m.extra_properties = options.properties.is_object() ? options.properties : json::object();
    m.routing_key = options.queue.value_or(app.conf().default_queue);
    m.exchange = m.routing_key;
    return m;
}

namespace {

std::string binding_member(const std::string& routing_key, const std::string& queue) {
    const std::string sep = "\x06\x16";
    // Two separators in a row leave the middle one of the three fields empty.
    return routing_key + sep + sep + queue;
}

}  // namespace

AsyncResult App::send_task(const std::string& name, const json& kwargs, const SendOptions& options,
                           const json& args) {
    return send_many({Call{name, kwargs, options, args}}).front();
}

// All calls share one `now`, so equal countdowns in a batch give equal start times. Handles come
// back in the order of the calls, and an empty list contacts no broker.
std::vector<AsyncResult> App::send_many(const std::vector<Call>& calls) {
    std::vector<std::vector<std::string>> commands;
    std::vector<AsyncResult> handles;
    const Instant now = Clock::now();
    for (const Call& call : calls) {
        const TaskMessage m = build_message(*this, call.name, call.args, call.kwargs, call.options, now);
        // The binding lets other consumers of the queue's exchange (and their
        // restore of un-acknowledged messages) find the queue, as kombu does.
        {
            // Each exchange and routing key pair is registered once per App. Its SADD precedes the
            // LPUSH in the pipeline, so the binding exists before the message it belongs to.
            std::lock_guard lock(bindings_mutex_);
            if (declared_bindings_.insert(m.exchange + "\n" + m.routing_key).second)
                commands.push_back(
                    {"SADD", "_kombu.binding." + m.exchange, binding_member(m.routing_key, m.routing_key)});
        }
        commands.push_back({"LPUSH", m.routing_key, encode(m)});
        handles.emplace_back(*this, m.id);
    }
    if (!commands.empty()) broker().pipeline(commands);
    return handles;
}

void App::store_result(const std::string& task_id, const std::string& status, const json& result,
                       const json& traceback) {
    const std::string key = result_key(task_id);
    const std::string value = json_text::compact(result_meta(task_id, status, result, traceback, Clock::now()));
    // Redis rejects a PX of 0, so the lifetime is at least one millisecond.
    const auto ms = std::max<long long>(1, settings_.result_expires.count());
    // The published text is the stored text itself, which lets a waiter use the message without
    // reading the key again.
    backend().pipeline({{"SET", key, value, "PX", std::to_string(ms)}, {"PUBLISH", key, value}});
}

// ---- AsyncResult ----

namespace {

// A missing key and unparsable text both become null, which callers treat as no result yet.
json parse_meta(const json& reply) {
    if (!reply.is_string()) return nullptr;
    try {
        return json::parse(reply.get<std::string>());
    } catch (const json::exception&) {
        return nullptr;
    }
}

// `meta` must be an object: value() throws on null, so callers test for null first.
bool is_ready_state(const json& meta) {
    const std::string status = meta.value("status", std::string{});
    return status == kSuccess || status == kFailure || status == kRevoked;
}

// One subscriber connection per thread and result store, kept between waits.
// A forked child never uses (nor closes) one that its parent opened.
redis::Subscriber& waiting_subscriber(const redis::Endpoint& endpoint) {
    struct Cached {
        pid_t pid;
        std::string address;
        std::unique_ptr<redis::Subscriber> subscriber;
    };
    thread_local std::vector<Cached> cache;
    const std::string address = endpoint.host + ":" + std::to_string(endpoint.port);
    for (auto it = cache.begin(); it != cache.end();) {
        // After a fork the child inherits this cache. Releasing the pointer without destroying the
        // object keeps the destructor from acting on the connection the parent still uses.
        if (it->pid != ::getpid()) {
            (void)it->subscriber.release();
            it = cache.erase(it);
            continue;
        }
        // The database number is not part of the address, because Redis channels are not separated
        // by database.
        if (it->address == address) return *it->subscriber;
        ++it;
    }
    cache.push_back({::getpid(), address, std::make_unique<redis::Subscriber>(endpoint)});
    return *cache.back().subscriber;
}

}  // namespace

json AsyncResult::wait(double timeout_seconds) {
    if (cached_ && is_ready_state(*cached_)) return *cached_;
    const std::string key = result_key(id_);
    // The steady clock keeps the deadline unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    redis::Subscriber& subscriber = waiting_subscriber(app_->backend().endpoint());
    subscriber.subscribe({key});
    // The connection outlives this wait, so the channel must be dropped on return and on a throw
    // alike. Errors are swallowed because an exception leaving a destructor would end the process.
    struct Unsubscribe {
        redis::Subscriber& subscriber;
        const std::string& key;
        ~Unsubscribe() {
            try {
                subscriber.unsubscribe({key});
            } catch (const redis::Error&) {
            }
        }
    } unsubscribe{subscriber, key};
    // Subscribed first, looked second: a result stored in between is both
    // stored (seen now) and published (seen below).
    json meta = parse_meta(app_->backend().command({"GET", key}));
    while (meta.is_null() || !is_ready_state(meta)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The stored result has been read once by now, so a timeout of 0 still returns a result
        // that is already there. Less than a whole millisecond left counts as timed out.
        if (left.count() <= 0) throw TaskTimeout("The operation timed out.");
        auto message = subscriber.next(left);
        // A wake-up without a message, or with one for another channel, just goes round again with
        // the time that remains.
        if (message && message->channel == key) meta = parse_meta(json(message->data));
    }
    cached_ = meta;
    return meta;
}

json AsyncResult::get(double timeout_seconds) {
    const json meta = wait(timeout_seconds);
    if (meta.value("status", std::string{}) == kSuccess) return meta.value("result", json(nullptr));
    const json& result = meta.contains("result") ? meta["result"] : json(nullptr);
    // An object with exc_type "ValueError" and exc_message ["bad id"] gives "ValueError: bad id".
    // A result that is not an object leaves the text empty, and the stored status is used instead.
    std::string text;
    if (result.is_object()) {
        text = result.value("exc_type", std::string{"Error"});
        const json msg = result.value("exc_message", json::array());
        if (msg.is_array() && !msg.empty()) text += ": " + (msg[0].is_string() ? msg[0].get<std::string>() : msg[0].dump());
    }
    throw TaskFailed(text.empty() ? meta.value("status", std::string{"FAILURE"}) : text, result);
}

json AsyncResult::meta() const {
    if (cached_) return *cached_;
    json meta = parse_meta(app_->backend().command({"GET", result_key(id_)}));
    if (meta.is_null()) return json{{"status", "PENDING"}, {"result", nullptr}, {"task_id", id_}};
    // Only a finished outcome is kept, since any other state may still change. Until then state(),
    // ready(), successful() and result() each read the store anew, so two calls in a row can
    // differ.
    if (is_ready_state(meta)) cached_ = meta;
    return meta;
}

std::string AsyncResult::state() const { return meta().value("status", std::string{"PENDING"}); }
bool AsyncResult::successful() const { return state() == kSuccess; }
bool AsyncResult::ready() const { return is_ready_state(meta()); }
json AsyncResult::result() const { return meta().value("result", json(nullptr)); }

}  // namespace platform::taskq
