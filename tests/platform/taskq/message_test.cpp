#include "platform/taskq/message.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::taskq;
using namespace std::chrono_literals;

TEST(TaskqBase64, RoundTripsEveryTailLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    EXPECT_THROW(base64_decode("Zm9v!"), DecodeError);
    EXPECT_THROW(base64_decode("Zg==Zg"), DecodeError);
}

TEST(TaskqInstant, ParsesEveryZoneFormToTheSameInstant) {
    const Instant utc = parse_instant("2026-03-01T10:00:00.250000+00:00");
    const std::vector<std::string> same = {"2026-03-01T10:00:00.25Z", "2026-03-01T12:00:00.250+02:00",
                                           "2026-03-01T05:30:00.25-04:30", "2026-03-01T10:00:00.25",
                                           "2026-03-01 10:00:00.250000"};
    for (const auto& text : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_instant(text), utc);
    }
    EXPECT_EQ(format_instant(utc), "2026-03-01T10:00:00.250000+00:00");
    EXPECT_EQ(format_utc_naive(utc), "2026-03-01T10:00:00.250000");
    for (const char* bad : {"", "2026-13-01T00:00:00", "2026-03-01T10:00", "2026-03-01T10:00:00+0200", "yesterday"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_instant(bad), DecodeError);
    }
}

TEST(TaskqInstant, FormatIsIndependentOfTheLocalZone) {
    const Instant instant = Instant{} + 1767225600s;  // 2026-01-01T00:00:00Z
    setenv("TZ", "America/Los_Angeles", 1);
    tzset();
    EXPECT_EQ(format_instant(instant), "2026-01-01T00:00:00.000000+00:00");
    unsetenv("TZ");
    tzset();
}

TEST(TaskqMessage, EncodesTheProtocolTwoEnvelope) {
    TaskMessage m;
    m.id = "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11";
    m.task = "firewall.rebuild";
    m.kwargs = {{"id", m.id}, {"event", "firewall.rebuild"}};
    m.eta = parse_instant("2026-03-01T10:00:30+00:00");
    m.expires = parse_instant("2026-03-01T10:05:00+00:00");
    m.time_limit = 300;
    m.origin = "gen1@node";
    m.delivery_tag = "tag-1";
    m.extra_properties = {{"dependencies", {"a", "b"}}};
    const json env = json::parse(encode(m));

    EXPECT_EQ(env["content-type"], "application/json");
    EXPECT_EQ(env["content-encoding"], "utf-8");
    const json& h = env["headers"];
    EXPECT_EQ(h["lang"], "py");
    EXPECT_EQ(h["task"], "firewall.rebuild");
    EXPECT_EQ(h["id"], m.id);
    EXPECT_EQ(h["root_id"], m.id);
    EXPECT_EQ(h["parent_id"], nullptr);
    EXPECT_EQ(h["eta"], "2026-03-01T10:00:30.000000+00:00");
    EXPECT_EQ(h["expires"], "2026-03-01T10:05:00.000000+00:00");
    EXPECT_EQ(h["timelimit"], json::parse("[300.0, null]"));
    EXPECT_EQ(h["origin"], "gen1@node");
    EXPECT_TRUE(h.contains("argsrepr"));
    EXPECT_TRUE(h.contains("kwargsrepr"));
    const json& p = env["properties"];
    EXPECT_EQ(p["correlation_id"], m.id);
    EXPECT_EQ(p["delivery_info"], json::parse(R"({"exchange": "celery", "routing_key": "celery"})"));
    EXPECT_EQ(p["body_encoding"], "base64");
    EXPECT_EQ(p["delivery_tag"], "tag-1");
    EXPECT_EQ(p["dependencies"], json::parse(R"(["a", "b"])"));
    const json body = json::parse(base64_decode(env["body"].get<std::string>()));
    EXPECT_EQ(body, json::parse(R"([[], {"id": "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11", "event": "firewall.rebuild"},
        {"callbacks": null, "errbacks": null, "chain": null, "chord": null}])"));
}

TEST(TaskqMessage, DecodeReadsBackWhatEncodeWrote) {
    TaskMessage m;
    m.id = new_id();
    m.task = "system.heartbeat";
    m.args = {1, "two"};
    m.kwargs = {{"payload", {{"data", {{"k", "ü"}}}}}};
    m.expires = parse_instant("2026-03-01T10:05:00.5+00:00");
    m.extra_properties = {{"publish_response", false}};
    const Decoded d = decode(encode(m));
    EXPECT_EQ(d.message.id, m.id);
    EXPECT_EQ(d.message.task, m.task);
    EXPECT_EQ(d.message.args, m.args);
    EXPECT_EQ(d.message.kwargs, m.kwargs);
    EXPECT_EQ(d.message.expires, m.expires);
    EXPECT_FALSE(d.message.eta);
    EXPECT_FALSE(d.message.time_limit);
    EXPECT_EQ(d.message.extra_properties, m.extra_properties);
    EXPECT_EQ(request_properties(d.envelope)["publish_response"], false);
    EXPECT_FALSE(d.message.delivery_tag.empty());
}

TEST(TaskqMessage, DecodeRefusesWhatIsNoJsonTaskMessage) {
    const auto envelope = [](const std::string& content_type, const std::string& body) {
        return json{{"body", base64_encode(body)},
                    {"content-type", content_type},
                    {"headers", {{"lang", "py"}, {"task", "t"}, {"id", "1"}}},
                    {"properties", {{"body_encoding", "base64"}, {"delivery_tag", "x"}}}}
            .dump();
    };
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not json", "{"},
        {"pickle content", envelope("application/x-python-serialize", "[[], {}, {}]")},
        {"body not a triple", envelope("application/json", "[[], {}]")},
        {"kwargs not a map", envelope("application/json", "[[], [], {}]")},
        {"body not json", envelope("application/json", "[[")},
    };
    for (const auto& [name, raw] : bad) {
        SCOPED_TRACE(name);
        EXPECT_THROW(decode(raw), DecodeError);
    }
    EXPECT_NO_THROW(decode(envelope("application/json", "[[], {}, {}]")));
}

TEST(TaskqResult, MetaHasTheBackendsMembersInOrder) {
    const json meta = result_meta("id-1", kSuccess, 42, nullptr, parse_instant("2026-03-01T10:00:00Z"));
    EXPECT_EQ(meta.dump(), R"({"status":"SUCCESS","result":42,"traceback":null,"children":[],)"
                           R"("date_done":"2026-03-01T10:00:00.000000","task_id":"id-1"})");
    EXPECT_EQ(result_key("id-1"), "celery-task-meta-id-1");
    EXPECT_EQ(error_result("TaskException", "boom"),
              json::parse(R"({"exc_type": "TaskException", "exc_message": ["boom"], "exc_module": "builtins"})"));
}

TEST(TaskqIds, AreRandomVersionFourUuids) {
    const std::string a = new_id(), b = new_id();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
