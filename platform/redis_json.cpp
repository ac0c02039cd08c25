// RedisJSON commands: the module's own words, or calls of the project's Lua
// function library with the value checked and written compactly here.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/redis.hpp"

namespace platform::redis {
namespace detail {
extern const std::string kJsonFunctionLibrary;
}

namespace {

std::string upper(const std::string& word) {
    std::string out = word;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

[[noreturn]] void refuse(const std::string& text) { throw ResponseError(text); }

void require_arity(const std::vector<std::string>& words, std::size_t low, std::size_t high) {
    if (words.size() < low || words.size() > high)
        refuse("ERR wrong number of arguments for '" + words[0] + "' command");
}

// The member a legacy path names, as JSON text; "" for the root.
std::string member_of(const std::string& path) {
    if (path == ".") return "";
    const std::string name = path.front() == '.' ? path.substr(1) : path;
    const bool plain = !name.empty() && name.front() != '$' &&
                       name.find_first_of(".[]") == std::string::npos;
    if (!plain) refuse("ERR path '" + path + "' is not supported without the JSON module");
    return json(name).dump();
}

// Writes the compact text of a JSON text as it is read, the way the text of
// the parsed value would be written, without building the value (whose maps
// find members by a linear search: a large document would cost time square
// in its size). A name given twice in one map gives up: the parsed value
// would hold the last value at the first one's place.
class CompactWriter final : public nlohmann::json_sax<json> {
public:
    explicit CompactWriter(std::size_t size_hint) { out.reserve(size_hint); }

    std::string out;
    std::optional<std::string> error;
    bool repeated_name = false;

    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(json(value).dump()); }
    bool string(string_t& value) override {
        separate();
        put_string(value);
        return true;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        separate();
        out += '{';
        open(true);
        return true;
    }
    bool key(string_t& name) override {
        Level& level = levels_[depth_ - 1];
        if (!level.add_name(name)) {
            repeated_name = true;
            return false;
        }
        if (!level.first) out += ',';
        level.first = false;
        put_string(name);
        out += ':';
        after_key_ = true;
        return true;
    }
    bool end_object() override {
        --depth_;
        out += '}';
        return true;
    }
    bool start_array(std::size_t) override {
        separate();
        out += '[';
        open(false);
        return true;
    }
    bool end_array() override {
        --depth_;
        out += ']';
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    // A map or list being written. Levels are kept for reuse as the
    // writer goes deeper and back, so that small maps cost no allocation.
    struct Level {
        bool object = false;
        bool first = true;
        std::vector<std::string> names;
        std::unordered_set<std::string> many_names;

        bool add_name(const std::string& name) {
            constexpr std::size_t kLinear = 16;
            if (names.size() < kLinear) {
                for (const auto& seen : names)
                    if (seen == name) return false;
                names.push_back(name);
                return true;
            }
            if (many_names.empty()) many_names.insert(names.begin(), names.end());
            return many_names.insert(name).second;
        }
    };

    void open(bool object) {
        if (depth_ == levels_.size()) levels_.emplace_back();
        Level& level = levels_[depth_++];
        level.object = object;
        level.first = true;
        level.names.clear();
        level.many_names.clear();
    }

    // The comma before an item of a list; a map's member has its own.
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ == 0 || levels_[depth_ - 1].object) return;
        Level& level = levels_[depth_ - 1];
        if (!level.first) out += ',';
        level.first = false;
    }

    // Text without a character to escape is written as it is; other text as
    // the value's own writer escapes it.
    void put_string(const std::string& text) {
        const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
        if (plain) {
            out += '"';
            out += text;
            out += '"';
        } else {
            out += json(text).dump();
        }
    }

    bool scalar(const std::string& text) {
        separate();
        out += text;
        return true;
    }

    std::vector<Level> levels_;
    std::size_t depth_ = 0;
    bool after_key_ = false;
};

std::string compact_value(const std::string& text) {
    CompactWriter writer(text.size());
    json::sax_parse(text, &writer);
    if (writer.error) refuse("ERR invalid JSON value: " + *writer.error);
    if (!writer.repeated_name) return std::move(writer.out);
    try {
        return json::parse(text).dump();
    } catch (const json::exception& e) {
        refuse(std::string("ERR invalid JSON value: ") + e.what());
    }
}

std::vector<std::string> call(const char* function, const std::string& key, const std::string& path) {
    const std::string member = path.empty() ? std::string() : member_of(path);
    return {"FCALL", function, "1", key, member, path};
}

}  // namespace

bool is_json_command(const std::string& first_word) {
    return first_word.size() > 5 && upper(first_word.substr(0, 5)) == "JSON.";
}

const std::string& json_function_library() { return detail::kJsonFunctionLibrary; }

std::vector<std::string> json_command_words(const std::vector<std::string>& words, bool module_present) {
    if (module_present || words.empty()) return words;
    const std::string name = upper(words[0]);
    if (name == "JSON.SET") {
        require_arity(words, 4, 4);
        auto out = call("vesk_json_set", words[1], words[2]);
        out.push_back(compact_value(words[3]));
        return out;
    }
    if (name == "JSON.GET") {
        require_arity(words, 2, 3);
        return call("vesk_json_get", words[1], words.size() == 3 ? words[2] : std::string());
    }
    if (name == "JSON.DEL") {
        require_arity(words, 2, 3);
        return call("vesk_json_del", words[1], words.size() == 3 ? words[2] : std::string());
    }
    return words;
}

}  // namespace platform::redis
