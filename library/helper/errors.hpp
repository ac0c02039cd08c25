#pragma once
// The system's error texts: a failure is raised as ErrorText, whose what() is
// the JSON object {"code": <code>, "text": <text>}.

#include <stdexcept>
#include <string>

namespace library::helper::errors {

class ErrorText : public std::runtime_error {
public:
    ErrorText(const std::string& code, const std::string& text);

    const std::string& code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    std::string code_;
    std::string text_;
};

}  // namespace library::helper::errors
