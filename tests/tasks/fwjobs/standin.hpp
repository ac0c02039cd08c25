#pragma once
// The recording stand-in tasks of the firewall tasks' tests (standin.cpp).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace fwjobs_test {

using json = nlohmann::ordered_json;

inline constexpr const char* kCalls = "test:fwjobs:calls";
inline constexpr const char* kFailPrefix = "test:fwjobs:fail:";
inline constexpr const char* kResultPrefix = "test:fwjobs:result:";

// Notes `kwargs`, then fails or answers as the keys above say.
json recorded_call(json& kwargs);
// Declares a recording stand-in under each name (replacing what is declared).
void declare_standins(const std::vector<std::string>& names);

}  // namespace fwjobs_test
