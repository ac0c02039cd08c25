#include "service/transmitter.hpp"

#include "link_fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vesk::testing;
using service::transmitter::response_event;

json answer(json changes = json::object()) {
    json record = {
        {"id", "ev-1"},
        {"sdn_id", 3},
        {"site_id", 4},
        {"type", "request"},
        {"event", "x.y"},
        {"status", "in_progress"},
        {"destination", {{"id", 12}, {"type", "node"}}},
        {"payload", {{"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}}},
        {"created_at", "2023-06-19T09:42:51123456+0000"}};
    record.merge_patch(changes);
    return record;
}

TEST(ResponseEvent, FromBothPublishedForms) {
    struct Case {
        const char* name;
        json published;
        json expected;  // the changed record
    };
    auto expected_answer = [](json changes) {
        auto record = answer(changes);
        record["type"] = "response";
        return record;
    };
    const std::vector<Case> cases = {
        {"wrapped task answer",
         {{"kwargs", answer()}, {"args", json::array()}},
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"bare in_progress acknowledgement", answer(),
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"delivered keeps its status", answer({{"status", "delivered"}}),
         expected_answer({{"status", "delivered"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"timeout keeps its status", answer({{"status", "timeout"}}),
         expected_answer({{"status", "timeout"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"data already text", answer({{"payload", {{"data", "{}"}}}}),
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{}"}}}})},
        {"null payload",
         [] {
             auto r = answer();
             r["payload"] = nullptr;
             return r;
         }(),
         [&] {
             auto r = expected_answer({{"status", "completed"}});
             r["payload"] = nullptr;
             return r;
         }()},
        {"non-ASCII data escaped", answer({{"payload", {{"data", {{"name", "caf\u00e9"}}}}}}),
         expected_answer(
             {{"status", "completed"}, {"payload", {{"data", "{\"a\": 1, \"name\": \"caf\\u00e9\"}"}}}})},
    };
    for (const auto& c : cases) EXPECT_EQ(response_event(c.published.dump()), c.expected) << c.name;

    json empty_payload = answer({{"status", "x"}});
    empty_payload["payload"] = json::object();
    EXPECT_EQ(response_event(empty_payload.dump())["payload"], json::object());
}

TEST(ResponseEvent, RecordsThatCannotBeSent) {
    json no_payload = answer();
    no_payload.erase("payload");
    json no_status = answer();
    no_status.erase("status");
    for (const std::string& text : {no_payload.dump(), no_status.dump(), std::string("not json"),
                                    std::string("[1, 2]"), std::string("5"), std::string("\"text\""),
                                    json{{"kwargs", "x"}}.dump(), std::string("{\"a\": \"\xff\"}")})
        EXPECT_ANY_THROW(response_event(text)) << text;
}

TEST(ResponseEvent, EncodesUnderTheEventSchemaWithoutUnknownMembers) {
    auto schema = platform::avro::Schema::load(source_dir() / "schema/event.avsc");
    auto record = response_event(answer({{"extra", "dropped"}}).dump());
    auto decoded = platform::avro::decode(schema, platform::avro::encode(schema, record));
    EXPECT_FALSE(decoded.contains("extra"));
    EXPECT_EQ(decoded["payload"]["data"], "{\"a\": 1}");
    EXPECT_THROW(
        platform::avro::encode(schema, response_event(answer({{"payload", {{"data", {1, 2}}}}}).dump())),
        platform::avro::Error);
}

}  // namespace
