#include "library/helper/errors.hpp"

#include "platform/json_text.hpp"

namespace library::helper::errors {
namespace {

std::string error_json(const std::string& code, const std::string& text) {
    platform::json_text::json value = platform::json_text::json::object();
    value["code"] = code;
    value["text"] = text;
    return platform::json_text::compact(value);
}

}  // namespace

ErrorText::ErrorText(const std::string& code, const std::string& text)
    : std::runtime_error(error_json(code, text)), code_(code), text_(text) {}

}  // namespace library::helper::errors
