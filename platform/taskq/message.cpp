#include "platform/taskq/message.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "platform/json_text.hpp"

namespace platform::taskq {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string origin_name() {
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    return "gen" + std::to_string(getpid()) + "@" + host.data();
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
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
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
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                  // version 4
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", hi >> 32, (hi >> 16) & 0xFFFF,
                  hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
    return text;
}

std::string format_utc_naive(Instant instant) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
    const std::time_t seconds =
        static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    const long long fraction = micros - static_cast<long long>(seconds) * 1000000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return text;
}

std::string format_instant(Instant instant) {
    return format_utc_naive(instant) + "+00:00";
}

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
            if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &consumed) != 2 ||
                pos + 1 + consumed != s.size())
                throw DecodeError("not an ISO 8601 date-time: " + s);
            offset_seconds = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
            pos = s.size();
        } else {
            throw DecodeError("not an ISO 8601 date-time: " + s);
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        throw DecodeError("not an ISO 8601 date-time: " + s);
    const long long epoch =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
        hour * 3600LL + minute * 60LL + second - offset_seconds;
    // An instant beyond the clock's range (the year 9999) is its end:
    // converted, it would wrap to the other side.
    constexpr long long kReach =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (epoch >= kReach) return Instant::max();
    if (epoch <= -kReach) return Instant::min();
    return Instant{} + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(epoch) +
                                                                   std::chrono::microseconds(micros));
}

namespace {

bool is_transport_property(const std::string& name);

// `text` as a JSON string: printable ASCII as it stands, anything that needs
// an escape through the one writer.
void put_text(std::string& out, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
            out += json_text::compact(json(text));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void put_member(std::string& out, const char* name, bool first = false) {
    if (!first) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
}

void put_instant(std::string& out, const std::optional<Instant>& value) {
    if (value)
        put_text(out, format_instant(*value));
    else
        out += "null";
}

void put_number(std::string& out, const std::optional<double>& value) {
    out += value ? json_text::format_double(*value) : "null";
}

// The properties as an ordered document: a send option named like one of the
// transport's own properties keeps its place and takes the transport's value.
json properties_document(const TaskMessage& m, const std::string& delivery_tag) {
    json properties = {
        {"correlation_id", m.id},
        {"reply_to", m.reply_to},
    };
    for (const auto& [name, value] : m.extra_properties.items()) properties[name] = value;
    properties["delivery_mode"] = 2;
    properties["delivery_info"] = {{"exchange", m.exchange}, {"routing_key", m.routing_key}};
    properties["priority"] = m.priority;
    properties["body_encoding"] = "base64";
    properties["delivery_tag"] = delivery_tag;
    return properties;
}

}  // namespace

// Written member by member in the layout of the one writer (the same text
// as building the envelope as a document and writing it, without the
// document): a sender writes one of these per call.
std::string encode(const TaskMessage& m) {
    const std::string args = json_text::compact(m.args);
    const std::string kwargs = json_text::compact(m.kwargs);
    std::string body = "[" + args + ", " + kwargs + ", ";
    body += m.embed.is_null() ? R"({"callbacks": null, "errbacks": null, "chain": null, "chord": null})"
                              : json_text::compact(m.embed);
    body += ']';
    const std::string delivery_tag = m.delivery_tag.empty() ? new_id() : m.delivery_tag;

    std::string out;
    out.reserve(768 + body.size() * 4 / 3 + args.size() + kwargs.size());
    out += '{';
    put_member(out, "body", true);
    put_text(out, base64_encode(body));
    out += R"(, "content-encoding": "utf-8", "content-type": "application/json", "headers": {"lang": "py")";
    put_member(out, "task");
    put_text(out, m.task);
    put_member(out, "id");
    put_text(out, m.id);
    out += R"(, "shadow": null)";
    put_member(out, "eta");
    put_instant(out, m.eta);
    put_member(out, "expires");
    put_instant(out, m.expires);
    out += R"(, "group": null, "group_index": null)";
    put_member(out, "retries");
    out += std::to_string(m.retries);
    put_member(out, "timelimit");
    out += '[';
    put_number(out, m.time_limit);
    out += ", ";
    put_number(out, m.soft_time_limit);
    out += ']';
    put_member(out, "root_id");
    put_text(out, m.root_id.empty() ? m.id : m.root_id);
    put_member(out, "parent_id");
    out += json_text::compact(m.parent_id);
    put_member(out, "argsrepr");
    put_text(out, args);
    put_member(out, "kwargsrepr");
    put_text(out, kwargs);
    put_member(out, "origin");
    put_text(out, m.origin.empty() ? origin_name() : m.origin);
    out += R"(, "ignore_result": false}, "properties": )";
    const json& extra = m.extra_properties;
    bool plain = true;
    for (const auto& item : extra.items()) plain = plain && !is_transport_property(item.key());
    if (!plain) {
        out += json_text::compact(properties_document(m, delivery_tag));
    } else {
        out += '{';
        put_member(out, "correlation_id", true);
        put_text(out, m.id);
        put_member(out, "reply_to");
        put_text(out, m.reply_to);
        for (const auto& [name, value] : extra.items()) {
            out += ", ";
            put_text(out, name);
            out += ": ";
            out += json_text::compact(value);
        }
        out += R"(, "delivery_mode": 2, "delivery_info": {"exchange": )";
        put_text(out, m.exchange);
        put_member(out, "routing_key");
        put_text(out, m.routing_key);
        out += '}';
        put_member(out, "priority");
        out += std::to_string(m.priority);
        out += R"(, "body_encoding": "base64")";
        put_member(out, "delivery_tag");
        put_text(out, delivery_tag);
        out += '}';
    }
    out += '}';
    return out;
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

// Deeper than any sender nests (and than the Python and Lua readers of the
// queue take): a document copied or compared member by member goes one
// stack frame deeper per level, so one far deeper would end the process.
constexpr int kMaxNesting = 1000;

bool nested_too_deeply(std::string_view text) { return !json_text::nesting_within(text, kMaxNesting); }

json parse_json(std::string_view text, const char* what) {
    if (nested_too_deeply(text)) throw DecodeError(std::string(what) + " is nested too deeply");
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        throw DecodeError(std::string(what) + " is not JSON text");
    }
}

}  // namespace

Decoded decode_in_full(std::string_view raw, bool with_body) {
    Decoded out;
    const json env = parse_json(raw, "message");
    if (!env.is_object()) throw DecodeError("message is not a JSON object");
    const auto content_type = text_or(env, "content-type", "");
    if (content_type != "application/json")
        throw DecodeError("refused content of type " +
                          (content_type.empty() ? std::string("(none)") : content_type));
    const json& headers = member(env, "headers");
    const json& props = member(env, "properties");
    if (!headers.is_object() || !props.is_object())
        throw DecodeError("headers or properties are not objects");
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
    if (with_body) out.properties = props;
    return out;
}

namespace {

// A strict, allocation-free walk over the envelope for what a consumer
// reads of it. It takes only the plain form senders write (ASCII text,
// members once each, nesting of a few levels); on anything else it gives up
// and the full parser decides. What it accepts, the full parser accepts
// with the same values: it checks the whole text (strings, escapes,
// numbers, literals, nothing after the end), not only the members it reads.
class Skim {
public:
    // `any_number`: any bare word stands for a number, also those the
    // parser refuses (1e400, NaN).
    explicit Skim(std::string_view text, bool any_number = false)
        : p_(text.data()), end_(text.data() + text.size()), any_number_(any_number) {}

    bool at_end() {
        space();
        return p_ == end_;
    }
    bool take(char c) {
        space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        space();
        return p_ != end_ && *p_ == c;
    }
    const char* here() const { return p_; }

    // A string whose value is exactly its text (no escape); false on any
    // escape or byte this walk leaves to the full parser.
    bool plain_string(std::string_view& out) {
        if (!take('"')) return false;
        const char* first = p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(first, static_cast<std::size_t>(p_ - first));
        ++p_;
        return true;
    }

    // Any value, checked and passed over; `out` spans its text.
    bool value(std::string_view& out, int depth = 0) {
        space();
        const char* first = p_;
        if (!skip_value(depth)) return false;
        out = std::string_view(first, static_cast<std::size_t>(p_ - first));
        return true;
    }

    // Walks the members of an object, calling `member(name)` with the
    // cursor before each value; `member` must pass over the value.
    template <typename Member>
    bool object(Member&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view name;
            if (!plain_string(name) || !take(':') || !member(name)) return false;
        } while (take(','));
        return take('}');
    }

private:
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool skip_value(int depth) {
        if (p_ == end_ || depth > 32) return false;
        switch (*p_) {
            case '"': return skip_string();
            case '{': {
                ++p_;
                if (take('}')) return true;
                do {
                    if (!peek('"') || !skip_string() || !take(':')) return false;
                    space();
                    if (!skip_value(depth + 1)) return false;
                } while (take(','));
                return take('}');
            }
            case '[': {
                ++p_;
                if (take(']')) return true;
                do {
                    space();
                    if (!skip_value(depth + 1)) return false;
                } while (take(','));
                return take(']');
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return any_number_ ? bare_word() : number();
        }
    }

    // Escapes are checked as the full parser checks them; a \u escape in
    // the surrogate range is left to it.
    bool skip_string() {
        ++p_;  // the opening quote
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') continue;
            if (p_ == end_) return false;
            const char e = *p_++;
            if (e == 'u') {
                if (end_ - p_ < 4) return false;
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = *p_++;
                    const int digit = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                    if (digit < 0) return false;
                    code = code * 16 + static_cast<unsigned>(digit);
                }
                if (code >= 0xD800 && code <= 0xDFFF) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Up to the next delimiter: numbers as lenient readers take them too
    // (NaN, Infinity).
    bool bare_word() {
        const char* first = p_;
        while (p_ != end_ && std::string_view(",]} \t\r\n").find(*p_) == std::string_view::npos) ++p_;
        return p_ != first;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        const auto digits = [&] {
            if (!digit()) return false;
            while (digit()) ++p_;
            return true;
        };
        const char* first = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        bool exponent = false;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            exponent = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        // The parser refuses a number beyond a double (1e400); only an
        // exponent or some 300 digits make one.
        const auto length = static_cast<std::size_t>(p_ - first);
        if (!any_number_ && (exponent || length > 300)) {
            const std::string text(first, length);
            if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    bool any_number_;
};

// How the full parser types a value's text: a number, and an integer among
// numbers.
bool is_number_text(std::string_view text) {
    return !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
}
bool is_integer_text(std::string_view text) {
    return is_number_text(text) && text.find_first_of(".eE") == std::string_view::npos;
}

// The value of an integer's text, for the plain range only (up to 15
// characters); false otherwise.
bool small_integer(std::string_view text, long long& out) {
    if (!is_integer_text(text) || text.size() > 15) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// The value of a number's text, for up to 15 characters; false otherwise.
bool small_number(std::string_view text, double& out) {
    if (text.size() > 15) return false;
    long long whole = 0;
    if (is_integer_text(text)) {
        if (!small_integer(text, whole)) return false;
        out = static_cast<double>(whole);
        return true;
    }
    const std::string copy(text);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size();
}

// An integer member (retries, priority) as the full reading takes it: its
// value when it is an integer, `fallback` for anything else.
bool skimmed_int(std::string_view text, int fallback, int& out) {
    out = fallback;
    if (!is_integer_text(text)) return true;
    long long value = 0;
    if (!small_integer(text, value)) return false;
    out = static_cast<int>(value);
    return true;
}

struct SkimmedText {
    bool seen = false;
    bool is_text = false;
    bool is_null = false;
    std::string_view text;
};

// Reads a member's value as text when it is a plain string, notes null,
// and passes over any other value.
bool skim_text(Skim& skim, SkimmedText& out) {
    if (out.seen) return false;  // a repeated member: the full parser decides which counts
    out.seen = true;
    if (skim.peek('"')) {
        out.is_text = true;
        return skim.plain_string(out.text);
    }
    std::string_view value;
    if (!skim.value(value)) return false;
    out.is_null = value == "null";
    return true;
}

std::optional<Instant> skimmed_instant(const SkimmedText& value, const char* name) {
    if (!value.seen || value.is_null) return std::nullopt;
    if (!value.is_text) throw DecodeError(std::string("header ") + name + " is not a date-time text");
    return parse_instant(value.text);
}

// A member's value as text, for the parser or a closer look.
struct SkimmedValue {
    bool seen = false;
    std::string_view text;
};

// Notes a member's value; false for a repeated member: the full parser
// decides which counts.
bool note(SkimmedValue& member, std::string_view value) {
    if (member.seen) return false;
    member.seen = true;
    member.text = value;
    return true;
}

// Where the body and the properties lie in the envelope's text.
struct EnvelopeSpans {
    SkimmedText body;
    std::string_view properties;
};

// The plain envelope's headers read by the walk; nullopt where the full
// parser is to read it.
std::optional<TaskMessage> skim_headers(std::string_view raw, EnvelopeSpans& spans) {
    Skim skim(raw);
    SkimmedText content_type, task, id, eta, expires, root_id, origin, exchange, routing_key, delivery_tag,
        reply_to;
    SkimmedValue timelimit, parent_id, retries, priority, redelivered, info_redelivered, delivery_info;
    bool headers_seen = false, properties_seen = false, lang = false;
    json extra = json::object();

    const auto headers = [&](std::string_view name) {
        if (name == "task") return skim_text(skim, task);
        if (name == "id") return skim_text(skim, id);
        if (name == "eta") return skim_text(skim, eta);
        if (name == "expires") return skim_text(skim, expires);
        if (name == "root_id") return skim_text(skim, root_id);
        if (name == "origin") return skim_text(skim, origin);
        std::string_view value;
        if (!skim.value(value)) return false;
        if (name == "lang") lang = true;
        if (name == "timelimit") return note(timelimit, value);
        if (name == "parent_id") return note(parent_id, value);
        if (name == "retries") return note(retries, value);
        if (name == "redelivered") return note(redelivered, value);
        return true;
    };
    const auto delivery_info_member = [&](std::string_view name) {
        if (name == "exchange") return skim_text(skim, exchange);
        if (name == "routing_key") return skim_text(skim, routing_key);
        std::string_view value;
        if (!skim.value(value)) return false;
        if (name == "redelivered") return note(info_redelivered, value);
        return true;
    };
    const auto properties = [&](std::string_view name) {
        if (name == "delivery_tag") return skim_text(skim, delivery_tag);
        if (name == "reply_to") return skim_text(skim, reply_to);
        if (name == "delivery_info") {
            if (!note(delivery_info, "")) return false;
            if (skim.peek('{')) return skim.object(delivery_info_member);
            std::string_view value;
            return skim.value(value);
        }
        std::string_view value;
        if (!skim.value(value)) return false;
        if (name == "priority") return note(priority, value);
        if (is_transport_property(std::string(name)) || name == "redelivered") return true;
        if (extra.contains(std::string(name))) return false;
        extra[std::string(name)] = json::parse(value);
        return true;
    };
    const auto envelope = [&](std::string_view name) {
        if (name == "content-type") return skim_text(skim, content_type);
        if (name == "body") return skim_text(skim, spans.body);
        if (name == "headers" || name == "properties") {
            bool& seen = name == "headers" ? headers_seen : properties_seen;
            if (seen || !skim.peek('{')) return false;
            seen = true;
            if (name == "headers") return skim.object(headers);
            const char* first = skim.here();
            if (!skim.object(properties)) return false;
            spans.properties = std::string_view(first, static_cast<std::size_t>(skim.here() - first));
            return true;
        }
        std::string_view value;
        return skim.value(value);
    };
    if (!skim.object(envelope) || !skim.at_end()) return std::nullopt;

    // The checks of the full reading (a fault found here is read again in
    // full, which names it).
    if (!content_type.is_text || content_type.text != "application/json") return std::nullopt;
    if (!headers_seen || !properties_seen) return std::nullopt;
    if (lang && !task.seen) throw DecodeError("not a protocol 2 message");
    if (!task.is_text || !id.is_text) return std::nullopt;
    TaskMessage m;
    m.task = task.text;
    m.id = id.text;
    m.eta = skimmed_instant(eta, "eta");
    m.expires = skimmed_instant(expires, "expires");
    if (timelimit.seen) {
        Skim limits(timelimit.text);
        std::vector<std::string_view> items;
        if (limits.take('[') && !limits.take(']')) {
            do {
                std::string_view item;
                if (!limits.value(item)) return std::nullopt;
                items.push_back(item);
            } while (limits.take(','));
        }
        for (std::size_t i = 0; i < std::min<std::size_t>(items.size(), 2); ++i) {
            if (items[i] == "null") continue;
            if (!is_number_text(items[i]))
                throw DecodeError("header timelimit holds a value that is no number");
            double limit = 0;
            if (!small_number(items[i], limit)) return std::nullopt;
            (i == 0 ? m.time_limit : m.soft_time_limit) = limit;
        }
    }
    m.root_id = root_id.is_text ? std::string(root_id.text) : m.id;
    m.parent_id = parent_id.seen ? json::parse(parent_id.text) : json(nullptr);
    m.origin = origin.is_text ? std::string(origin.text) : "";
    if (retries.seen && !skimmed_int(retries.text, 0, m.retries)) return std::nullopt;
    m.redelivered = redelivered.text == "true" || info_redelivered.text == "true";
    m.exchange = exchange.is_text ? std::string(exchange.text) : "";
    m.routing_key = routing_key.is_text ? std::string(routing_key.text) : "";
    m.delivery_tag = delivery_tag.is_text ? std::string(delivery_tag.text) : "";
    m.reply_to = reply_to.is_text ? std::string(reply_to.text) : "";
    if (priority.seen && !skimmed_int(priority.text, 0, m.priority)) return std::nullopt;
    m.extra_properties = std::move(extra);
    return m;
}

// The plain envelope read by the walk, with only its properties and body
// given to the JSON parser; nullopt where the full reading is to read it.
std::optional<Decoded> decode_plain(std::string_view raw, bool with_body) {
    EnvelopeSpans spans;
    std::optional<TaskMessage> headers = skim_headers(raw, spans);
    if (!headers) return std::nullopt;
    Decoded out;
    out.message = std::move(*headers);
    if (!with_body) return out;
    out.properties = json::parse(spans.properties);
    if (!spans.body.is_text) return std::nullopt;
    std::string body_text(spans.body.text);
    if (text_or(out.properties, "body_encoding", "base64") == "base64") body_text = base64_decode(body_text);
    json body = parse_json(body_text, "body");
    if (!body.is_array() || body.size() != 3 || !body[0].is_array() || !body[1].is_object())
        throw DecodeError("body is not [args, kwargs, embed]");
    out.message.args = std::move(body[0]);
    out.message.kwargs = std::move(body[1]);
    out.message.embed = std::move(body[2]);
    return out;
}

// The envelope's delivery tag by the walk, which takes numbers in any form
// (empty when the tag is no plain text); nothing when the walk cannot read
// the envelope or its properties are no object.
std::optional<std::string> skimmed_delivery_tag(std::string_view raw) {
    Skim skim(raw, true);
    SkimmedText tag;
    bool properties_seen = false;
    const auto properties = [&](std::string_view name) {
        if (name == "delivery_tag" && !tag.seen) return skim_text(skim, tag);
        std::string_view value;
        return skim.value(value);
    };
    const auto envelope = [&](std::string_view name) {
        if (name == "properties" && skim.peek('{')) {
            properties_seen = true;
            return skim.object(properties);
        }
        std::string_view value;
        return skim.value(value);
    };
    if (!skim.object(envelope) || !properties_seen) return std::nullopt;
    return tag.is_text ? std::string(tag.text) : "";
}

// The text after the first `name` in `raw`, up to the next quote; nothing
// when `name` does not occur or a backslash comes before that quote.
std::optional<std::string_view> quoted_after(std::string_view raw, std::string_view name) {
    const auto at = raw.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    const auto first = at + name.size();
    const auto last = raw.find_first_of("\"\\", first);
    if (last == std::string_view::npos || raw[last] != '"') return std::nullopt;
    return raw.substr(first, last - first);
}

}  // namespace

// A message the walk cannot read, or finds at fault, is read again in full:
// the full reading decides, and names the first fault as it always did.
// The walk checks a number's form, not its value: one the parser cannot
// hold (1e400) fails there, and the full reading names it too.
Decoded decode(std::string_view raw, bool with_body) {
    try {
        if (auto plain = decode_plain(raw, with_body)) return std::move(*plain);
    } catch (const DecodeError&) {
    } catch (const json::exception&) {
    }
    return decode_in_full(raw, with_body);
}

TaskMessage decode_headers(std::string_view raw) {
    try {
        if (auto plain = decode_plain(raw, false)) return std::move(plain->message);
    } catch (const DecodeError&) {
    } catch (const json::exception&) {
    }
    return decode_in_full(raw, false).message;
}

// As the broker's take finds it: the text after the first quoted name, up
// to the next quote, where the exchange and the routing key are found as
// text too; otherwise the member of the envelope's properties, parsed or
// walked, and the text's tag only when the envelope cannot be read so.
std::string delivery_tag_of(std::string_view raw) {
    const auto text_tag = quoted_after(raw, "\"delivery_tag\": \"");
    if (text_tag && quoted_after(raw, "\"exchange\": \"") && quoted_after(raw, "\"routing_key\": \""))
        return std::string(*text_tag);
    const std::string unread = text_tag ? std::string(*text_tag) : "";
    if (nested_too_deeply(raw)) return unread;  // the broker's reader does not take it either
    try {
        const json env = json::parse(raw);
        // The broker's reader takes an array for an object with no members.
        if (!env.is_structured()) return unread;
        const json& properties = field(env, "properties");
        if (!properties.is_structured()) return unread;
        const json& tag = field(properties, "delivery_tag");
        return tag.is_string() ? tag.get<std::string>() : "";
    } catch (const json::exception&) {
    }
    return skimmed_delivery_tag(raw).value_or(unread);
}

std::string result_key(const std::string& task_id) {
    return "celery-task-meta-" + task_id;
}

json result_meta(const std::string& task_id, const std::string& status, const json& result,
                 const json& traceback, Instant done) {
    return json{{"status", status},
                {"result", result},
                {"traceback", traceback},
                {"children", json::array()},
                {"date_done", format_utc_naive(done)},
                {"task_id", task_id}};
}

json error_result(const std::string& kind, const std::string& text) {
    return json{{"exc_type", kind}, {"exc_message", json::array({text})}, {"exc_module", "builtins"}};
}

}  // namespace platform::taskq
