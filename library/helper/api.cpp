#include "library/helper/api.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace library::helper::api {

namespace {

std::string credential(const nlohmann::json& registration, const char* name, const std::string& file) {
    auto member = registration.find(name);
    if (member == registration.end() || !member->is_string() || member->get<std::string>().empty())
        throw MissingCredentials(std::string("the node's cloud credentials are not set: no ") + name + " in " + file);
    return member->get<std::string>();
}

}  // namespace

Cloud::Cloud() : Cloud(registration_file) {}

Cloud::Cloud(const std::filesystem::path& registration) {
    std::ifstream in(registration);
    if (!in) throw MissingCredentials("the node's cloud credentials are not set: cannot read " + registration.string());
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object())
        throw MissingCredentials("the node's cloud credentials are not set: " + registration.string() +
                                 " is not a JSON object");
    id = credential(document, "client_id", registration.string());
    secret = credential(document, "client_secret", registration.string());
}

}  // namespace library::helper::api
