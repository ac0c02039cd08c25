// DNS settings, extra routes per branch, applied site address sets.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::helper::helper {
namespace {

using library::helper::settings::Paths;

// Reads DNS settings, merges and reads the extra routes kept in one JSON file per branch, and
// lists the site numbers found in the names of the host's ipsets. A missing file gives defaults or
// an empty list, while a file that cannot be opened or parsed throws, so broken content is not
// mistaken for absent content. Routes are only ever added here: a write reads the stored list,
// joins the new items to it and rewrites the whole file.
json read_json_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::stringstream content;
    content << file.rdbuf();
    return json::parse(content.str());
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece, so the result
// always has at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// A branch name becomes part of a file name: it must stay one name.
bool is_branch_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Does not check the name itself; both callers run is_branch_name first, and a new caller must do
// the same before the name enters a path.
std::string extra_routes_path(const std::string& name) {
    return library::helper::settings::fill(Paths::Configurations::extra_routes, name);
}

// Appends an item unless an equal one is already there, so first occurrences keep their order.
// Equality is that of the JSON library, where the numbers 1 and 1.0 are equal. Lists and objects
// are refused with an exception.
void add_distinct(json& list, const json& item) {
    if (item.is_array() || item.is_object())
        throw std::invalid_argument("unhashable type: '" + std::string(item.type_name()) + "'");
    for (const auto& existing : list)
        if (existing == item) return;
    list.push_back(item);
}

}  // namespace

json Helper::get_dns_settings() {
    // These defaults are returned as they are when the settings file does not exist; otherwise the
    // members are replaced one by one below.
    json settings = {{"dns_servers", json::array({"1.1.1.1", "1.0.0.1"})}, {"domain", false}};
    const std::string path(Paths::Configurations::dns_settings);
    if (!std::filesystem::exists(path)) return settings;
    const json file = read_json_file(path);
    if (!file.is_object()) throw std::invalid_argument("DNS settings are not a JSON object");
    const json dns = file.value("dns", json("1.1.1.1,1.0.0.1"));
    if (!dns.is_string()) throw std::invalid_argument("DNS settings: \"dns\" is not a text");
    const std::string servers = dns.get<std::string>();
    // An empty text keeps the two default servers; splitting it would give a list holding one
    // empty server name.
    if (!servers.empty()) {
        settings["dns_servers"] = json::array();
        for (const auto& piece : split(servers, ',')) settings["dns_servers"].push_back(piece);
    }
    settings["domain"] = file.value("dchp", json(false));
    return settings;
}

void Helper::set_extra_routes(const std::string& name, const json& route_list) {
    // An unusable name is ignored without an error, so the caller cannot tell from this call that
    // nothing was stored.
    if (!is_branch_name(name)) return;
    const std::string path = extra_routes_path(name);
    json current = std::filesystem::exists(path) ? read_json_file(path) : json::array();
    if (!current.is_array()) throw std::invalid_argument("extra routes of " + name + " are not a list");
    if (!route_list.is_array()) throw std::invalid_argument("route_list is not a list");
    // Stored items come first, then the new ones: [a, b] joined with [b, c] is written as [a, b,
    // c]. Duplicates already in the file are folded as well.
    json joined = json::array();
    for (const auto& item : current) add_distinct(joined, item);
    for (const auto& item : route_list) add_distinct(joined, item);
    // Everything is read and checked before the file is emptied.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    file << platform::json_text::compact(joined);
    // Closing flushes the buffered text, so an error such as a full disk may only appear now; the
    // stream is therefore tested after the close, not before it.
    file.close();
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

json Helper::get_extra_routes(const std::string& name) {
    if (!is_branch_name(name)) return json::array();
    const std::string path = extra_routes_path(name);
    if (!std::filesystem::exists(path)) return json::array();
    const json content = read_json_file(path);
    // Content that counts as false becomes an empty list; anything else is returned as stored,
    // without a check that it is a list.
    if (!platform::json_text::truthy(content)) return json::array();
    return content;
}

std::vector<long long> Helper::get_applied_ipset_sites() {
    // The last grep exits with 1 when no line matches, so a host without site sets looks like a
    // failed run, and both give the empty list.
    const auto run = run_process("ipset list | grep Name | awk '{print $2}' | grep 'site_'");
    std::vector<long long> sites;
    if (!run.successful || !run.output) return sites;
    for (const auto& line : split(*run.output, '\n')) {
        std::string rest;
        // Removes each "site_" from the line and keeps the rest: "site_12" leaves "12", which is
        // stored as 12, while "my_site_3" leaves "my_3", which is not a number.
        for (std::size_t at = 0; at < line.size();) {
            if (line.compare(at, 5, "site_") == 0) {
                at += 5;
            } else {
                rest += line[at++];
            }
        }
        // A set with "site_" inside a longer name is no site set: skip it.
        try {
            sites.push_back(detail::decimal(rest));
        } catch (const std::invalid_argument&) {
        }
    }
    return sites;
}

}  // namespace library::helper::helper
