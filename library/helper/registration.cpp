/*
 * Loads the node's cloud client id and secret from a JSON file and reports an unusable file or
 * member as MissingCredentials.
 */
#include "library/helper/registration.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace library::helper::registration {
namespace {

std::string credential(const nlohmann::json& document, const char* name, const std::filesystem::path& file) {
    auto member = document.find(name);
    if (member == document.end() || !member->is_string() || member->get<std::string>().empty())
        throw MissingCredentials(std::string("the node's cloud credentials are not set: no ") + name +
                                 " in " + file.string());
    return member->get<std::string>();
}

}  // namespace

Registration load_registration(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw MissingCredentials("the node's cloud credentials are not set: cannot read " + file.string());
    // With exceptions off, malformed or empty text yields a discarded value, which fails the
    // object test below like any other non-object.
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object())
        throw MissingCredentials("the node's cloud credentials are not set: " + file.string() +
                                 " is not a JSON object");
    // Braced initialisers run left to right, so client_id is the one reported when both are
    // missing.
    return {credential(document, "client_id", file), credential(document, "client_secret", file)};
}

}  // namespace library::helper::registration
