#pragma once
// The per-tag file logger: every component writes "<definer>: <message>"
// through the logger of its log tag. Debug and info lines are written only
// when the log settings ask for "debug"; warnings and errors always.
//
// Messages that are maps or lists are written as their compact JSON text,
// with the values of secret members masked (platform/masking.hpp).

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

#include "platform/logging.hpp"
#include "platform/masking.hpp"

namespace library::helper::logger {

using json = nlohmann::ordered_json;

class Log {
public:
    // Sets up logging for the process when not done yet, takes the logger of
    // `logname` (the root logger for none) and reads the debug switch.
    explicit Log(std::optional<std::string> logname = std::nullopt);

    void info(const json& message, const json& definer);
    void debug(const json& message, const json& definer);
    void warn(const json& message, const json& definer);
    void warning(const json& message, const json& definer) { warn(message, definer); }
    void error(const json& message, const json& definer);
    // Writes an ERROR record describing `error`: its definer, arguments,
    // message and the stack where it is being reported.
    void exception(const std::exception& error, const json& definer);

    bool debug_enabled() const { return debug_enabled_; }

private:
    void write(platform::logging::Level level, const json& message, const json& definer);

    platform::logging::Logger* log_;
    bool debug_enabled_ = false;
};

// How a value reads in a log line: text as it is, None/True/False, numbers
// in decimal, maps and lists as compact JSON with secrets masked.
std::string text_form(const json& value);

// `value` with the value of every member whose name looks secret replaced,
// at any depth (the system's one masker; modules below the logger reach it
// as platform::masking::masked).
using platform::masking::masked;

}  // namespace library::helper::logger
