#pragma once
// Event-data records: the field map every task takes as its named arguments.
// A sender inside the node makes one with generate_event_data, either fresh
// (by default an event of this node to this node) or derived from the event
// it is handling, so that the sub-task carries on that event's identity.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tasks::taskevents {

using json = nlohmann::ordered_json;

// A record could not be made: `event` missing, or a parent without `id` or
// with no `payload` map.
class EventDataError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The options of a record. Every field of a fresh record has one; an option
// left unset takes the field's default. With a non-empty `parent`, only
// `event` and `payload_data` are read.
struct EventOptions {
    std::optional<std::string> event;  // required
    std::optional<json> payload_data;
    // The record of the event being handled. When it is a non-empty map the
    // result is derived from it, and the parent itself is changed to match.
    json* parent = nullptr;

    std::optional<json> id;  // ids are written in their text form
    std::optional<json> sdn_id;
    std::optional<json> site_id;
    std::optional<json> correlation_id;  // taken unchanged
    std::optional<json> initiator_event_id;
    std::optional<json> omitter_event_id;
    std::optional<json> type;
    std::optional<json> source_id;
    std::optional<json> source_type;
    std::optional<json> destination_id;
    std::optional<json> destination_type;
    std::optional<json> status;
    std::optional<json> payload_success;
    std::optional<json> payload_code;
    std::optional<json> payload_message;
    std::optional<json> is_async;
    std::optional<json> timeouts_delivery;
    std::optional<json> timeouts_task;
    std::optional<json> delay;
    std::optional<json> created_at;
    std::optional<json> updated_at;
};

// Makes a record (see EventOptions). Throws EventDataError for a missing
// `event` or an unusable parent, in which case nothing is changed. Never
// fails on the node's identifiers: a failure to read them is logged and the
// record carries "None" for what is not known.
json generate_event_data(const EventOptions& options);

// The node's identity as the records carry it: each id in its text form.
struct Identity {
    std::string sdn_id;
    std::string site_id;
    std::string node_id;
};
// The cached identifiers, refreshed first where they are still unknown (the
// same refresh generate_event_data does).
Identity current_identity();

// The text form of a value: text as it is, an integer in decimal, nothing as
// "None", true/false as "True"/"False".
std::string text_form(const json& value);

// The node's local wall-clock time as "YYYY-MM-DD HH:MM:SS.ffffff", without
// the point and fraction when the microseconds are zero.
std::string time_stamp(std::chrono::system_clock::time_point when);

// A new random version-4 UUID in its 36-character canonical form.
std::string new_event_id();

// Where the identifiers come from and where warnings go. The defaults read
// the node's credential document and write warnings to standard error; tests
// and other processes may put their own in place.
struct IdentityReader {
    std::function<std::optional<long long>()> sdn_id;
    std::function<std::optional<long long>()> site_id;
    std::function<std::optional<long long>()> node_id;
};
void set_identity_reader(IdentityReader reader);
// The default: the node's helper, which reads its credential document.
IdentityReader credential_identity_reader();
void set_warning_sink(std::function<void(const std::string&)> sink);
// Forgets the cached identifiers (as at load).
void reset_identity_cache();

}  // namespace tasks::taskevents
