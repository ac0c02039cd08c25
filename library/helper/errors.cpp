#include "library/helper/errors.hpp"

#include "platform/json_text.hpp"

namespace library::helper::errors {
namespace {

std::string error_json(const std::string& code, const std::string& text) {
    platform::json_text::json pair = platform::json_text::json::object();
    pair["code"] = code;
    pair["text"] = text;
    return platform::json_text::compact(pair);
}

}  // namespace

ErrorText::ErrorText(std::string code, std::string text)
    : std::runtime_error(error_json(code, text)), code_(std::move(code)), text_(std::move(text)) {}

void Error::CloudError(const std::string& message) {
    throw errors::CloudError(message);
}

}  // namespace library::helper::errors
