#pragma once
// The system's error texts: a failure raised with an error code and a message
// carries them as the JSON text {"code": "...", "text": "..."}, which is what
// what() gives back, so any catcher can read the pair again.

#include <stdexcept>
#include <string>

namespace library::helper::errors {

class ErrorText : public std::runtime_error {
public:
    ErrorText(std::string code, std::string text);

    const std::string& code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    std::string code_;
    std::string text_;
};

}  // namespace library::helper::errors
