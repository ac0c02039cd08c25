#pragma once
// The intrusion-prevention engine's EVE records and their way to the cloud.
//
// IDSAlert is one EVE record as received (its nested "alert", "flow" and
// "http" objects as Alert, Flow and HTTP, the alert's "metadata" as
// MetaData); CloudAlert is the threat record built from it, whose field map
// is posted to the cloud log service at "/threats". Fields keep the JSON
// value and type the record gives them; a missing key reads as null.
//
// Alerter binds the local datagram socket /tmp/eve.json, which the engine
// writes one EVE record per datagram to, and posts every record that
// arrives, one at a time, until SIGINT.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::log::alert {

using json = nlohmann::ordered_json;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A record of the EVE format could not be built from a value that is not
// empty and not a map.
class NotARecord : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// No threat record can be built from an IDS alert whose "alert" or "http"
// is not an object, or whose host name and URL are not both texts.
class NoThreatRecord : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The object at "alert" then "metadata".
class MetaData {
public:
    explicit MetaData(const json& params = nullptr);
    json field_map() const;

    json affected_product;
    json attack_target;
    json deployment;
    json signature_severity;
    json tag;
    json created_at;
    json updated_at;
};

// The record's "flow" object.
class Flow {
public:
    explicit Flow(const json& params = nullptr);
    json field_map() const;

    json bytes_toclient;
    json bytes_toserver;
    json pkts_toclient;
    json pkts_toserver;
    json start;
};

// The record's "http" object.
class HTTP {
public:
    explicit HTTP(const json& params = nullptr);
    json field_map() const;

    json hostname;
    json http_content_type;
    json http_method;
    json http_user_agent;
    json length;
    json protocol;
    json status;
    json url;
};

// The record's "alert" object. A nested text holding JSON is parsed (a
// syntax error reaches the caller as nlohmann::json::parse_error).
class Alert {
public:
    explicit Alert(const json& params = nullptr);
    // The map form; `metadata` holds a map afterwards.
    json to_dict();

    json action;
    json category;
    json gid;
    json rev;
    json severity;
    json signature;
    json signature_id;
    std::variant<json, MetaData> metadata;
};

// One EVE record.
class IDSAlert {
public:
    explicit IDSAlert(const json& params = nullptr);
    // The map form; the nested fields hold maps afterwards, so a second call
    // gives the same map.
    json to_dict();

    std::variant<json, Alert> alert;
    std::variant<json, Flow> flow;
    std::variant<json, HTTP> http;
    json app_proto;
    json dest_ip;
    json src_ip;
    json src_port;
    json dest_port;
    json event_type;
    json proto;
    json in_iface;
    json timestamp;
};

// The cloud's threat record of one IDS alert. `time` is the local time of
// building it, from `clock` (empty: the system clock).
class CloudAlert {
public:
    explicit CloudAlert(const IDSAlert& alert, const Clock& clock = {});
    json field_map() const;

    json alert = "ips";
    json type;
    json action;
    json category;
    json signature_id;
    json severity;
    json time;
    json identifier;
    json source;
    json destination;
    json protocol;
};

// Local time in the ISO 8601 extended form without a zone, with six digits
// of microseconds unless they are zero.
std::string iso_local_time(std::chrono::system_clock::time_point when);

class Alerter {
public:
    // The largest datagram read whole; a longer one is dropped and logged.
    static constexpr std::size_t receive_limit = 65536;
    static constexpr std::string_view send_failure = "ALERTER SEND FAILIURE";
    static constexpr std::string_view drop_definer = "Alerter.listen";

    // Builds the logger and the cloud client and binds the socket (a file
    // left at the path is removed first). Throws when the bind fails.
    Alerter();
    ~Alerter();
    Alerter(const Alerter&) = delete;
    Alerter& operator=(const Alerter&) = delete;

    // Removes what lies at /tmp/eve.json and binds the socket there, mode
    // 0600: only the engine (root) writes to it.
    void bind();
    // Relays every datagram until SIGINT, then closes the socket, removes its
    // file and returns. A datagram that is not JSON is dropped silently; one
    // that cannot be relayed otherwise is dropped with an error line. Any
    // other failure ends the loop after the same clean-up and reaches the
    // caller.
    void listen();
    // Builds the record's threat record and posts it; a failed post is
    // logged and the record dropped. A record from which no threat record
    // can be built raises NoThreatRecord.
    void send_alert(const IDSAlert& alert);

    helper::logger::Log log;
    helper::api::Cloud cloud;
    std::string socket_file = "/tmp/eve.json";
    int sock = -1;

private:
    // One datagram's bytes: relayed, or dropped as the rules above say.
    void relay(const std::string& datagram);
    void close_and_remove();
};

}  // namespace library::log::alert
