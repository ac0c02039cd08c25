#pragma once
// Member names every log path must mask or keep, and a record holding each of
// them in a map, in a list and inside a JSON text, so that a test can push the
// record through its own path and check the text that comes out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json_text.hpp"

namespace vesk::testing {

struct SecretNameCase {
    const char* name;
    bool masked;
};

inline const std::vector<SecretNameCase>& secret_name_cases() {
    static const std::vector<SecretNameCase> cases = {
        {"admin_password", true},
        {"sasl.password", true},
        {"ssl.key.password", true},
        {"Password", true},
        {"passwd", true},
        {"client_secret", true},
        {"token", true},
        {"access_token", true},
        {"private_key", true},
        {"preshared_key", true},
        {"key", true},
        {"API-KEY", true},
        {"monkey", true},
        {"psk", true},
        {"wifi_credentials", true},
        {"Authorization", true},
        {"ssl.key.pem", true},
        {"keyboard", false},
        {"keys_count", false},
        {"name", false},
        {"private_interface_id", false},
        {"ssl.key.location", false},
    };
    return cases;
}

// The value the record gives the case at `index`: a word found nowhere else.
inline std::string secret_name_value(std::size_t index) {
    const std::string number = std::to_string(index);
    return "v" + std::string(number.size() < 2 ? 1 : 0, '0') + number + "v";
}

// {"map": {<every name>: <its value>}, "list": [<the same map>], "text": "<the
// same map as JSON text>"}: each value stands three times.
inline nlohmann::ordered_json secret_names_record() {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < secret_name_cases().size(); ++i)
        map[secret_name_cases()[i].name] = secret_name_value(i);
    return {{"map", map}, {"list", {map}}, {"text", platform::json_text::compact(map)}};
}

inline std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Checks the text a path wrote for secret_names_record(): a masked name's
// value nowhere, a kept name's value all three times.
inline void expect_secret_names_masked(const std::string& written, const std::string& path) {
    for (std::size_t i = 0; i < secret_name_cases().size(); ++i) {
        const auto& c = secret_name_cases()[i];
        EXPECT_EQ(occurrences(written, secret_name_value(i)), c.masked ? 0u : 3u)
            << path << ": " << c.name << (c.masked ? " shown" : " not kept") << " in " << written;
    }
}

}  // namespace vesk::testing
