// The words sent for JSON commands, without a server.

#include <gtest/gtest.h>

#include "platform/redis.hpp"

using platform::redis::json_command_words;
using platform::redis::ResponseError;
using Words = std::vector<std::string>;

// With true as the second argument the words come back as they are, without a check of path or
// value: even "not even json" passes.
TEST(RedisJsonWords, NativeWordsAreSentUnchanged) {
    const std::vector<Words> commands = {
        {"JSON.SET", "credential", ".", "{\"node_id\": 7, \"site_id\": \"12\"}"},
        {"JSON.SET", "Cloud", ".token", "\"abc\""},
        {"JSON.SET", "Cloud", "token", "\"abc\""},
        {"JSON.GET", "credential"},
        {"JSON.GET", "credential", "node_id"},
        {"JSON.GET", "Cloud", ".token"},
        {"JSON.DEL", "Cloud"},
        {"json.get", "x", "$.a.b"},
        {"JSON.SET", "x", ".", "not even json"},
    };
    for (const auto& words : commands) EXPECT_EQ(json_command_words(words, true), words) << words[0];
}

TEST(RedisJsonWords, WithoutModuleCallsTheFunctionLibrary) {
    struct Case {
        Words in, out;
    };
    // The call carries the function's name, the key count 1, the key, the member's name as a JSON
    // string (empty for the whole document), the path as it was given and, for a write, the
    // compact value. So ".token" with " 5 " becomes "\"token\"", ".token", "5". Lower-case command
    // names are translated too; commands without a counterpart in the library pass unchanged.
    const std::vector<Case> cases = {
        {{"JSON.SET", "k", ".", "{\"b\": 1,  \"a\" : [1, 2.5, \"x\"]}"},
         {"FCALL", "vesk_json_set", "1", "k", "", ".", "{\"b\":1,\"a\":[1,2.5,\"x\"]}"}},
        {{"JSON.SET", "k", "token", "\"t\""}, {"FCALL", "vesk_json_set", "1", "k", "\"token\"", "token", "\"t\""}},
        {{"json.set", "k", ".token", " 5 "}, {"FCALL", "vesk_json_set", "1", "k", "\"token\"", ".token", "5"}},
        {{"JSON.GET", "k"}, {"FCALL", "vesk_json_get", "1", "k", "", ""}},
        {{"JSON.GET", "k", "."}, {"FCALL", "vesk_json_get", "1", "k", "", "."}},
        {{"JSON.GET", "k", "node_id"}, {"FCALL", "vesk_json_get", "1", "k", "\"node_id\"", "node_id"}},
        {{"JSON.DEL", "k"}, {"FCALL", "vesk_json_del", "1", "k", "", ""}},
        {{"JSON.DEL", "k", ".m"}, {"FCALL", "vesk_json_del", "1", "k", "\"m\"", ".m"}},
        {{"JSON.ARRAPPEND", "k", ".", "1"}, {"JSON.ARRAPPEND", "k", ".", "1"}},
        {{"GET", "k"}, {"GET", "k"}},
    };
    for (const auto& c : cases) EXPECT_EQ(json_command_words(c.in, false), c.out) << c.in[0] << " " << c.in[1];
}

// The value is sent as the compact text of the value it parses to, whatever
// its layout: member order, numbers, escapes, names given twice.
TEST(RedisJsonWords, WithoutModuleSendsTheParsedValuesCompactText) {
    const std::vector<std::string> values = {
        R"({"b": 1, "a": {"d": [1, 2.5, -0, -0.0, 1E+2, 1e-7, 0.1, 123456789012345678901234567890]}})",
        R"({"big": 18446744073709551615, "low": -9223372036854775808, "x": 1.0, "y": 5e-324})",
        R"(["\u00e9\ud83d\ude00", "\/", "tab\there", "\u0001\u001f\u007f", "\"q\" \\ b", "", "é"])",
        " \t\r\n{ \"a\" :\n[ ] , \"b\" : { } , \"c\":[{}, [], null, true, false] }\n ",
        R"({"a": 1, "b": 2, "a": {"x": [3]}})",
        R"({"outer": {"k": 1, "k": 2}, "list": [{"a": 1}, {"a": 2}]})",
        R"([[[[[]]]], {"": ""}, "\\"])",
        "7", "-3.25", "\"text\"", "null", "true",
    };
    for (const auto& value : values) {
        // The parser's own ordered type gives the expected text. It keeps members in order of
        // first appearance with the last value given, so {"a": 1, "b": 2, "a": {"x": [3]}} is sent
        // as {"a":{"x":[3]},"b":2}.
        const Words sent = json_command_words({"JSON.SET", "k", ".", value}, false);
        ASSERT_EQ(sent.size(), 7u);
        EXPECT_EQ(sent[6], nlohmann::ordered_json::parse(value).dump()) << value;
    }
}

TEST(RedisJsonWords, WithoutModuleRefusesWhatItCannotServe) {
    const std::vector<Words> refused = {
        {"JSON.SET", "k", ".", "{\"a\": }"},
        {"JSON.SET", "k", ".", ""},
        {"JSON.SET", "k", ".", "{\"a\": 1} trailing"},
        {"JSON.SET", "k", "."},
        {"JSON.SET", "k", "$", "1"},
        {"JSON.GET", "k", "$.a"},
        {"JSON.GET", "k", ".a.b"},
        {"JSON.GET", "k", "a[0]"},
        {"JSON.GET", "k", "a", "b"},
        {"JSON.DEL"},
        {"JSON.SET", "k", ".", "[1, 2"},
        {"JSON.SET", "k", ".", "{\"a\": 1, \"a\": 2"},
        {"JSON.SET", "k", ".", "1e999"},
        {"JSON.SET", "k", ".", "\"\\ud800\""},
    };
    for (const auto& words : refused) EXPECT_THROW(json_command_words(words, false), ResponseError) << words.size();
}

TEST(RedisJsonWords, LibraryIsAFunctionLibraryWithItsName) {
    // rfind from position 0 tests for a prefix. The newline belongs to it, so a longer library
    // name would not pass.
    EXPECT_EQ(platform::redis::json_function_library().rfind("#!lua name=vesk_json\n", 0), 0u);
}
