// The validation and module errors: each member raises an ErrorText whose
// text is the JSON pair of its code and message.

#include <gtest/gtest.h>

#include <functional>

#include "library/helper/errors.hpp"
#include "platform/json_text.hpp"

namespace {

using library::helper::errors::Error;
using library::helper::errors::ErrorText;
using json = nlohmann::ordered_json;

TEST(ErrorMembers, RaiseTheirCodeAndText) {
    // The call is kept as a function, so that it throws inside the try block below and not while
    // the table is built.
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* code;
        const char* text;
    };
    // The two IPNotFound cases differ in the address: a null pointer must come out as the word
    // null in the text, not as an empty string.
    const std::vector<Case> cases = {
        {"field type", [] { Error::FeildTypeError("Mac Address", "string", "integer"); }, "e_field001",
         "Mac Address must be a string, not integer"},
        {"empty field", [] { Error::EmptyFeild("IP in Data"); }, "e_field002",
         "IP in Data is required and must not be empty"},
        {"not stored", [] { Error::ModuleError::Device::IPNotFound("02:00:00:00:00:01", "10.0.0.1"); },
         "e_device001", "Device 02:00:00:00:00:01 with IP address 10.0.0.1 could not be stored"},
        {"not stored, no address",
         [] { Error::ModuleError::Device::IPNotFound("02:00:00:00:00:01", nullptr); }, "e_device001",
         "Device 02:00:00:00:00:01 with IP address null could not be stored"},
        {"used address", [] { Error::ModuleError::Device::UsedIP(); }, "e_device002",
         "The IP address is already reserved for another static device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Reached just when the member returned without throwing. It records the failure and
            // the loop goes on with the next case.
            ADD_FAILURE() << "nothing raised";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.text(), c.text);
            // Parsed before comparing, so spacing in the text does not matter. The extra
            // parentheses keep the commas between the braces from splitting the macro's arguments.
            EXPECT_EQ(json::parse(error.what()), (json{{"code", c.code}, {"text", c.text}}));
        }
    }
}

TEST(ErrorMembers, TypeTextNamesEachKind) {
    // 42 and 42u are held as different number kinds, signed and unsigned, yet both have to read
    // "integer".
    const std::vector<std::pair<json, const char*>> cases = {
        {nullptr, "null"}, {true, "boolean"}, {42, "integer"},         {42u, "integer"},
        {1.5, "float"},    {"x", "string"},   {json::array(), "list"}, {json::object(), "map"},
    };
    // The dumped value in the message tells which entry failed, as two of them share one text.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(library::helper::errors::type_text(value), text) << value.dump();
}

}  // namespace
