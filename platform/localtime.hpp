#pragma once
// Local time of an instant in a zone of the system's time-zone database
// (/usr/share/zoneinfo), or in the host's own zone.
//
// The C library reads a zone only through the process-wide TZ variable, so
// every conversion here, with a named zone or the host's, runs under one
// lock; a named zone is taken for that one conversion and TZ is put back.
// Code that converts with another zone must come through here, or it races
// with these conversions.

#include <ctime>
#include <stdexcept>
#include <string>

namespace platform::localtime {

// A zone name that the database does not hold.
class UnknownZone : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True when `zone` names a zone of the database ("Europe/Berlin", "UTC").
bool known_zone(const std::string& zone);

// The broken-down local time of `when` in `zone`; an empty name is the
// host's zone (TZ when set, else /etc/localtime). Throws UnknownZone for a
// name the database does not hold.
std::tm local_time(std::time_t when, const std::string& zone = "");

// The instant at which the local time `local` occurs in `zone` (mktime's
// rules: out-of-range fields are carried, tm_isdst -1 lets the zone decide).
// Same zone names and errors as local_time.
std::time_t instant_of(std::tm local, const std::string& zone = "");

}  // namespace platform::localtime
