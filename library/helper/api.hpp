#pragma once
// The cloud API client. This first form holds the node's cloud credentials:
// its client id (the Kafka user name) and its client secret (the Kafka
// password). Building it fails when the node has no credentials, so no
// service that needs them runs on a node that is not registered.
//
// The credentials are the node's cloud registration: the JSON file
// /etc/vesk/cloud_registration.json with the text members `client_id` and
// `client_secret`, written when the node is provisioned (mode 0600: the
// secret is readable by root only).

#include <filesystem>
#include <stdexcept>
#include <string>

namespace library::helper::api {

class MissingCredentials : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Cloud {
public:
    static constexpr const char* registration_file = "/etc/vesk/cloud_registration.json";

    // Reads the registration file; throws MissingCredentials when it is
    // missing, unreadable, not JSON, or either member is absent or empty.
    Cloud();
    explicit Cloud(const std::filesystem::path& registration);

    std::string id;
    std::string secret;
};

}  // namespace library::helper::api
