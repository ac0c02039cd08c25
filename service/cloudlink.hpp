#pragma once
// What the receiver and the transmitter share: the Kafka settings file and
// its completion with the node's credentials, group and topic; the event
// schema file; the creation stamp of a request; the text form of records in
// log lines (secrets masked); and the small seams through which both reach
// the node's identity and the communication log.

#include "library/helper/api.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace service::cloudlink {

using json = nlohmann::ordered_json;

inline constexpr const char* kafka_settings_file = "/etc/vesk/kafka_settings.json";
inline constexpr const char* event_schema_file = "/etc/vesk/event.avsc";

// "main.node_34" and "node_34" for node 34.
std::string node_topic(std::int64_t node_id);
std::string node_group(std::int64_t node_id);

// Reads the settings file and completes its member `section` ("consumer" or
// "producer"): `sasl.username` and `sasl.password` from the cloud client,
// `group.id` when asked, and `topic` the node's topic. Throws on a missing or
// unreadable file, text that is not JSON, or a section or `config` that is
// not an object.
json complete_settings(const std::filesystem::path& file, const std::string& section, std::int64_t node_id,
                       const library::helper::api::Cloud& cloud, bool set_group);

// Instant of a request's `created_at`: YYYY-MM-DDTHH:MM:SS, an optional
// fraction of one to six digits written right after the seconds, then "Z" or
// a UTC offset ±HH:MM or ±HHMM. Throws std::invalid_argument otherwise.
std::chrono::sys_time<std::chrono::microseconds> parse_created_at(std::string_view stamp);

// The whole number a JSON integer, an integral float or a text of digits
// (surrounding blanks and a sign allowed) stands for; throws
// std::invalid_argument for anything else.
std::int64_t whole_number(const json& value);

// The compact JSON text of `value` with its secrets masked (the system's one
// masker, platform::masking): the form in which records and settings appear
// in log lines.
std::string log_text(const json& value);

// The three seams below are, on a node, the system's file logger, syslog
// logger and helper (wired in service.link_wiring); tests record through them.
//
// The file logger of the tag `communication`: "<definer>: <message>" lines;
// info and debug only in debug mode, error always. Never fails its caller.
class FileLog {
public:
    virtual ~FileLog() = default;
    virtual void info(const std::string& message, const std::string& definer) = 0;
    virtual void debug(const std::string& message, const std::string& definer) = 0;
    virtual void error(const std::string& message, const std::string& definer) = 0;
};

// The syslog logger under an identifier; debug lines cut into pieces of at
// most 990 characters.
class SyslogLog {
public:
    virtual ~SyslogLog() = default;
    virtual void debug(const std::string& message) = 0;
};

// Where the node's identity comes from (the `credential` document).
class NodeIdentity {
public:
    virtual ~NodeIdentity() = default;
    virtual std::optional<std::int64_t> get_node_id() = 0;
};

// How the services wait 5 s before a restart; tests put their own in place.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

}  // namespace service::cloudlink
