#pragma once
// What building a rule record gave, as one text a case table can name:
// "ok", the refusal's JSON error text, or the kind of plain error.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "library/firewall/helpers/rules.hpp"
#include "library/helper/errors.hpp"

namespace vesk::testing {

using json = nlohmann::ordered_json;

inline constexpr const char* kConversionError = "conversion error";
inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kValueError = "value error";

inline std::string outcome(const std::function<void()>& build) {
    using namespace library::firewall::helpers::rules;
    try {
        build();
        return "ok";
    } catch (const library::helper::errors::ErrorText& refusal) {
        return refusal.what();
    } catch (const RuleValueError&) {
        return kValueError;
    } catch (const MissingMember& missing) {
        return "missing " + missing.member();
    } catch (const std::invalid_argument&) {
        return kConversionError;
    } catch (const json::parse_error&) {
        return kParseError;
    } catch (const std::exception& other) {
        return std::string("unexpected: ") + other.what();
    }
}

// `base` with the members of `changes` set; a member whose value is the text
// "<absent>" is taken out instead.
inline json with(json base, const json& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value == "<absent>")
            base.erase(key);
        else
            base[key] = value;
    }
    return base;
}

// `base` with the members of the JSON text `changes` set (see above).
inline json with(const json& base, const char* changes) {
    return with(base, json::parse(changes));
}

inline std::string refusal(const std::string& code, const std::string& text) {
    return "{\"code\": \"" + code + "\", \"text\": \"" + text + "\"}";
}

}  // namespace vesk::testing
