#pragma once
// Task messages as the Celery message protocol version 2 carries them over
// the kombu Redis transport, and task results in the Celery result-backend
// form. Everything here is pure data handling: no I/O.
//
// A queued message is the JSON text of an envelope
//     {"body": <base64 of [args, kwargs, embed]>, "content-encoding": "utf-8",
//      "content-type": "application/json", "headers": {...},
//      "properties": {"correlation_id", "reply_to", "delivery_mode",
//                     "delivery_info": {"exchange", "routing_key"},
//                     "priority", "body_encoding", "delivery_tag", ...}}
// Instants (eta, expires) are ISO 8601 texts with their UTC offset, so a
// reader in any time zone takes the same absolute instant from them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::taskq {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using Instant = Clock::time_point;

// The message could not be read as a protocol-2 JSON task message.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultQueue = "celery";
inline constexpr const char* kDefaultExchange = "celery";

struct TaskMessage {
    std::string id;
    std::string task;
    json args = json::array();
    json kwargs = json::object();
    // null: none given; encoded as the empty callbacks, errbacks, chain and
    // chord
    json embed;
    std::optional<Instant> eta;
    std::optional<Instant> expires;
    std::optional<double> time_limit;
    std::optional<double> soft_time_limit;
    std::string root_id;  // empty: the task's own id
    json parent_id = nullptr;
    std::string origin;
    int retries = 0;
    bool redelivered = false;
    // Message properties beyond the transport's own: send options such as
    // "dependencies" or "publish_response" travel here.
    json extra_properties = json::object();
    std::string exchange = kDefaultExchange;
    std::string routing_key = kDefaultQueue;
    std::string delivery_tag;  // empty: a new one is made when encoding
    std::string reply_to;
    int priority = 0;
};

// The envelope's JSON text, ready for LPUSH on the queue's list.
std::string encode(const TaskMessage& message);

// Reads an envelope as it comes off the queue's list (ours or a Python
// client's), with its message properties as a task's request sees them.
// Plain envelopes (what senders write) are read in one pass, with only the
// body and the properties built as documents; any other goes to the JSON
// parser as a whole, which decides what is accepted and names the fault.
struct Decoded {
    TaskMessage message;
    json properties = json::object();
};
// Without `with_body`, args, kwargs, embed and the properties are left as
// they are by default: what a consumer needs to schedule a message is all
// in its headers.
Decoded decode(std::string_view raw, bool with_body = true);
// The message of decode(raw, false).
TaskMessage decode_headers(std::string_view raw);
// The delivery tag of a message that may not be readable at all, as the
// broker recorded it on taking; empty when there is none.
std::string delivery_tag_of(std::string_view raw);
// decode by the JSON parser alone, the reading the one-pass one must agree
// with.
Decoded decode_in_full(std::string_view raw, bool with_body = true);

// ISO 8601 with microseconds and "+00:00"; parse accepts an offset, "Z" or
// none (a time without a zone is read as UTC, the queue's own zone).
std::string format_instant(Instant instant);
Instant parse_instant(std::string_view text);
// "2026-12-17T19:01:12.123456", UTC, no zone: the form of a result's date_done.
std::string format_utc_naive(Instant instant);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);  // throws DecodeError
std::string new_id();                              // random UUID4 text

// Result states of the result backend.
inline constexpr const char* kSuccess = "SUCCESS";
inline constexpr const char* kFailure = "FAILURE";
inline constexpr const char* kRevoked = "REVOKED";

std::string result_key(const std::string& task_id);  // "celery-task-meta-<id>"

// {"status", "result", "traceback", "children", "date_done", "task_id"}
json result_meta(const std::string& task_id, const std::string& status, const json& result,
                 const json& traceback, Instant done);

// How a failure is stored as a result: {"exc_type", "exc_message": [text], "exc_module"}.
json error_result(const std::string& kind, const std::string& text);

}  // namespace platform::taskq
