/*
 * Runs shell commands and turns their results, and caught exceptions, into plain records of
 * optional texts. An exception passes through RaisedError::of, which reduces it to a type name and
 * arguments; parse_error makes a code and a text from those, and is_fatal_error then decides by
 * the code whether the exception goes on. Command output must be valid UTF-8 and is trimmed before
 * it is stored. The rest are small text checks, settings taken from the environment and the
 * version lookup.
 */
#include "library/helper/helper.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "library/database/sqllink.hpp"
#include "library/helper/helper_internal.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::helper::helper {
namespace {

// The fallback serves only an unset variable; one that is set but empty gives an empty string.
std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// Position of the first byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // These bounds hold for the second byte alone, where overlong forms, surrogates and too
        // large values show. For E0 80 80 the lead raises low to A0, so 80 fails and the result is
        // the position of E0, not of the byte that failed.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text counts as invalid at its lead byte; this check
        // also keeps the loop below inside the text.
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::nullopt;
}

std::string decode(const std::string& bytes) {
    if (const auto bad = first_invalid_utf8(bytes)) {
        char message[96];
        std::snprintf(message, sizeof message, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                      static_cast<unsigned char>(bytes[*bad]), *bad);
        throw DecodeError(message);
    }
    return detail::strip(bytes);
}

// Seconds as a caller writes them: 10, 0.5, 2.25.
std::string seconds_text(double seconds) {
    // The size bound keeps the cast within long long. So 10.0 reads "10", while 2.25 goes on to
    // to_chars, which writes the shortest digits that read back as the same number.
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return std::string(buffer, end);
}

std::string unqualified_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence the free as deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string joined_trace(const std::vector<std::string>& trace) {
    std::string text;
    for (const auto& frame : trace) text += frame + "\n";
    return text;
}

std::optional<std::string> optional_text(const json& map, const char* key) {
    // The contains test must come first: operator[] on a const json must not be given a missing
    // key. Missing and null both give nothing, while a number such as 5 gives "5".
    if (!map.contains(key) || map[key].is_null()) return std::nullopt;
    return detail::text_form(map[key]);
}

}  // namespace

bool is_interface_name(std::string_view name) {
    return platform::ipaddr::is_interface_name(name);
}

// Both addresses are read once, during static initialization; a later change of the environment
// does not reach them.
std::string ServiceSettings::what_is_my_ip_url = setting("VESK_WHAT_IS_MY_IP_URL", "https://api.ipify.org");
std::string ServiceSettings::config_service_url = setting("VESK_CONFIG_SERVICE_URL", "");
long ServiceSettings::config_service_timeout_seconds = 10;

namespace detail {

std::string strip(std::string_view text) {
    return std::string(platform::json_text::trimmed(text));
}

bool is_mac(std::string_view mac) {
    // Six pairs of hex digits and five colons make 17 characters, with the colons at indexes 2, 5,
    // 8, 11 and 14. Upper and lower case digits both pass.
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_address(std::string_view address) {
    try {
        platform::ipaddr::parse_address(address);
        // Only the parser's own error means "not an address"; another exception passes through to
        // the caller.
        return true;
    } catch (const platform::ipaddr::AddressValueError&) {
        return false;
    }
}

std::string text_form(const json& value) {
    // dump() would put quotes around a string, so strings are taken out as they are.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace detail

ShellProcess::ShellProcess(const json& params) {
    const json map = params.is_object() ? params : json::object();
    command = optional_text(map, "command");
    output = optional_text(map, "output");
    error = optional_text(map, "error");
    // A missing or non-integer code leaves the member's default in place.
    if (map.contains("return_code") && map["return_code"].is_number_integer())
        return_code = map["return_code"].get<int>();
    successful = map.contains("successfull") && platform::json_text::truthy(map["successfull"]);
}

Error::Error(const json& params) {
    const json map = params.is_object() ? params : json::object();
    code = optional_text(map, "code");
    text = optional_text(map, "text");
}

RaisedError RaisedError::of(const std::exception& error) {
    RaisedError raised;
    // std::exception is polymorphic, so typeid gives the type that was thrown, not the reference's
    // type; a std::system_error becomes "system_error".
    raised.type_name = unqualified_type_name(typeid(error));
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // Two arguments, number first, are what sends parse_error down its "type_number" branch.
        // The trace stays unfilled here.
        raised.args = json::array({system->code().value(), system->code().message()});
    } else if (const auto* database =
                   dynamic_cast<const library::database::sqllink::DatabaseError*>(&error)) {
        raised.args = json::array({database->code(), database->what()});
    } else {
        raised.args = json::array({error.what()});
    }
    return raised;
}

ShellProcess Helper::run_process(const std::string& command, double timeout) {
    ShellProcess process;
    process.command = command;
    const auto result = platform::process::run_shell(command, timeout);
    if (result.timed_out) {
        process.error = "Command '" + command + "' timed out after " + seconds_text(timeout) + " seconds";
        // -99 marks a timeout in place of an exit status. Output is not set on this path, so what
        // the command printed before is not passed on.
        process.return_code = -99;
        process.successful = false;
        return process;
    }
    // decode throws DecodeError on bytes that are not UTF-8, so then the caller gets no record at
    // all, even if the command succeeded.
    process.error = decode(result.err);
    process.output = decode(result.out);
    process.return_code = result.status;
    // A command ended by a signal (a negative code) did not succeed.
    process.successful = result.status == 0;
    return process;
}

Error Helper::parse_error(const RaisedError& error) {
    Error record;
    const std::string trace = joined_trace(error.trace);
    if (error.args.size() >= 2) {
        // A system_error for ENOENT gives the code "system_error_2", with the system's message and
        // the trace as text.
        record.code = error.type_name + "_" + detail::text_form(error.args[0]);
        record.text = detail::text_form(error.args[1]) + "\ntraceback: " + trace;
        return record;
    }
    const std::string message = error.args.empty() ? std::string() : detail::text_form(error.args[0]);
    if (!error.args.empty() && error.args[0].is_string()) {
        // Exceptions are off, so a message that is not JSON gives a discarded value and falls
        // through, as does valid JSON that is no object, such as "42". An ErrorText message is an
        // object, so its own code and text come back without a trace; a key it lacks stays unset.
        const json value = json::parse(message, nullptr, false);
        if (value.is_object()) {
            record.code = optional_text(value, "code");
            record.text = optional_text(value, "text");
            return record;
        }
    }
    record.code = error.type_name;
    record.text = message + " \n:traceback: " + trace;
    return record;
}

Error Helper::parse_error(const std::exception& error) {
    return parse_error(RaisedError::of(error));
}

void Helper::is_fatal_error(const Error& custom_error, const std::vector<std::string>& non_fatal_list,
                            std::exception_ptr base_error) {
    // An error without a code can never be on the list, so it counts as fatal.
    const bool non_fatal = custom_error.code && std::find(non_fatal_list.begin(), non_fatal_list.end(),
                                                          *custom_error.code) != non_fatal_list.end();
    // Being fatal shows only as the rethrow of the original exception. With a null base_error the
    // call returns normally even for a fatal code.
    if (!non_fatal && base_error) std::rethrow_exception(base_error);
}

std::string Helper::get_version() {
    const std::string path(library::helper::settings::Paths::System::version);
    // The fallback is for a missing file only: one that exists but cannot be opened throws, and an
    // empty one gives an empty version.
    if (!std::filesystem::exists(path)) return "control-0.0.0";
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::stringstream content;
    content << file.rdbuf();
    if (file.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    return detail::strip(content.str());
}

}  // namespace library::helper::helper
