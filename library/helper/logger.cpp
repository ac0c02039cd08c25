#include "library/helper/logger.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "library/helper/helper.hpp"
#include "library/helper/logsetup.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::helper::logger {
namespace {

namespace logging = platform::logging;

constexpr const char* kSettingsComplaint = "Using default log settings because failed to read log settings";
// The log settings as a JSON object; missing, unreadable or malformed files
// raise, with the reason as the error's text.
json read_log_settings() {
    const std::string path(settings::Paths::Configurations::log_settings);
    std::ifstream in(path);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    json settings = json::parse(text.str());
    if (!settings.is_object())
        throw std::runtime_error("the log settings in " + path + " are no JSON object");
    return settings;
}

}  // namespace

std::string text_form(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::null: return "None";
        case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case json::value_t::number_float: return platform::json_text::format_double(value.get<double>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return value.dump();
        default: return platform::json_text::compact(masked(value));
    }
}

Log::Log(std::optional<std::string> logname) {
    logsetup::init_log();
    log_ = &logging::get_logger(logname.value_or(""));
    try {
        const json settings = read_log_settings();
        const auto level = settings.find("log_level");
        debug_enabled_ = level != settings.end() && *level == "debug";
    } catch (const std::exception& error) {
        exception(error, kSettingsComplaint);
    }
    helper::Helper::run_process("chown proxy /var/log/VESK/ -R");
}

void Log::write(logging::Level level, const json& message, const json& definer) {
    log_->log(level, text_form(definer) + ": " + text_form(message));
}

void Log::info(const json& message, const json& definer) {
    if (debug_enabled_) write(logging::Level::info, message, definer);
}

void Log::debug(const json& message, const json& definer) {
    if (debug_enabled_) write(logging::Level::debug, message, definer);
}

void Log::warn(const json& message, const json& definer) {
    write(logging::Level::warning, message, definer);
}

void Log::error(const json& message, const json& definer) {
    write(logging::Level::error, message, definer);
}

void Log::exception(const std::exception& error, const json& definer) {
    json record = json::object();
    record["definer"] = text_form(definer);
    record["args"] = json::array({error.what()});
    record["exception"] = error.what();
    record["traceback"] = logging::current_stack(1);
    this->error(record, definer);
}

}  // namespace library::helper::logger
