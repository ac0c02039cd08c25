/*
 * Raises the program's coded errors. The validation and module raisers take an entry from one
 * table, put the caller's values into its placeholders and throw an ErrorText, whose what() is
 * code and text packed as JSON. Helper::parse_error reads that JSON back, so the keys "code" and
 * "text" must stay the same on both sides. CloudError stands apart: its message goes out bare.
 */
#include "library/helper/errors.hpp"

#include <initializer_list>

#include "platform/json_text.hpp"

namespace library::helper::errors {
namespace {

std::string error_json(const std::string& code, const std::string& text) {
    platform::json_text::json pair = platform::json_text::json::object();
    pair["code"] = code;
    pair["text"] = text;
    return platform::json_text::compact(pair);
}

// The codes and texts of the validation and module errors.
struct Entry {
    const char* code;
    const char* text;
};
constexpr Entry kFieldType{"e_field001", "{} must be a {}, not {}"};
constexpr Entry kEmptyField{"e_field002", "{} is required and must not be empty"};
constexpr Entry kIpNotFound{"e_device001", "Device {} with IP address {} could not be stored"};
constexpr Entry kDoesNotExist{"e_dne001", "{} does not exist"};
constexpr Entry kUsedIp{"e_device002", "The IP address is already reserved for another static device"};

// The entry's text with each "{}" replaced by the next value, in order.
std::string filled(const Entry& entry, std::initializer_list<std::string> values) {
    // With kFieldType and the values "Mac Address", "string" and "integer" this gives "Mac Address
    // must be a string, not integer". Spare values are dropped; spare placeholders stay in the
    // text.
    std::string text = entry.text;
    std::size_t from = 0;
    for (const auto& value : values) {
        const auto at = text.find("{}", from);
        if (at == std::string::npos) break;
        text.replace(at, 2, value);
        // The search resumes behind the inserted value, so a "{}" inside a caller's label stays as
        // text and does not swallow the next value.
        from = at + value.size();
    }
    return text;
}

// How a value reads inside an error text: text as it is, else its JSON form.
std::string shown(const platform::json_text::json& value) {
    return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
}

}  // namespace

std::string type_text(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null: return "null";
        case nlohmann::ordered_json::value_t::boolean: return "boolean";
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned: return "integer";
        case nlohmann::ordered_json::value_t::number_float: return "float";
        case nlohmann::ordered_json::value_t::string: return "string";
        case nlohmann::ordered_json::value_t::array: return "list";
        case nlohmann::ordered_json::value_t::object: return "map";
        // Byte strings end here, and so does the discarded value that a failed parse without
        // exceptions gives.
        default: return "binary";
    }
}

void Error::FeildTypeError(const std::string& label, const std::string& expected,
                           const std::string& received) {
    throw ErrorText(kFieldType.code, filled(kFieldType, {label, expected, received}));
}

void Error::EmptyFeild(const std::string& label) {
    throw ErrorText(kEmptyField.code, filled(kEmptyField, {label}));
}

void Error::DNE(const std::string& what) {
    throw ErrorText(kDoesNotExist.code, filled(kDoesNotExist, {what}));
}

void Error::ModuleError::Device::IPNotFound(const std::string& mac, const nlohmann::ordered_json& ip) {
    throw ErrorText(kIpNotFound.code, filled(kIpNotFound, {mac, shown(ip)}));
}

void Error::ModuleError::Device::UsedIP() {
    throw ErrorText(kUsedIp.code, kUsedIp.text);
}

// The base is built before the members, so error_json still sees both parameters whole; only
// afterwards are they moved into code_ and text_.
ErrorText::ErrorText(std::string code, std::string text)
    : std::runtime_error(error_json(code, text)), code_(std::move(code)), text_(std::move(text)) {}

void Error::CloudError(const std::string& message) {
    // Inside this member the bare name means the function itself, so the class needs its namespace
    // in front.
    throw errors::CloudError(message);
}

}  // namespace library::helper::errors
