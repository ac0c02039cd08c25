/*
 * Checks masking at two levels: single names against a shared table of cases, and whole json
 * values passed through masked(), compared directly or as compact text.
 */
#include "platform/masking.hpp"

#include <gtest/gtest.h>

#include "tests/support/secret_names.hpp"

namespace {

using platform::masking::json;
using platform::masking::masked;

TEST(Masking, EverySecretNameInMapsListsAndJsonTexts) {
    for (const auto& c : vesk::testing::secret_name_cases())
        EXPECT_EQ(platform::masking::secret_name(c.name), c.masked) << c.name;
    vesk::testing::expect_secret_names_masked(
        platform::json_text::compact(masked(vesk::testing::secret_names_record())), "masked");
}

TEST(Masking, WhatStaysAsItIs) {
    struct Case {
        const char* name;
        json value;
        json expected;
    };
    // A text holding a secret is written out anew, so the space before "[{" is gone from the
    // expected value, while texts without one return unchanged.
    const std::vector<Case> cases = {
        {"a null secret", {{"password", nullptr}}, {{"password", nullptr}}},
        {"a secret map", {{"token", {{"a", 1}}}}, {{"token", "********"}}},
        {"a text that is no JSON", json("{not json"), json("{not json")},
        {"a JSON text without secrets keeps its layout", json("{\"a\":1}"), json("{\"a\":1}")},
        {"a JSON text with a secret", json(" [{\"psk\": \"x\"}]"), json("[{\"psk\": \"********\"}]")},
        {"scalars", json::array({1, true, nullptr, "t"}), json::array({1, true, nullptr, "t"})},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(c.value), c.expected) << c.name;
}

TEST(Masking, DeepValuesAreMaskedWholeNotRead) {
    json deep = {{"password", "x"}};
    // Each pass adds one list, leaving the password under 100 of them.
    for (int i = 0; i < 100; ++i) deep = json::array({deep});
    EXPECT_EQ(platform::json_text::compact(masked(deep)).find("\"x\""), std::string::npos);
    // These brackets never close, yet the text must be masked whole, unlike "{not json" above,
    // which stays.
    const std::string deep_text(100000, '[');
    EXPECT_EQ(masked(json(deep_text)), json("********"));
}

}  // namespace
