/*
 * Receives EVE records as datagrams on a local socket and posts a threat record for each to the
 * cloud log service. Control runs from Alerter's constructor, which binds, to listen, which waits,
 * reads and hands one datagram at a time to relay. There the text is checked, parsed into an
 * IDSAlert and passed to send_alert, which reshapes it through CloudAlert before the post. A bad
 * record raises an exception that relay turns into a dropped datagram, so the loop goes on. SIGINT
 * stays blocked outside the wait, and the socket is closed and its file removed on either way out
 * of listen.
 */
#include "library/log/alert.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace library::log::alert {
namespace {

// Deeper JSON than any EVE record has is refused before it is parsed, so a
// datagram cannot cost the relay its stack.
constexpr int max_nesting = 64;
constexpr double rm_timeout_s = 10;

// The map a record is built from: `params` itself, or an empty map when it
// is empty; anything else is no record.
json record_map(const json& params) {
    // Null lands here too, so a record built without arguments reads each of its keys from an
    // empty map and holds nulls.
    if (!platform::json_text::truthy(params)) return json::object();
    if (!params.is_object())
        throw NotARecord("a record is built from a map, not from " + platform::json_text::compact(params));
    return params;
}

// Returns a copy, so a record does not depend on the parsed JSON it was built from. A missing key
// and an explicit null become indistinguishable here.
json take(const json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? json(nullptr) : *it;
}

// The nesting check on the datagram sees a nested text as one plain string, so the limit has to be
// applied again before that string is parsed.
json parse_nested(const std::string& text) {
    if (!platform::json_text::nesting_within(text, max_nesting))
        throw NotARecord("a nested text holds JSON nested deeper than " + std::to_string(max_nesting));
    return json::parse(text);
}

// A missing key gives a new empty record; a value that is not empty is
// parsed when it is a text, and becomes a record when it is (then) a map.
template <class Record>
std::variant<json, Record> nested(const json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) return Record();
    json value = *it;
    // Null and other empty values come back as JSON, not as a record. For "alert" this matters: a
    // missing key gives an empty Alert that CloudAlert accepts, while "alert": null ends in
    // NoThreatRecord.
    if (!platform::json_text::truthy(value)) return value;
    // Parsing happens once: the text "{\"gid\":1}" becomes a record, but a text that itself parses
    // to a text or a list stays plain JSON.
    if (value.is_string()) value = parse_nested(value.get<std::string>());
    if (value.is_object()) return Record(value);
    return value;
}

// Replaces a record held by the field with its map and leaves plain JSON alone, so std::get<json>
// on the field succeeds afterwards. The map is complete before the assignment destroys the record
// it was read from.
template <class Record>
void to_map(std::variant<json, Record>& field) {
    if (auto* record = std::get_if<Record>(&field)) field = record->field_map();
}

// A null `url` pointer leaves the key out, as for the source; a pointer to a JSON null still
// writes "url": null. The remaining nulls are fields an EVE record gives no value for here.
json party(const json& ip, const json& port, const json* url) {
    json party = json::object();
    party["device"] = {{"mac", nullptr}, {"ip", ip}, {"os", nullptr}, {"name", nullptr}};
    party["group"] = {{"id", nullptr}, {"name", nullptr}};
    party["user"] = {{"id", nullptr}, {"name", nullptr}};
    if (url) party["url"] = *url;
    party["port"] = port;
    return party;
}

// The host name immediately followed by the URL when both are set, else the
// host name as it is.
json full_url(const HTTP& http) {
    // With "example.com" and "/a" the result is "example.com/a". A URL without a host name is not
    // used: the result is then the empty host name value itself.
    const bool both = platform::json_text::truthy(http.hostname) && platform::json_text::truthy(http.url);
    if (!both) return http.hostname;
    // Types matter only for joining, so a lone host name of another type passes through unchanged.
    if (!http.hostname.is_string() || !http.url.is_string())
        throw NoThreatRecord("the host name and the URL of the record's \"http\" are not both texts");
    return http.hostname.get<std::string>() + http.url.get<std::string>();
}

// ---- SIGINT ends the relay: it is blocked except while the relay waits
// for a datagram, so it is noticed there or, pending, before a post.

volatile sig_atomic_t interrupted = 0;

// Setting a sig_atomic_t flag is among the few things a signal handler may do; logging and
// clean-up are left to the loop.
extern "C" void note_interrupt(int) {
    interrupted = 1;
}

// Holds the SIGINT handling for the length of one listen call and puts back the previous handler
// and mask when it goes out of scope.
class InterruptWatch {
public:
    InterruptWatch() {
        interrupted = 0;
        struct sigaction action {};
        // The handler goes in before the signal is blocked, so a SIGINT between the two steps sets
        // the flag and is seen by the first wait.
        action.sa_handler = note_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &old_action_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        ::sigprocmask(SIG_BLOCK, &block, &old_mask_);
        // The caller's mask minus SIGINT: other signals the caller had blocked stay blocked during
        // the wait.
        waiting_mask_ = old_mask_;
        sigdelset(&waiting_mask_, SIGINT);
    }
    // The mask is restored before the handler. A SIGINT still pending is then delivered to
    // note_interrupt; in the opposite order it would meet the old action, which by default ends
    // the process.
    ~InterruptWatch() {
        ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGINT, &old_action_, nullptr);
    }
    // A copy would restore the saved signal state a second time.
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Waits until `fd` is readable; false when SIGINT came instead.
    bool wait_readable(int fd) const {
        for (;;) {
            if (interrupted) return false;
            pollfd entry{fd, POLLIN, 0};
            // ppoll swaps the mask and starts waiting in one atomic step. With a separate unblock
            // followed by poll, a SIGINT arriving between them would set the flag but leave the
            // wait sleeping.
            const int ready = ::ppoll(&entry, 1, nullptr, &waiting_mask_);
            if (ready > 0) return true;
            // EINTR goes round the loop, where the flag tells SIGINT from another signal; after
            // another signal the wait simply starts again.
            if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
    // True when SIGINT is pending (it is then taken).
    bool pending() const {
        if (interrupted) return true;
        sigset_t set;
        sigemptyset(&set);
        if (::sigpending(&set) != 0 || !sigismember(&set, SIGINT)) return false;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGINT);
        // The zero timeout makes the call take the pending signal without waiting. Taking it this
        // way does not run the handler, so the flag is set by hand below.
        const timespec none{0, 0};
        ::sigtimedwait(&only, nullptr, &none);
        interrupted = 1;
        return true;
    }

private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    sigset_t waiting_mask_{};
};

}  // namespace

// Keys not named here are ignored. The values are not checked for type, so a text where a list is
// usual is passed on as it is.
MetaData::MetaData(const json& params) {
    const json map = record_map(params);
    affected_product = take(map, "affected_product");
    attack_target = take(map, "attack_target");
    deployment = take(map, "deployment");
    signature_severity = take(map, "signature_severity");
    tag = take(map, "tag");
    created_at = take(map, "created_at");
    updated_at = take(map, "updated_at");
}

// The JSON type keeps insertion order, so the order of these assignments is the order of the keys
// in the written text.
json MetaData::field_map() const {
    json map = json::object();
    map["affected_product"] = affected_product;
    map["attack_target"] = attack_target;
    map["deployment"] = deployment;
    map["signature_severity"] = signature_severity;
    map["tag"] = tag;
    map["created_at"] = created_at;
    map["updated_at"] = updated_at;
    return map;
}

Flow::Flow(const json& params) {
    const json map = record_map(params);
    bytes_toclient = take(map, "bytes_toclient");
    bytes_toserver = take(map, "bytes_toserver");
    pkts_toclient = take(map, "pkts_toclient");
    pkts_toserver = take(map, "pkts_toserver");
    start = take(map, "start");
}

json Flow::field_map() const {
    json map = json::object();
    map["bytes_toclient"] = bytes_toclient;
    map["bytes_toserver"] = bytes_toserver;
    map["pkts_toclient"] = pkts_toclient;
    map["pkts_toserver"] = pkts_toserver;
    map["start"] = start;
    return map;
}

HTTP::HTTP(const json& params) {
    const json map = record_map(params);
    hostname = take(map, "hostname");
    http_content_type = take(map, "http_content_type");
    http_method = take(map, "http_method");
    http_user_agent = take(map, "http_user_agent");
    length = take(map, "length");
    protocol = take(map, "protocol");
    status = take(map, "status");
    url = take(map, "url");
}

json HTTP::field_map() const {
    json map = json::object();
    map["hostname"] = hostname;
    map["http_content_type"] = http_content_type;
    map["http_method"] = http_method;
    map["http_user_agent"] = http_user_agent;
    map["length"] = length;
    map["protocol"] = protocol;
    map["status"] = status;
    map["url"] = url;
    return map;
}

// Building can fail in "metadata" alone once `params` is a map: a nested text there may be
// malformed or too deep, and the exception then reaches whoever builds the record.
Alert::Alert(const json& params) {
    const json map = record_map(params);
    action = take(map, "action");
    category = take(map, "category");
    gid = take(map, "gid");
    rev = take(map, "rev");
    severity = take(map, "severity");
    signature = take(map, "signature");
    signature_id = take(map, "signature_id");
    metadata = nested<MetaData>(map, "metadata");
}

// Not const, because the metadata record is replaced by its map; without that step std::get<json>
// would throw for a field still holding MetaData.
json Alert::to_dict() {
    to_map(metadata);
    json map = json::object();
    map["action"] = action;
    map["category"] = category;
    map["gid"] = gid;
    map["rev"] = rev;
    map["severity"] = severity;
    map["signature"] = signature;
    map["signature_id"] = signature_id;
    map["metadata"] = std::get<json>(metadata);
    return map;
}

// A list such as [1] is refused with NotARecord. An empty map is accepted and gives empty nested
// records with null fields.
IDSAlert::IDSAlert(const json& params) {
    const json map = record_map(params);
    alert = nested<Alert>(map, "alert");
    flow = nested<Flow>(map, "flow");
    http = nested<HTTP>(map, "http");
    app_proto = take(map, "app_proto");
    dest_ip = take(map, "dest_ip");
    src_ip = take(map, "src_ip");
    src_port = take(map, "src_port");
    dest_port = take(map, "dest_port");
    event_type = take(map, "event_type");
    proto = take(map, "proto");
    in_iface = take(map, "in_iface");
    timestamp = take(map, "timestamp");
}

// Changes the object: `alert` and `http` no longer hold records afterwards, and CloudAlert would
// refuse it with NoThreatRecord. Build the threat record first when both forms are needed.
json IDSAlert::to_dict() {
    if (auto* record = std::get_if<Alert>(&alert)) alert = record->to_dict();
    to_map(flow);
    to_map(http);
    json map = json::object();
    map["alert"] = std::get<json>(alert);
    map["flow"] = std::get<json>(flow);
    map["http"] = std::get<json>(http);
    map["app_proto"] = app_proto;
    map["dest_ip"] = dest_ip;
    map["src_ip"] = src_ip;
    map["src_port"] = src_port;
    map["dest_port"] = dest_port;
    map["event_type"] = event_type;
    map["proto"] = proto;
    map["in_iface"] = in_iface;
    map["timestamp"] = timestamp;
    return map;
}

std::string iso_local_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    // duration_cast rounds towards zero, so times before 1970 leave a negative rest. For -0.25 s,
    // seconds is 0 and micros -250000; the correction gives -1 s and 750000, which is the same
    // instant.
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= std::chrono::seconds(1);
    }
    const std::tm local = platform::localtime::local_time(static_cast<std::time_t>(seconds.count()));
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string result = text;
    if (micros != 0) {
        char fraction[16];
        // Zero padding keeps the place value: 5 microseconds become ".000005".
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        result += fraction;
    }
    return result;
}

// Needs the nested fields still in record form. Either throw leaves no half-built object, since it
// happens inside the constructor.
CloudAlert::CloudAlert(const IDSAlert& ids, const Clock& clock) {
    const auto* record = std::get_if<Alert>(&ids.alert);
    if (record == nullptr)
        throw NoThreatRecord("the record's \"alert\" is not an object: " +
                             platform::json_text::compact(std::get<json>(ids.alert)));
    type = ids.event_type;
    action = record->action;
    category = record->category;
    signature_id = record->signature_id;
    severity = record->severity;
    time = iso_local_time(clock ? clock() : std::chrono::system_clock::now());
    identifier = nullptr;
    source = party(ids.src_ip, ids.src_port, nullptr);
    const auto* http = std::get_if<HTTP>(&ids.http);
    if (http == nullptr)
        throw NoThreatRecord("the record's \"http\" is not an object: " +
                             platform::json_text::compact(std::get<json>(ids.http)));
    const json url = full_url(*http);
    // The URL is passed even when it is null, so a record without "http" still has a "url" key in
    // its destination.
    destination = party(ids.dest_ip, ids.dest_port, &url);
    protocol = ids.proto;
}

// The constructor does not set `alert`, so it goes out with its initial value "ips".
json CloudAlert::field_map() const {
    json map = json::object();
    map["alert"] = alert;
    map["type"] = type;
    map["action"] = action;
    map["category"] = category;
    map["signature_id"] = signature_id;
    map["severity"] = severity;
    map["time"] = time;
    map["identifier"] = identifier;
    map["source"] = source;
    map["destination"] = destination;
    map["protocol"] = protocol;
    return map;
}

Alerter::Alerter() : log(std::string(helper::settings::Paths::Logs::Tags::alert_log)) {
    sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) throw std::system_error(errno, std::generic_category(), "socket");
    bind();
}

// After listen has cleaned up, sock is -1 and nothing is closed twice.
Alerter::~Alerter() {
    if (sock >= 0) ::close(sock);
}

void Alerter::bind() {
    try {
        platform::process::run_shell("rm /tmp/eve.json", rm_timeout_s);
    } catch (const std::exception&) {
        // the bind below tells whether the path is free
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a byte too, hence >=: with the 108 bytes Linux gives sun_path,
    // 107 characters are the longest path that fits.
    if (socket_file.size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path too long: " + socket_file);
    std::memcpy(address.sun_path, socket_file.c_str(), socket_file.size() + 1);
    // Made 0600 from the start: the engine writes as root, and no other
    // user may hand the relay records to post.
    const mode_t previous = ::umask(0177);
    // A socket file is created with 0777 less the umask, and 0777 without 0177 leaves 0600. The
    // umask belongs to the whole process, so it is put back right after, with errno saved first.
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::umask(previous);
    if (bound != 0) throw std::system_error(error, std::generic_category(), "bind " + socket_file);
}

void Alerter::listen() {
    try {
        InterruptWatch interrupt;
        std::string buffer(receive_limit, '\0');
        while (interrupt.wait_readable(sock)) {
            // MSG_TRUNC returns the datagram's real length even when the buffer is smaller: 70000
            // bytes report 70000, which the size check below catches, instead of passing as a cut
            // record of 65536. MSG_DONTWAIT keeps recv from blocking while SIGINT is blocked.
            const ssize_t size = ::recv(sock, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (size < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "receive on " + socket_file);
            }
            if (size == 0) continue;
            if (static_cast<std::size_t>(size) > receive_limit) {
                log.error("Dropped an alert record of " + std::to_string(size) + " bytes, longer than " +
                              std::to_string(receive_limit),
                          drop_definer);
                continue;
            }
            // A SIGINT that came since the wait is honoured before a post is started; the datagram
            // just read is then given up.
            if (interrupt.pending()) break;
            // The buffer is reused, so bytes of an earlier, longer datagram may follow the current
            // one; the cut keeps them out.
            relay(buffer.substr(0, static_cast<std::size_t>(size)));
        }
    } catch (...) {
        close_and_remove();
        throw;
    }
    close_and_remove();
}

void Alerter::relay(const std::string& datagram) {
    const auto drop = [&](std::string reason) {
        // the reason may quote the record: a line stays readable
        constexpr std::size_t longest = 300;
        if (reason.size() > longest) reason = reason.substr(0, longest) + "...";
        log.error("Dropped an alert record that cannot be relayed: " + reason, drop_definer);
    };
    // Checked apart from parsing, because the parser reports bad UTF-8 as a parse_error, which is
    // dropped silently below, while this drop is logged.
    if (!platform::utf8::valid(datagram)) return drop("not UTF-8 text");
    if (!platform::json_text::nesting_within(datagram, max_nesting))
        return drop("JSON nested deeper than " + std::to_string(max_nesting));
    // parse_error derives from json::exception and must be caught first, or malformed JSON would
    // be logged. A syntax error inside a nested text also arrives as parse_error and is silent
    // too.
    try {
        const IDSAlert record(json::parse(datagram));
        send_alert(record);
    } catch (const json::parse_error&) {
        // not JSON, or cut short: dropped without a word
    } catch (const json::exception& error) {
        drop(error.what());  // JSON beyond what a record holds (a number out of range)
    } catch (const NotARecord& error) {
        drop(error.what());
    } catch (const NoThreatRecord& error) {
        drop(error.what());
    }
}

void Alerter::send_alert(const IDSAlert& alert) {
    // Built outside the try, so NoThreatRecord reaches the caller and is not logged as a failed
    // post.
    const json payload = CloudAlert(alert).field_map();
    try {
        cloud.request({.service = "log", .endpoint = "/threats", .payload = payload, .post = true});
    } catch (const std::exception& error) {
        log.error(json::array({payload, error.what()}), send_failure);
        log.exception(error, send_failure);
    }
}

void Alerter::close_and_remove() {
    if (sock >= 0) ::close(sock);
    // Marks the descriptor as gone; its number may be given to another file, which the destructor
    // must not close.
    sock = -1;
    // Closing a Unix socket does not delete its file, so that is a step of its own.
    platform::process::run_shell("rm -r " + socket_file, rm_timeout_s);
}

}  // namespace library::log::alert
