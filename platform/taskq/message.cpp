#include "platform/taskq/message.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/json_text.hpp"

namespace platform::taskq {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string origin_name() {
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    return "gen" + std::to_string(getpid()) + "@" + host.data();
}

json optional_number(const std::optional<double>& value) {
    return value ? json(*value) : json(nullptr);
}

json optional_instant(const std::optional<Instant>& value) {
    return value ? json(format_instant(*value)) : json(nullptr);
}

std::optional<Instant> read_instant(const json& headers, const char* name) {
    auto it = headers.find(name);
    if (it == headers.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodeError(std::string("header ") + name + " is not a date-time text");
    return parse_instant(it->get<std::string>());
}

std::optional<double> read_limit(const json& limits, std::size_t index) {
    if (!limits.is_array() || limits.size() <= index || limits[index].is_null()) return std::nullopt;
    if (!limits[index].is_number()) throw DecodeError("header timelimit holds a value that is no number");
    return limits[index].get<double>();
}

const json& member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw DecodeError(std::string("message has no ") + name);
    return *it;
}

std::string text_member(const json& object, const char* name) {
    const json& value = member(object, name);
    if (!value.is_string()) throw DecodeError(std::string(name) + " is not text");
    return value.get<std::string>();
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (c == '\n' || c == '\r') continue;
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos || padding) throw DecodeError("body is not base64 text");
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (padding > 2) throw DecodeError("body is not base64 text");
    return out;
}

std::string new_id() {
    // Seeded again in a forked child: children of one parent must not
    // draw the same ids.
    thread_local std::mt19937_64 engine;
    thread_local pid_t seeded_in = 0;
    if (seeded_in != getpid()) {
        std::random_device device;
        engine.seed((static_cast<unsigned long long>(device()) << 32) ^ device());
        seeded_in = getpid();
    }
    std::uniform_int_distribution<unsigned long long> dist;
    unsigned long long hi = dist(engine), lo = dist(engine);
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                      // version 4
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);      // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", hi >> 32, (hi >> 16) & 0xFFFF,
                  hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
    return text;
}

std::string format_utc_naive(Instant instant) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    const long long fraction = micros - static_cast<long long>(seconds) * 1000000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return text;
}

std::string format_instant(Instant instant) { return format_utc_naive(instant) + "+00:00"; }

Instant parse_instant(std::string_view text) {
    int year, month, day, hour = 0, minute = 0, second = 0, consumed = 0;
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 || consumed != 10)
        throw DecodeError("not an ISO 8601 date-time: " + s);
    std::size_t pos = 10;
    long long micros = 0;
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
        if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d:%2d%n", &hour, &minute, &second, &consumed) != 3 ||
            consumed != 8)
            throw DecodeError("not an ISO 8601 date-time: " + s);
        pos += 9;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            long long scale = 100000;
            while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
                micros += (s[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
        }
    }
    long long offset_seconds = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            pos = s.size();
        } else if ((s[pos] == '+' || s[pos] == '-')) {
            int oh = 0, om = 0;
            if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &consumed) != 2 || pos + 1 + consumed != s.size())
                throw DecodeError("not an ISO 8601 date-time: " + s);
            offset_seconds = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
            pos = s.size();
        } else {
            throw DecodeError("not an ISO 8601 date-time: " + s);
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        throw DecodeError("not an ISO 8601 date-time: " + s);
    const long long epoch = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                            hour * 3600LL + minute * 60LL + second - offset_seconds;
    return Instant{} + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(epoch) +
                                                                  std::chrono::microseconds(micros));
}

std::string encode(const TaskMessage& m) {
    const json body = json::array({m.args, m.kwargs, m.embed});
    json headers = {
        {"lang", "py"},
        {"task", m.task},
        {"id", m.id},
        {"shadow", nullptr},
        {"eta", optional_instant(m.eta)},
        {"expires", optional_instant(m.expires)},
        {"group", nullptr},
        {"group_index", nullptr},
        {"retries", m.retries},
        {"timelimit", json::array({optional_number(m.time_limit), optional_number(m.soft_time_limit)})},
        {"root_id", m.root_id.empty() ? m.id : m.root_id},
        {"parent_id", m.parent_id},
        {"argsrepr", json_text::compact(m.args)},
        {"kwargsrepr", json_text::compact(m.kwargs)},
        {"origin", m.origin.empty() ? origin_name() : m.origin},
        {"ignore_result", false},
    };
    json properties = {
        {"correlation_id", m.id},
        {"reply_to", m.reply_to},
    };
    for (const auto& [name, value] : m.extra_properties.items()) properties[name] = value;
    properties["delivery_mode"] = 2;
    properties["delivery_info"] = {{"exchange", m.exchange}, {"routing_key", m.routing_key}};
    properties["priority"] = m.priority;
    properties["body_encoding"] = "base64";
    properties["delivery_tag"] = m.delivery_tag.empty() ? new_id() : m.delivery_tag;
    const json envelope = {
        {"body", base64_encode(json_text::compact(body))},
        {"content-encoding", "utf-8"},
        {"content-type", "application/json"},
        {"headers", std::move(headers)},
        {"properties", std::move(properties)},
    };
    return json_text::compact(envelope);
}

json request_properties(const json& envelope) {
    auto it = envelope.find("properties");
    return it != envelope.end() && it->is_object() ? *it : json::object();
}

namespace {

// Properties the transport and the protocol set on every message; what is
// left are the sender's own send options.
bool is_transport_property(const std::string& name) {
    static const char* const names[] = {"correlation_id", "reply_to",      "delivery_mode", "delivery_info",
                                        "priority",       "body_encoding", "delivery_tag"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

const json& field(const json& object, const char* name) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

std::string text_or(const json& object, const char* name, const std::string& fallback) {
    const json& value = field(object, name);
    return value.is_string() ? value.get<std::string>() : fallback;
}

json parse_json(std::string_view text, const char* what) {
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        throw DecodeError(std::string(what) + " is not JSON text");
    }
}

}  // namespace

Decoded decode(std::string_view raw, bool with_body) {
    Decoded out;
    out.envelope = parse_json(raw, "message");
    const json& env = out.envelope;
    if (!env.is_object()) throw DecodeError("message is not a JSON object");
    const auto content_type = env.value("content-type", std::string{});
    if (content_type != "application/json")
        throw DecodeError("refused content of type " + (content_type.empty() ? std::string("(none)") : content_type));
    const json& headers = member(env, "headers");
    const json& props = member(env, "properties");
    if (!headers.is_object() || !props.is_object()) throw DecodeError("headers or properties are not objects");
    if (headers.contains("lang") && !headers.contains("task")) throw DecodeError("not a protocol 2 message");

    TaskMessage& m = out.message;
    if (with_body) {
        std::string body_text = text_member(env, "body");
        if (text_or(props, "body_encoding", "base64") == "base64") body_text = base64_decode(body_text);
        json body = parse_json(body_text, "body");
        if (!body.is_array() || body.size() != 3 || !body[0].is_array() || !body[1].is_object())
            throw DecodeError("body is not [args, kwargs, embed]");
        m.args = std::move(body[0]);
        m.kwargs = std::move(body[1]);
        m.embed = std::move(body[2]);
    }
    m.task = text_member(headers, "task");
    m.id = text_member(headers, "id");
    m.eta = read_instant(headers, "eta");
    m.expires = read_instant(headers, "expires");
    if (auto it = headers.find("timelimit"); it != headers.end()) {
        m.time_limit = read_limit(*it, 0);
        m.soft_time_limit = read_limit(*it, 1);
    }
    m.root_id = text_or(headers, "root_id", m.id);
    m.parent_id = headers.value("parent_id", json(nullptr));
    m.origin = text_or(headers, "origin", "");
    m.retries = field(headers, "retries").is_number_integer() ? field(headers, "retries").get<int>() : 0;
    const json& delivery = field(props, "delivery_info");
    m.redelivered = field(headers, "redelivered") == true || field(delivery, "redelivered") == true;
    m.exchange = text_or(delivery, "exchange", "");
    m.routing_key = text_or(delivery, "routing_key", "");
    m.delivery_tag = text_or(props, "delivery_tag", "");
    m.reply_to = text_or(props, "reply_to", "");
    m.priority = field(props, "priority").is_number_integer() ? field(props, "priority").get<int>() : 0;
    for (const auto& [name, value] : props.items())
        if (!is_transport_property(name) && name != "redelivered") m.extra_properties[name] = value;
    return out;
}

std::string result_key(const std::string& task_id) { return "celery-task-meta-" + task_id; }

json result_meta(const std::string& task_id, const std::string& status, const json& result, const json& traceback,
                 Instant done) {
    return json{{"status", status},          {"result", result},
                {"traceback", traceback},    {"children", json::array()},
                {"date_done", format_utc_naive(done)}, {"task_id", task_id}};
}

json error_result(const std::string& kind, const std::string& text) {
    return json{{"exc_type", kind}, {"exc_message", json::array({text})}, {"exc_module", "builtins"}};
}

}  // namespace platform::taskq
