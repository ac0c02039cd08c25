#pragma once
// The node's cloud registration: its cloud client id and client secret, kept
// in the JSON file /etc/vesk/cloud_registration.json (members `client_id` and
// `client_secret`), written when the node is provisioned. The file is
// readable by root only, since it holds the secret.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace library::helper::registration {

inline constexpr const char* registration_file = "/etc/vesk/cloud_registration.json";

// The node has no usable registration. The text names the file and the
// member, never a member's value.
class MissingCredentials : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Registration {
    std::string client_id;
    std::string client_secret;
};

// Both members must be non-empty text; anything else (file missing or
// unreadable, not a JSON object, a member absent, empty or not text) throws
// MissingCredentials.
Registration load_registration(const std::filesystem::path& file = registration_file);

}  // namespace library::helper::registration
