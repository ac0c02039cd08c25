#include "platform/taskq/message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"

namespace {

using namespace platform::taskq;
using namespace std::chrono_literals;

TEST(TaskqBase64, RoundTripsEveryTailLength) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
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
    for (const char* bad :
         {"", "2026-13-01T00:00:00", "2026-03-01T10:00", "2026-03-01T10:00:00+0200", "yesterday"}) {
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
    EXPECT_EQ(body,
              json::parse(R"([[], {"id": "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11", "event": "firewall.rebuild"},
        {"callbacks": null, "errbacks": null, "chain": null, "chord": null}])"));
}

// The envelope as a document, written by the one writer: what encode()
// writes must be this text byte for byte, whatever the message holds.
std::string envelope_document_text(const TaskMessage& m) {
    const json embed =
        m.embed.is_null()
            ? json{{"callbacks", nullptr}, {"errbacks", nullptr}, {"chain", nullptr}, {"chord", nullptr}}
            : m.embed;
    const auto number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    const auto instant = [](const std::optional<Instant>& v) { return v ? json(format_instant(*v)) : json(nullptr); };
    json headers = {
        {"lang", "py"},
        {"task", m.task},
        {"id", m.id},
        {"shadow", nullptr},
        {"eta", instant(m.eta)},
        {"expires", instant(m.expires)},
        {"group", nullptr},
        {"group_index", nullptr},
        {"retries", m.retries},
        {"timelimit", json::array({number(m.time_limit), number(m.soft_time_limit)})},
        {"root_id", m.root_id.empty() ? m.id : m.root_id},
        {"parent_id", m.parent_id},
        {"argsrepr", platform::json_text::compact(m.args)},
        {"kwargsrepr", platform::json_text::compact(m.kwargs)},
        {"origin", m.origin},
        {"ignore_result", false},
    };
    json properties = {{"correlation_id", m.id}, {"reply_to", m.reply_to}};
    for (const auto& [name, value] : m.extra_properties.items()) properties[name] = value;
    properties["delivery_mode"] = 2;
    properties["delivery_info"] = {{"exchange", m.exchange}, {"routing_key", m.routing_key}};
    properties["priority"] = m.priority;
    properties["body_encoding"] = "base64";
    properties["delivery_tag"] = m.delivery_tag;
    const json envelope = {
        {"body", base64_encode(platform::json_text::compact(json::array({m.args, m.kwargs, embed})))},
        {"content-encoding", "utf-8"},
        {"content-type", "application/json"},
        {"headers", std::move(headers)},
        {"properties", std::move(properties)},
    };
    return platform::json_text::compact(envelope);
}

TEST(TaskqMessage, EncodeWritesTheEnvelopeDocumentsText) {
    const auto base = [] {
        TaskMessage m;
        m.id = "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11";
        m.task = "firewall.rebuild";
        m.origin = "gen1@node";
        m.delivery_tag = "tag-1";
        return m;
    };
    const std::vector<std::pair<std::string, std::function<void(TaskMessage&)>>> cases = {
        {"plain", [](TaskMessage&) {}},
        {"arguments and times",
         [](TaskMessage& m) {
             m.args = {1, "two", 2.5, nullptr, json::array()};
             m.kwargs = {{"id", m.id}, {"nested", {{"list", {1, 2}}, {"empty", json::object()}}}};
             m.eta = parse_instant("2026-03-01T10:00:30.25+00:00");
             m.expires = parse_instant("2026-03-01T10:05:00+00:00");
             m.time_limit = 300;
             m.soft_time_limit = 0.5;
             m.retries = 3;
             m.priority = 7;
         }},
        {"text to escape",
         [](TaskMessage& m) {
             m.task = "t\u00e4sk \"quoted\"\n\\";
             m.kwargs = {{"k\u00fc", "\u20ac \U0001F600 \x01"}, {"tab\t", "a\"b"}};
             m.reply_to = "reply \"to\"";
             m.origin = "gen\u00e9@h\u00f6st";
             m.exchange = "ex\\change";
             m.routing_key = "r\u00f6ute";
             m.delivery_tag = "tag\x7f";
         }},
        {"chain and parents",
         [](TaskMessage& m) {
             m.embed = {{"callbacks", {{{"task", "next"}}}}, {"errbacks", nullptr}};
             m.root_id = "root";
             m.parent_id = "parent";
         }},
        {"send options", [](TaskMessage& m) { m.extra_properties = {{"dependencies", {"a", "b"}}, {"publish_response", true}, {"n\u00e4me", 1}}; }},
        {"send options named like the transport's",
         [](TaskMessage& m) {
             m.extra_properties = {{"priority", 9}, {"dependencies", {"a"}}, {"correlation_id", "other"},
                                   {"delivery_tag", "x"}};
         }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        TaskMessage m = base();
        edit(m);
        EXPECT_EQ(encode(m), envelope_document_text(m));
    }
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
    EXPECT_EQ(d.properties["publish_response"], false);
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
    EXPECT_EQ(
        error_result("TaskException", "boom"),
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

namespace {

using namespace platform::taskq;

// The consumer's one-pass reading gives what the full reading gives, for
// the plain envelopes it reads itself and for every other it hands on.
TEST(TaskqMessage, HeadersReadInOnePassAgreeWithTheFullReading) {
    TaskMessage sent;
    sent.id = "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11";
    sent.task = "firewall.rebuild";
    sent.kwargs = {{"event", "x"}};
    sent.eta = parse_instant("2026-03-01T10:00:30+00:00");
    sent.expires = parse_instant("2026-03-01T10:05:00.5+00:00");
    sent.time_limit = 300;
    sent.soft_time_limit = 2.5;
    sent.delivery_tag = "tag-1";
    sent.retries = 2;
    sent.priority = 3;
    sent.reply_to = "reply";
    sent.extra_properties = {{"dependencies", {"a", "b"}}, {"publish_response", false}};
    const std::string ours = encode(sent);
    const auto edit = [&](const std::string& from, const std::string& to) {
        std::string text = ours;
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("not in the message: " + from);
        return text.replace(at, from.size(), to);
    };
    // A Python client's message, with its own spacing and members.
    const std::string python =
        R"({"body": "W1tdLCB7fSwgeyJjYWxsYmFja3MiOiBudWxsLCAiZXJyYmFja3MiOiBudWxsLCAiY2hhaW4iOiBudWxsLCAiY2hvcmQiOiBudWxsfV0=",)"
        R"( "content-encoding": "utf-8", "content-type": "application/json", "headers": {"lang": "py", "task":)"
        R"( "bench.noop", "id": "f4b1b4f6-5c1a-4d8e-8d38-8f1d0c3d0a77", "shadow": null, "eta": null, "expires": null,)"
        R"( "group": null, "group_index": null, "retries": 0, "timelimit": [null, null], "root_id":)"
        R"j( "f4b1b4f6-5c1a-4d8e-8d38-8f1d0c3d0a77", "parent_id": null, "argsrepr": "()", "kwargsrepr": "{}",)j"
        R"( "origin": "gen12@host", "ignore_result": false, "stamped_headers": null, "stamps": {}}, "properties":)"
        R"( {"correlation_id": "f4b1b4f6-5c1a-4d8e-8d38-8f1d0c3d0a77", "reply_to": "9d0c8b57-0b9c-3d3e-9f1b-3c2f4e0e4c1d",)"
        R"( "delivery_mode": 2, "delivery_info": {"exchange": "", "routing_key": "celery"}, "priority": 0,)"
        R"( "body_encoding": "base64", "delivery_tag": "4f0d6a2e-5a38-4d0b-9d55-0c1b8f0e4a11"}})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ours", ours},
        {"python client", python},
        {"compact spacing", json::parse(ours).dump()},
        {"pretty printed", json::parse(ours).dump(2)},
        {"members in another order",
         R"({"properties": {"delivery_tag": "t"}, "headers": {"id": "i", "task": "a.b"},)"
         R"( "content-type": "application/json"})"},
        {"escaped task name",
         edit(R"("task": "firewall.rebuild")", R"("task": "fire\u0077all.\"rebuild\"")")},
        {"text beyond ASCII", edit(R"("origin": ")", R"("origin": "zürich-)")},
        {"escapes elsewhere", edit(R"("argsrepr": "[]")", R"("argsrepr": "[\"a\\b\", \n, \u00fc]")")},
        {"surrogate pair", edit(R"("argsrepr": "[]")", R"("argsrepr": "\ud83d\ude00")")},
        {"lone surrogate", edit(R"("argsrepr": "[]")", R"("argsrepr": "\ud83d")")},
        {"bad escape", edit(R"("argsrepr": "[]")", R"("argsrepr": "\q")")},
        {"control character", edit(R"("argsrepr": "[]")", "\"argsrepr\": \"a\tb\"")},
        {"numbers of every form",
         edit(R"("retries": 2)", R"("retries": 2, "n": [-0, 0.5, 1e3, -2.5E-2, 10])")},
        {"bad number", edit(R"("retries": 2)", R"("retries": 02)")},
        {"bad fraction", edit(R"("retries": 2)", R"("retries": 2.)")},
        {"retries not an integer", edit(R"("retries": 2)", R"("retries": 2.0)")},
        {"retries as text", edit(R"("retries": 2)", R"("retries": "2")")},
        {"huge retries", edit(R"("retries": 2)", R"("retries": 123456789012345678901234)")},
        {"priority as text", edit(R"("priority": 3)", R"("priority": "high")")},
        {"integer time limit", edit(R"("timelimit": [300.0, 2.5])", R"("timelimit": [300, null])")},
        {"one time limit", edit(R"("timelimit": [300.0, 2.5])", R"("timelimit": [7])")},
        {"time limit no list", edit(R"("timelimit": [300.0, 2.5])", R"("timelimit": "300")")},
        {"time limit as text", edit(R"("timelimit": [300.0, 2.5])", R"("timelimit": ["300", null])")},
        {"eta as a number", edit(R"("eta": "2026-03-01T10:00:30.000000+00:00")", R"("eta": 5)")},
        {"eta not a time", edit(R"("eta": "2026-03-01T10:00:30.000000+00:00")", R"("eta": "soon")")},
        {"no eta", edit(R"("eta": "2026-03-01T10:00:30.000000+00:00")", R"("eta": null)")},
        {"redelivered",
         edit(R"("routing_key": "celery")", R"("routing_key": "celery", "redelivered": true)")},
        {"redelivered in headers", edit(R"("lang": "py")", R"("lang": "py", "redelivered": true)")},
        {"repeated task", edit(R"("lang": "py")", R"("task": "other", "lang": "py")")},
        {"repeated headers",
         edit(R"("content-encoding")", R"("headers": {"task": "t", "id": "x"}, "content-encoding")")},
        {"delivery info no object", edit(R"({"exchange": "celery", "routing_key": "celery"})", "[1, 2]")},
        {"parent and root", edit(R"("parent_id": null)", R"("parent_id": {"a": [1, true]}, "root_id2": 1)")},
        {"protocol one", edit(R"("task": "firewall.rebuild", )", "")},
        {"no id", edit(R"("id": "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11", )", "")},
        {"id not text", edit(R"("id": "0b1c9a52-3b1b-4d0e-9c43-5d0e1f0a7b11")", R"("id": 7)")},
        {"content type not text", edit(R"("content-type": "application/json")", R"("content-type": 5)")},
        {"pickle content", edit(R"("content-type": "application/json")",
                                R"("content-type": "application/x-python-serialize")")},
        {"headers no object", edit(R"("headers": {)", R"("headers": [], "x": {)")},
        {"trailing text", ours + " x"},
        {"trailing space", ours + " \n"},
        {"cut short", ours.substr(0, ours.size() - 1)},
        {"not an object", "[1, 2]"},
        {"empty", ""},
        {"body not a triple", edit(json::parse(ours)["body"].get<std::string>(), base64_encode("[[], {}]"))},
        {"body not base64", edit(json::parse(ours)["body"].get<std::string>(), "!!")},
        {"body no text", edit("\"" + json::parse(ours)["body"].get<std::string>() + "\"", "[]")},
        {"no body", edit("\"body\"", "\"corpse\"")},
        {"body not encoded", edit(R"("body_encoding": "base64")", R"("body_encoding": "none")")},
        {"body as plain JSON",
         [&] {
             json env = json::parse(ours);
             env["body"] = R"([[1], {"a": 2}, null])";
             env["properties"]["body_encoding"] = "plain";
             return env.dump();
         }()},
        {"deep nesting",
         edit(R"("shadow": null)", R"("shadow": )" + std::string(40, '[') + std::string(40, ']'))},
        {"very deep nesting",
         edit(R"("dependencies": ["a", "b"])",
              R"("dependencies": )" + std::string(100000, '[') + std::string(100000, ']'))},
        // Numbers of a valid form whose value a double cannot hold, or only
        // as zero, in each place the walk hands to the parser.
        {"huge property", edit(R"("dependencies": ["a", "b"])", R"("dependencies": [1e400])")},
        {"huge negative property", edit(R"("dependencies": ["a", "b"])", R"("dependencies": -1E+400)")},
        {"long huge integer property",
         edit(R"("dependencies": ["a", "b"])", R"("dependencies": 1)" + std::string(400, '0'))},
        {"tiny property", edit(R"("dependencies": ["a", "b"])", R"("dependencies": [1e-400, -4.9e-330])")},
        {"huge parent", edit(R"("parent_id": null)", R"("parent_id": 1e400)")},
        {"huge nested parent", edit(R"("parent_id": null)", R"("parent_id": {"a": [2e308]})")},
        {"huge time limit", edit(R"("timelimit": [300.0, 2.5])", R"("timelimit": [1e400, 2.5])")},
        {"huge retries as float", edit(R"("retries": 2)", R"("retries": 1e400)")},
        {"huge priority", edit(R"("priority": 3)", R"("priority": 9e999)")},
        {"huge unread header", edit(R"("shadow": null)", R"("shadow": 1e400)")},
        {"huge envelope member", edit(R"("content-encoding")", R"("size": 1e400, "content-encoding")")},
        {"huge in the body",
         edit(json::parse(ours)["body"].get<std::string>(), base64_encode(R"([[1e400], {}, null])"))},
        {"NaN text", edit(R"("parent_id": null)", R"("parent_id": NaN)")},
        {"infinity text", edit(R"("dependencies": ["a", "b"])", R"("dependencies": Infinity)")},
        {"minus infinity text", edit(R"("priority": 3)", R"("priority": -Infinity)")},
        {"NaN in the body",
         edit(json::parse(ours)["body"].get<std::string>(), base64_encode(R"([[NaN], {}, null])"))},
    };
    const auto same = [](const TaskMessage& a, const TaskMessage& b) {
        EXPECT_EQ(a.task, b.task);
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.args, b.args);
        EXPECT_EQ(a.kwargs, b.kwargs);
        EXPECT_EQ(a.embed, b.embed);
        EXPECT_EQ(a.eta, b.eta);
        EXPECT_EQ(a.expires, b.expires);
        EXPECT_EQ(a.time_limit, b.time_limit);
        EXPECT_EQ(a.soft_time_limit, b.soft_time_limit);
        EXPECT_EQ(a.root_id, b.root_id);
        EXPECT_EQ(a.parent_id, b.parent_id);
        EXPECT_EQ(a.origin, b.origin);
        EXPECT_EQ(a.retries, b.retries);
        EXPECT_EQ(a.redelivered, b.redelivered);
        EXPECT_EQ(a.extra_properties, b.extra_properties);
        EXPECT_EQ(a.exchange, b.exchange);
        EXPECT_EQ(a.routing_key, b.routing_key);
        EXPECT_EQ(a.delivery_tag, b.delivery_tag);
        EXPECT_EQ(a.reply_to, b.reply_to);
        EXPECT_EQ(a.priority, b.priority);
    };
    // The fault named, or an empty text when the message is read.
    const auto fault = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const DecodeError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name + ": " + raw);
        for (const bool with_body : {false, true}) {
            SCOPED_TRACE(with_body ? "with the body" : "headers only");
            const std::string expected = fault([&] { decode_in_full(raw, with_body); });
            EXPECT_EQ(fault([&] { decode(raw, with_body); }), expected);
            if (!with_body) {
                EXPECT_EQ(fault([&] { decode_headers(raw); }), expected);
            }
            if (!expected.empty()) continue;
            const Decoded full = decode_in_full(raw, with_body);
            const Decoded read = decode(raw, with_body);
            same(read.message, full.message);
            EXPECT_EQ(read.properties, full.properties);
            if (!with_body) same(decode_headers(raw), full.message);
        }
    }
    // The plain forms are all read, not only handed on: their values show it.
    const TaskMessage read = decode_headers(ours);
    EXPECT_EQ(read.task, "firewall.rebuild");
    EXPECT_EQ(read.time_limit, 300);
    EXPECT_EQ(read.soft_time_limit, 2.5);
    EXPECT_EQ(read.retries, 2);
    EXPECT_EQ(read.priority, 3);
    EXPECT_EQ(read.delivery_tag, "tag-1");
    EXPECT_EQ(read.extra_properties, sent.extra_properties);
    EXPECT_EQ(decode_headers(python).delivery_tag, "4f0d6a2e-5a38-4d0b-9d55-0c1b8f0e4a11");
}

// The tag a refused message is acknowledged by: the one the broker's take
// recorded, also where the reader cannot hold the message.
TEST(TaskqMessage, TheDeliveryTagOfAnUnreadableMessageIsFound) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"properties": {"priority": 1e400, "delivery_tag": "t-1"}})", "t-1"},
        {R"({"properties":{"priority":1e400,"delivery_tag":"t-2"},"headers":{"x":[)" + std::string(20, '[') +
             std::string(20, ']') + "]}}",
         "t-2"},
        {R"({"properties":{"x":-1E999,"delivery_tag":"t-3"}})", "t-3"},
        {R"({"properties":{"x":[NaN,-Infinity],"delivery_tag":"t-7"}})", "t-7"},
        // Too deep for the broker's reader as well: it recorded no tag.
        {R"({"properties":{"delivery_tag":"t-5"},"headers":{"parent_id":)" + std::string(100000, '[') +
             std::string(100000, ']') + R"(,"a":1,"b":2,"c":3}})",
         ""},
        {R"({"properties": {"delivery_tag": "t-6"}, "headers": {"parent_id": )" + std::string(100000, '[') +
             std::string(100000, ']') + R"(, "a": 1, "b": 2, "c": 3}})",
         "t-6"},
        {R"({"properties": {"delivery_tag": "t\u0034"}})", "t4"},
        {R"({"properties": {"delivery_tag": "not-json")", "not-json"},
        {R"({"properties": {"delivery_tag": 5}})", ""},
        {R"({"headers": {"x": 1e400}})", ""},
        {"not json at all", ""},
        // The text's first tag counts only with the exchange and the routing
        // key found as text too; otherwise the properties' own tag.
        {R"({"headers": {"delivery_tag": "decoy"}, "properties": {"delivery_tag": "t-8"}})", "t-8"},
        {R"({"headers": {"delivery_tag": "decoy"}, "properties": {"x": 1e400, "delivery_tag": "t-9"}})",
         "t-9"},
        {R"({"headers": {"delivery_tag": "t-10"}, "properties": {"delivery_info": {"exchange": "", )"
         R"("routing_key": "celery"}, "delivery_tag": "real"}})",
         "t-10"},
        {R"({"headers": {"delivery_tag": "t-11"}, "properties": [1]})", ""},
        {R"([{"delivery_tag": "t-12"}])", "t-12"},
    };
    for (const auto& [raw, tag] : cases) {
        SCOPED_TRACE(raw.substr(0, 80));
        EXPECT_EQ(delivery_tag_of(raw), tag);
    }
}

}  // namespace
