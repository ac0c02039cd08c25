// The one reader of a task record's payload data: maps and the JSON text of
// one, what each mode gives for a missing or unusable member, and the nesting
// bound on text from outside.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/payload.hpp"

namespace {

using platform::payload::Absent;
using platform::payload::data_map;
using json = nlohmann::ordered_json;

json record_with(const json& data) {
    return {{"id", "r1"}, {"payload", {{"success", nullptr}, {"data", data}}}};
}

std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(PayloadData, MapsAndTheirTextAreRead) {
    const json map = {{"group", "log"}, {"n", 2}};
    EXPECT_EQ(data_map(record_with(map)), map);
    EXPECT_EQ(data_map(record_with(R"({"group": "log", "n": 2})")), map);
    EXPECT_EQ(data_map(record_with(json::object())), json::object());
    // Nesting up to the bound is read.
    const std::string deep = R"({"a": )" + nested(platform::payload::max_nesting - 1) + "}";
    EXPECT_EQ(data_map(record_with(deep))["a"].is_array(), true);
}

TEST(PayloadData, UnusableDataRaisesOrGivesAnEmptyMap) {
    struct Case {
        const char* what;
        json record;
        bool lookup_error;  // raised as a missing member, not as bad data
    };
    const std::vector<Case> cases = {
        {"no payload", json{{"id", "r1"}}, true},
        {"no data", json{{"payload", {{"success", nullptr}}}}, true},
        {"null", record_with(nullptr), false},
        {"a list", record_with(json::array({1})), false},
        {"a number", record_with(5), false},
        {"text of a list", record_with("[1, 2]"), false},
        {"text that is no JSON", record_with("{group"), false},
        {"empty text", record_with(""), false},
        {"text nesting too deep", record_with(R"({"a": )" + nested(40) + "}"), false},
        {"text nesting far too deep", record_with(nested(100000)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lookup_error) {
            EXPECT_THROW(data_map(c.record), json::out_of_range);
        } else {
            EXPECT_THROW(data_map(c.record), std::invalid_argument);
        }
        EXPECT_EQ(data_map(c.record, Absent::empty), json::object());
    }
    EXPECT_EQ(data_map(json("no record"), Absent::empty), json::object());
    EXPECT_EQ(data_map(json{{"payload", "text"}}, Absent::empty), json::object());
}

}  // namespace
