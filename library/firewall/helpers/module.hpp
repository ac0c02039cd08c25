#pragma once
// The parameters a policy rule may carry next to its addresses and actions:
// its schedule (Time), forwarding (Forward) and rate limit (Limit). Each class
// names itself in its `name`.

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace library::firewall::helpers::module {

using json = nlohmann::ordered_json;

// A schedule entry that cannot be read; raised by Time::is_in_time.
class MalformedSchedule : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Where Time reads the current instant and the local time zone. By default
// the system clock and the host's zone; tests, and a check that asks "what
// if it were then", set their own. Setting and reading are thread-safe.
struct TimeSource {
    std::function<std::time_t()> now;  // whole seconds since the epoch; empty: the system clock
    std::string zone;                  // a zone of the system's database; empty: the host's zone
};
void set_time_source(TimeSource source);
TimeSource time_source();

// A rule's schedule: entries joined by "|", each day codes (M T W H F A S,
// Monday to Sunday; X alone for every day) with an optional "@HH:MM-HH:MM"
// window. "M|T@15:00-18:00" is the whole of Monday and Tuesday from 15:00 to
// 18:00:59. A window whose start is after its stop runs across midnight on
// the named day: from the start to midnight and from midnight to the stop.
class Time {
public:
    static constexpr std::string_view name = "time";

    // Anything but a text gives an empty schedule, which is never in force.
    explicit Time(const json& time_string);

    // True when an entry names today and the current minute lies in its
    // window, read once through the time source. Every entry is read, also
    // after one matched and on days it does not name: a malformed one raises
    // MalformedSchedule, so the caller decides what a broken schedule means.
    bool is_in_time() const;
    // The same at `when` in `zone` (empty: the host's zone).
    bool is_in_time_at(std::time_t when, const std::string& zone = "") const;

    std::string time;
};

// A forwarding rule's protocol and ports, taken from the map unchanged.
class Forward {
public:
    static constexpr std::string_view name = "forward";

    explicit Forward(const json& params = nullptr);

    json protocol = "";  // tcp or udp
    json fromport = "";  // ports joined by ",", ranges with "-"
    json toport = "";    // one port
};

// A rate limit in kbps and the packets per second it allows.
class Limit {
public:
    static constexpr std::string_view name = "limit";

    // `rate` from the map's "limit" (1 when missing): an integer, a decimal
    // text (blanks around it allowed) or a number cut toward zero; anything
    // else fails with std::invalid_argument. A "pps" member has no effect.
    explicit Limit(const json& params = nullptr);

    // pps = rate * 1000 / 1500 bytes a packet, cut toward zero, at least 1.
    void calculate_pps();

    long long rate = 1;
    long long pps = 1;
};

}  // namespace library::firewall::helpers::module
