/*
 * Pins down the exact text that platform::json_text writes and the values it accepts when reading.
 * The writer tests compare whole strings, covering layout, key order, escapes and the form of
 * floats. The reader tests cover bracket depth, conversion to integers and trimming. Two integer
 * converters are held apart: to_integer is lenient and throws on failure, while whole_number takes
 * canonical numbers within given bounds and returns nothing for the rest. Both go through tables,
 * so a new rule usually means a new row.
 */
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using platform::json_text::json;
using platform::json_text::Layout;

struct Case {
    // Printed when a row fails, since some values hold control characters or invalid UTF-8 that
    // would not print well.
    const char* name;
    json value;
    // Filled in by position: the indent, or nothing for a single line; whether keys are sorted;
    // whether non-ASCII is escaped. With {} the text is one line, in member order and escaped.
    Layout layout;
    std::string expected;
};

TEST(JsonText, Layouts) {
    // Keys are out of alphabetical order at both levels (b before a, z before y), so sorting has
    // to reach nested objects to pass. The empty containers must stay {} and [] even in an
    // indented layout.
    const json nested = json::parse(R"({"b": [1, 2], "a": {"z": null, "y": true}, "c": {}, "d": []})");
    // A character beyond 16 bits is written as two escapes. For U+1F600, taking off 0x10000 leaves
    // 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, which gives d83d and de00.
    // Bytes that are not valid UTF-8 are replaced one by one: ff and c3 in the row before "b" give
    // two U+FFFD, as do both bytes of the overlong c0 af.
    const std::vector<Case> cases = {
        {"compact keeps member order",
         nested,
         {},
         R"({"b": [1, 2], "a": {"z": null, "y": true}, "c": {}, "d": []})"},
        {"compact sorted",
         nested,
         {std::nullopt, true},
         R"({"a": {"y": true, "z": null}, "b": [1, 2], "c": {}, "d": []})"},
        {"indent 4 sorted",
         nested,
         {4, true},
         "{\n    \"a\": {\n        \"y\": true,\n        \"z\": null\n    },\n    \"b\": [\n        1,\n     "
         "   2\n"
         "    ],\n    \"c\": {},\n    \"d\": []\n}"},
        {"indent 2",
         json::parse(R"({"x": [{"k": "v"}]})"),
         {2},
         "{\n  \"x\": [\n    {\n      \"k\": \"v\"\n    }\n  ]\n}"},
        {"indent 0 still breaks lines", json::parse("[1, 2]"), {0}, "[\n1,\n2\n]"},
        {"scalars",
         json::parse(R"([true, false, null, -7, 18446744073709551615])"),
         {},
         "[true, false, null, -7, 18446744073709551615]"},
        {"empty top-level", json::object(), {4}, "{}"},
        {"non-ASCII escaped lower-case", json("caf\xc3\xa9 \xe2\x82\xac"), {}, R"("caf\u00e9 \u20ac")"},
        {"astral plane as surrogate pair", json("\xf0\x9f\x98\x80"), {}, R"("\ud83d\ude00")"},
        {"non-ASCII kept when asked", json("caf\xc3\xa9"), {std::nullopt, false, false}, "\"caf\xc3\xa9\""},
        {"control characters",
         json(std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f", 13)),
         {},
         "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
        {"slash not escaped", json("a/b"), {}, R"("a/b")"},
        {"invalid UTF-8 becomes U+FFFD", json(std::string("a\xff\xc3") + "b"), {}, R"("a\ufffd\ufffdb")"},
        {"overlong encoding rejected", json(std::string("\xc0\xaf")), {}, R"("\ufffd\ufffd")"},
        {"keys escaped too", json::parse("{\"\\u00e9\": 1}"), {}, R"({"\u00e9": 1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::json_text::dump(c.value, c.layout), c.expected) << c.name;
    }
}

// The text is the shortest that reads back as the same double, with ".0" added to a whole value so
// that it stays a float. Exponents start at 1e16 and below 0.0001 and have at least two digits, as
// in 1.5e-05. NaN and the infinities are written as words, although standard JSON has none for
// them.
TEST(JsonText, Floats) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e300, "1e+300"},
        {3.14159, "3.14159"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, expected] : cases) {
        // Comparing text and not numbers is what lets the NaN row pass and tells -0.0 from 0.0,
        // which are equal as doubles.
        EXPECT_EQ(platform::json_text::format_double(value), expected) << value;
    }
    // The 3 was parsed as an integer and must not gain the ".0" that a double of the same value
    // would get.
    EXPECT_EQ(platform::json_text::compact(json::parse(R"({"rtt": 12.5, "n": 3})")),
              R"({"rtt": 12.5, "n": 3})");
}

// Depth is how many brackets are open at once, and a depth equal to the limit still passes:
// "[[1]]" fits in 2 but not in 1. The result says nothing about valid JSON, as the empty text
// passes with a limit of 0.
TEST(JsonNesting, BracketsOutsideStringsCountUpToTheLimit) {
    struct Case {
        std::string text;
        int limit;
        bool within;
    };
    const std::vector<Case> cases = {
        {"", 0, true},
        {"{}", 0, false},
        {"[[1]]", 2, true},
        {"[[1]]", 1, false},
        {"[[],[],[]]", 2, true},  // siblings do not add up
        {R"({"a": "[[[[", "b": [1]})", 2, true},
        {R"({"a": "\"[[[["})", 1, true},  // an escaped quote does not end the string
        {R"(["\\", [[1]]])", 2, false},   // an escaped backslash does
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::json_text::nesting_within(c.text, c.limit), c.within) << c.text << " " << c.limit;
}

// The lenient converter: it skips blanks around the text, takes a plus sign and leading zeros,
// cuts doubles toward zero (-2.9 gives -2) and reads true as 1.
TEST(JsonText, IntegersFromDynamicValues) {
    struct Case {
        json value;
        std::optional<long long> expected;  // nothing: fails with std::invalid_argument
    };
    // The range of long long is lopsided: 9223372036854775808 fits with a minus sign but not
    // without, so code that builds the positive value first would overflow on the minimum. The
    // double 9.3e18 lies above the maximum of about 9.22e18 and must be caught before the cast,
    // which would be undefined.
    const std::vector<Case> cases = {
        {12, 12},
        {"12", 12},
        {" 12", 12},
        {"\t-12 \n", -12},
        {"+7", 7},
        {"0012", 12},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {"12a", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
        {2.9, 2},
        {-2.9, -2},
        {9.3e18, std::nullopt},
        {std::nan(""), std::nullopt},
        {true, 1},
        {false, 0},
        {json(18446744073709551615ULL), std::nullopt},
        {json(9223372036854775807ULL), 9223372036854775807LL},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(platform::json_text::to_integer(c.value), *c.expected) << c.value.dump();
        } else {
            EXPECT_THROW(platform::json_text::to_integer(c.value), std::invalid_argument) << c.value.dump();
        }
    }
    EXPECT_EQ(platform::json_text::decimal(" 42 "), 42);
    // Blanks are skipped at the ends alone; one between digits makes the text invalid.
    EXPECT_THROW(platform::json_text::decimal("4 2"), std::invalid_argument);
}

// The converter of stored whole numbers takes only text no reader can take
// for another number: a leading zero reads as octal to a shell and to pppd.
TEST(JsonText, WholeNumbers) {
    constexpr long long kMin = std::numeric_limits<long long>::min();
    constexpr long long kMax = std::numeric_limits<long long>::max();
    struct Whole {
        json value;
        // Both bounds are inclusive: 68 and 65535 pass in 68..65535, while 0 and "65536" do not.
        long long min;
        long long max;
        std::optional<long long> expected;
    };
    // Much of what to_integer accepts is refused here: " 12", "+7", "010", true and 1.5. A double
    // passes if it has no fraction, so 1500.0 gives 1500, but the text "1.0" does not. "-0" fails
    // because zero has one canonical form, "0".
    const std::vector<Whole> cases = {
        {12, kMin, kMax, 12},
        {-3, kMin, kMax, -3},
        {"12", kMin, kMax, 12},
        {"0", kMin, kMax, 0},
        {"-3", kMin, kMax, -3},
        {"9223372036854775807", kMin, kMax, kMax},
        {"-9223372036854775808", kMin, kMax, kMin},
        {1500.0, kMin, kMax, 1500},
        {"010", kMin, kMax, std::nullopt},
        {"09", kMin, kMax, std::nullopt},
        {"0150", kMin, kMax, std::nullopt},
        {"00", kMin, kMax, std::nullopt},
        {"-0", kMin, kMax, std::nullopt},
        {"-012", kMin, kMax, std::nullopt},
        {"+7", kMin, kMax, std::nullopt},
        {" 12", kMin, kMax, std::nullopt},
        {"12 ", kMin, kMax, std::nullopt},
        {"12abc", kMin, kMax, std::nullopt},
        {"1.0", kMin, kMax, std::nullopt},
        {"1e3", kMin, kMax, std::nullopt},
        {"", kMin, kMax, std::nullopt},
        {"-", kMin, kMax, std::nullopt},
        {"9223372036854775808", kMin, kMax, std::nullopt},
        {1.5, kMin, kMax, std::nullopt},
        {9.3e18, kMin, kMax, std::nullopt},
        {std::nan(""), kMin, kMax, std::nullopt},
        {std::numeric_limits<double>::infinity(), kMin, kMax, std::nullopt},
        {true, kMin, kMax, std::nullopt},
        {false, kMin, kMax, std::nullopt},
        {nullptr, kMin, kMax, std::nullopt},
        {json::array({1}), kMin, kMax, std::nullopt},
        {json(18446744073709551615ULL), kMin, kMax, std::nullopt},
        {68, 68, 65535, 68},
        {65535, 68, 65535, 65535},
        {0, 68, 65535, std::nullopt},
        {"65536", 68, 65535, std::nullopt},
        {-1, 0, 205, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::json_text::whole_number(c.value, c.min, c.max), c.expected)
            << c.value.dump() << " in " << c.min << ".." << c.max;
    // The same rule for plain text with bounds: the upper bound itself passes, and one more gives
    // nothing instead of an exception.
    EXPECT_EQ(platform::json_text::canonical_decimal("4094", 1, 4094), 4094);
    EXPECT_EQ(platform::json_text::canonical_decimal("4095", 1, 4094), std::nullopt);
}

TEST(JsonText, Trimmed) {
    // Vertical tab and form feed count as blanks too, while the blank between a and b stays.
    EXPECT_EQ(platform::json_text::trimmed(" \t a b \r\n\v\f"), "a b");
    EXPECT_EQ(platform::json_text::trimmed(" \n "), "");
    EXPECT_EQ(platform::json_text::trimmed(""), "");
    // A string_view owns nothing. The temporary json lives until this comparison is over; a view
    // kept longer could dangle.
    EXPECT_EQ(platform::json_text::text_view(json("x")), std::optional<std::string_view>("x"));
    // A value that is not a string gives nothing and is not converted to "1".
    EXPECT_EQ(platform::json_text::text_view(json(1)), std::nullopt);
}

}  // namespace
