// RedisJSON commands: the module's own words, or calls of the project's Lua
// function library with the value checked and written compactly here.

#include <algorithm>
#include <cctype>
#include <string>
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

std::string compact_value(const std::string& text) {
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
