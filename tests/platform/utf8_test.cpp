#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, WellFormedAtTheBoundaries) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII\n", true},
        {"\xc2\x80", true},          // U+0080
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xed\x9f\xbf", true},      // U+D7FF
        {"\xee\x80\x80", true},      // U+E000
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"a\xe2\x82\xac"
         "b",
         true},                       // a euro sign between letters
        {"\x80", false},              // a continuation byte alone
        {"\xc0\xaf", false},          // overlong "/"
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong three-byte form
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xe2\x82", false},  // cut short
        {"\xe2\x82"
         "a",
         false},            // continuation missing
        {"ok\xc3", false},  // cut at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8::valid(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}
