#pragma once
// Masks the values of secret members in dynamic values before they reach a
// log line. One word list serves every log of the system: a member is secret
// when its name, read without regard to case, holds "password", "passwd",
// "pwd", "secret", "token", "credential", "authorization" or "psk", or ends
// in "key" or "pem". So admin_password, sasl.password, client_secret,
// access_token, private_key, api_key and monkey are masked; keyboard and
// keys_count are not.

#include <nlohmann/json.hpp>

#include <string_view>

namespace platform::masking {

using json = nlohmann::ordered_json;

// What a secret member's value is replaced by.
inline constexpr const char* mask = "********";

bool secret_name(std::string_view name);

// `value` with the value of every secret member replaced by the mask, in maps
// and lists at any depth and inside texts that hold a JSON map or list (such
// a text is given back as compact JSON when it held a secret). A null member
// stays null: it shows that no secret is set. What nests deeper than the
// masker reads is masked whole.
json masked(const json& value);

}  // namespace platform::masking
