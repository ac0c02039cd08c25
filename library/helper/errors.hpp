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

// A cloud that gave no usable answer where one is needed. Its text is the
// message alone (no code), and its type is its own, so a caller can tell it
// from a failed request (RequestError of the cloud client).
class CloudError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The error factory: each member raises its error and never returns.
struct Error {
    [[noreturn]] static void CloudError(const std::string& message);
};

}  // namespace library::helper::errors
