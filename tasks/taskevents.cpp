/*
 * Builds the event record a task takes as its arguments, together with the text ids, timestamp and
 * random id that go into it. generate_event_data first gathers the node's identity, a new id and
 * the time, then either rewrites a non-empty parent map in place or fills a fresh record from the
 * options. The node's identifiers sit in one process-wide cache, and its mutex covers refreshing
 * them, resetting them and replacing the reader or the warning sink. The identity is read before
 * the branch, so deriving from a parent refreshes the cache too, although the derived record uses
 * none of those ids.
 */
#include "tasks/taskevents.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>

#include "library/helper/helper.hpp"

namespace tasks::taskevents {

IdentityReader credential_identity_reader() {
    using library::helper::helper::Helper;
    // Each lambda makes its own Helper when it is called, so building the reader does not yet ask
    // for any identifier.
    return {
        [] { return Helper().get_sdn_id(); },
        [] { return Helper().get_site_id(); },
        [] { return Helper().get_node_id(); },
    };
}

namespace {

using Clock = std::chrono::system_clock;

void warn_on_stderr(const std::string& line) {
    std::cerr << "WARNING/tasks.taskevents: " << line << std::endl;
}

struct IdentityCache {
    std::mutex mutex;
    IdentityReader reader = credential_identity_reader();
    std::function<void(const std::string&)> warn = warn_on_stderr;
    std::optional<long long> sdn_id;
    std::optional<long long> site_id;
    std::optional<long long> node_id;
};

IdentityCache& cache() {
    // Constructed on the first call, with thread-safe initialisation, so callers running during
    // static initialisation can use it too.
    static IdentityCache instance;
    return instance;
}

// Asks for one identifier while the cache holds none; a failure is logged
// and leaves the cached value as it was.
void refresh(IdentityCache& c, std::optional<long long>& slot,
             const std::function<std::optional<long long>()>& read, const char* name) {
    // Zero counts as unknown: a cached 42 stays until a reset, while a cached 0 is read again on
    // every call.
    if (slot && *slot != 0) return;
    try {
        // The slot is assigned only once read has returned. An empty reader function throws
        // std::bad_function_call, which ends up in the same warning.
        slot = read();
    } catch (const std::exception& error) {
        c.warn(std::string(name) + " could not handle. ex: " + error.what());
    }
}

// Only an empty id becomes "None"; a cached 0 is written as "0".
std::string id_text(const std::optional<long long>& id) {
    return id ? std::to_string(*id) : "None";
}

json option_or(const std::optional<json>& option, json fallback) {
    // An option holding JSON null still counts as set, so null goes into the record instead of the
    // fallback.
    return option ? *option : std::move(fallback);
}

std::string text_option_or(const std::optional<json>& option, const std::string& fallback) {
    return option ? text_form(*option) : fallback;
}

// An empty map counts as no parent, which makes generate_event_data build a fresh record.
bool is_non_empty_map(const json* value) {
    return value != nullptr && value->is_object() && !value->empty();
}

// Checks everything a derivation needs before the parent is touched, so a
// refused call leaves the caller's record as it was.
void check_parent(const json& parent, const EventOptions& options) {
    if (!parent.contains("id")) throw EventDataError("parent event has no 'id'");
    if (!options.event) throw EventDataError("'event' is required");
    if (!parent.contains("payload")) throw EventDataError("parent event has no 'payload'");
    // The const operator[] cannot add a missing key, so the contains check has to come before this
    // look-up.
    if (!parent["payload"].is_object()) throw EventDataError("'payload' of the parent event is not a map");
}

json derive_from_parent(json& parent, const EventOptions& options, const std::string& new_id,
                        const std::string& stamp) {
    check_parent(parent, options);
    // The old id must be copied before the next line overwrites it: a parent with id "a" and a new
    // id "b" ends with initiator "a" and id "b".
    parent["initiator_event_id"] = parent["id"];
    parent["id"] = new_id;
    parent["event"] = *options.event;
    // Only `data` is replaced; other payload fields keep the parent's values. Without payload_data
    // the parent's data gives way to an empty map.
    parent["payload"]["data"] = options.payload_data.value_or(json::object());
    parent["updated_at"] = stamp;
    return parent;
}

json fresh_record(const EventOptions& options, const Identity& identity, const std::string& new_id,
                  const std::string& stamp) {
    if (!options.event) throw EventDataError("'event' is required");
    json record = json::object();
    record["id"] = text_option_or(options.id, new_id);
    record["sdn_id"] = text_option_or(options.sdn_id, identity.sdn_id);
    record["site_id"] = text_option_or(options.site_id, identity.site_id);
    // Defaults to the generated id even when options.id gives the record a different one.
    record["correlation_id"] = option_or(options.correlation_id, new_id);
    record["initiator_event_id"] = option_or(options.initiator_event_id, "");
    record["omitter_event_id"] = option_or(options.omitter_event_id, "");
    record["type"] = option_or(options.type, "request");
    // Braces holding only pairs that start with a string become a JSON object, so each inner list
    // must keep its string key first.
    record["source"] = {{"id", text_option_or(options.source_id, identity.node_id)},
                        {"type", option_or(options.source_type, "node")}};
    record["destination"] = {{"id", text_option_or(options.destination_id, identity.node_id)},
                             {"type", option_or(options.destination_type, "node")}};
    record["event"] = *options.event;
    record["status"] = option_or(options.status, "in_progress");
    record["payload"] = {
        {"success", option_or(options.payload_success, nullptr)},
        {"message",
         {{"code", option_or(options.payload_code, "")}, {"text", option_or(options.payload_message, "")}}},
        {"data", option_or(options.payload_data, json::object())}};
    record["is_async"] = option_or(options.is_async, false);
    record["timeouts"] = {{"delivery", option_or(options.timeouts_delivery, nullptr)},
                          {"task", option_or(options.timeouts_task, nullptr)}};
    record["delay"] = option_or(options.delay, 0);
    record["created_at"] = option_or(options.created_at, stamp);
    record["updated_at"] = option_or(options.updated_at, stamp);
    return record;
}

}  // namespace

std::string text_form(const json& value) {
    if (value.is_null()) return "None";
    // Strings must leave before dump(), which would put them in quotes.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
}

std::string time_stamp(Clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s splits into
    // second -1 and 750000 microseconds.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm local{};
    // localtime_r fills the caller's struct, so concurrent calls share no buffer.
    localtime_r(&whole, &local);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The fraction is padded to six digits: 5 microseconds print as ".000005".
    if (micros != 0)
        length +=
            std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(micros));
    return std::string(text, length);
}

std::string new_event_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // filled; an interrupted call is simply repeated.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Keeps the low four bits and sets the high four to 4: 0xa7 becomes 0x47.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Fixes the top two bits to 10: 0xff becomes 0xbf.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

Identity current_identity() {
    IdentityCache& c = cache();
    // Held while the reader and the warning sink run, so neither may call back into a function
    // that takes this mutex.
    std::lock_guard lock(c.mutex);
    refresh(c, c.sdn_id, c.reader.sdn_id, "sdn_id");
    refresh(c, c.site_id, c.reader.site_id, "site_id");
    refresh(c, c.node_id, c.reader.node_id, "node_id");
    return {id_text(c.sdn_id), id_text(c.site_id), id_text(c.node_id)};
}

json generate_event_data(const EventOptions& options) {
    const Identity identity = current_identity();
    const std::string new_id = new_event_id();
    const std::string stamp = time_stamp(Clock::now());
    if (is_non_empty_map(options.parent)) return derive_from_parent(*options.parent, options, new_id, stamp);
    return fresh_record(options, identity, new_id, stamp);
}

// Identifiers already cached and not zero stay in use; reset_identity_cache makes the new reader
// supply them all.
void set_identity_reader(IdentityReader reader) {
    IdentityCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.reader = std::move(reader);
}

// The sink must hold a callable, because refresh calls it from inside its exception handler.
void set_warning_sink(std::function<void(const std::string&)> sink) {
    IdentityCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.warn = std::move(sink);
}

// Clears only the identifiers; the installed reader and sink remain.
void reset_identity_cache() {
    IdentityCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.sdn_id.reset();
    c.site_id.reset();
    c.node_id.reset();
}

}  // namespace tasks::taskevents
