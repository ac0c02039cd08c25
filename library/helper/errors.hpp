#pragma once
// The system's error texts: a failure raised with an error code and a message
// carries them as the JSON text {"code": "...", "text": "..."}, which is what
// what() gives back, so any catcher can read the pair again.

#include <nlohmann/json.hpp>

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

// The error factory: each member raises its error and never returns. The
// validation and module errors are ErrorText, with the codes and texts of
// the table in errors.cpp.
struct Error {
    [[noreturn]] static void CloudError(const std::string& message);

    // A field whose value is of the wrong kind: its label ("Mac Address"),
    // the kind expected ("string") and the kind received (type_text).
    [[noreturn]] static void FeildTypeError(const std::string& label, const std::string& expected,
                                            const std::string& received);
    // A field that is required but empty or missing.
    [[noreturn]] static void EmptyFeild(const std::string& label);
    // A thing that does not exist (a file, a record), named by `what`.
    [[noreturn]] static void DNE(const std::string& what);

    struct ModuleError {
        struct Device {
            // A new device record that could not be stored.
            [[noreturn]] static void IPNotFound(const std::string& mac, const nlohmann::ordered_json& ip);
            // The address of a static device is held by another static device.
            [[noreturn]] static void UsedIP();
        };
    };
};

// The kind of a dynamic value as the field errors name it: "null",
// "boolean", "integer", "float", "string", "list" or "map".
std::string type_text(const nlohmann::ordered_json& value);

}  // namespace library::helper::errors
