#pragma once
// Case tables for rule records: each case names its input, what building
// gave, and members the field map must hold. Inputs and fields are JSON
// texts read at run time.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/library/firewall/helpers/rule_outcome.hpp"

namespace vesk::testing {

struct RecordCase {
    std::string name;
    json params;
    std::string expected;       // "ok", a refusal text or a plain error kind
    const char* fields = "{}";  // members the field map must hold when built
};

template <typename Record>
void run_record_cases(const std::vector<RecordCase>& cases) {
    for (const auto& c : cases) {
        std::optional<Record> record;
        EXPECT_EQ(outcome([&] { record.emplace(c.params); }), c.expected)
            << c.name << ": " << c.params.dump();
        if (!record) continue;
        const json fields = record->fields();
        const json wanted = json::parse(c.fields);
        for (const auto& [key, value] : wanted.items())
            EXPECT_EQ(fields.at(key), value) << c.name << ": field " << key;
    }
}

inline std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

}  // namespace vesk::testing
