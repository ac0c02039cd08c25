// The connector tunnels as the cloud sees them: how each connector and each
// of its tunnels stands in strongSwan, and the refresh of the tunnels whose
// addresses changed.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "library/helper/logger.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "service/services.hpp"

namespace service::services {
namespace {

namespace fs = std::filesystem;
using library::vpn::connector::ConnectorHelper;

constexpr const char* kStatusDefiner = "CONNECTOR_SEND_STATUS";
constexpr const char* kUpdateDefiner = "CONNECTOR_UPDATE";

std::string read_whole(const fs::path& path) {
    // An unopenable record raises here, and because the caller reads records outside its
    // per-connector handler, that ends the run.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value as it stands in an address or a log line: text as it is, numbers
// in decimal.
std::string text_of(const json& value) {
    return library::helper::logger::text_form(value);
}

// The texts of a resolved network ("a" or "a,b"); none for an id that did
// not resolve.
std::vector<std::string> network_texts(const json& resolved) {
    std::vector<std::string> texts;
    if (resolved.is_null()) return texts;
    const std::string joined = text_of(resolved);
    std::size_t from = 0;
    while (true) {
        const auto comma = joined.find(',', from);
        std::string item = joined.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!item.empty()) texts.push_back(std::move(item));
        // Without a further comma the item just taken ran to the end of the text, so the last
        // network is kept before returning.
        if (comma == std::string::npos) return texts;
        from = comma + 1;
    }
}

// A site or tunnel id as it goes into a report's path: a whole number, never
// text that could name another path of the cloud.
std::optional<std::string> id_in_path(const json& value) {
    // The 0 is the lower bound. Printing the parsed number again, instead of passing the value on,
    // means that nothing but digits reaches the path.
    const auto number = platform::json_text::whole_number(value, 0);
    if (!number) return std::nullopt;
    return std::to_string(*number);
}

}  // namespace

// Gathers the local and then the remote texts in one list and stops at the first line holding one
// of them, so a match on either side is enough for 1.
int Services::get_connector_tunnel_status(ConnectorHelper& conn_helper, const json& tunnel_ips, const json& name,
                                          const json& local_net, const json& remote_net, const std::string& listing) {
    (void)conn_helper;
    // With NAT on, the local side is looked up by its NAT network id, otherwise by its own id.
    // at() raises when the chosen member is missing.
    const json& local_id = platform::json_text::truthy(local_net.at("nat_enabled")) ? local_net.at("nat_network_id")
                                                                                      : local_net.at("id");
    std::vector<std::string> texts = network_texts(ConnectorHelper::id2network(tunnel_ips, local_id));
    for (auto& text : network_texts(ConnectorHelper::id2network(tunnel_ips, remote_net.at("id"))))
        texts.push_back(std::move(text));
    // Tested after the member look-ups, so a missing id raises even when the name is no text.
    if (!name.is_string()) return 0;
    for (const auto& line : library::vpn::connector::connector_lines(listing, name.get<std::string>()))
        for (const auto& text : texts)
            if (line.find(text) != std::string::npos) return 1;
    return 0;
}

// Three nested handlers set how far a failure reaches: the token step is logged and passed over,
// an error inside a connector skips to the next file, and an error outside the connector block
// ends the run.
void Services::send_connector_status() {
    try {
        try {
            cloud.get_node_authtok();
            // Full authentication runs only when the first call left the token empty.
            if (cloud.node_token.empty()) cloud.authenticate_node();
        } catch (const std::exception& error) {
            // The reports still go; the cloud's refusal is logged with them.
            worker_log.exception(error, kStatusDefiner);
        }
        ConnectorHelper conn_helper;
        // Read once before the loop, so the tunnels of a run are resolved against one and the same
        // address map.
        const json tunnel_ips = conn_helper.current_tunnel_ips();
        std::error_code error;
        // The error_code form does not throw: a node without the connector folder returns here
        // with no log line.
        if (!fs::is_directory(conn_helper.connector_config_dir, error)) return;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(conn_helper.connector_config_dir))
            if (entry.is_regular_file() && entry.path().filename().string().ends_with(".config"))
                files.push_back(entry.path());
        // directory_iterator gives no defined order; sorting makes the order of reports and log
        // lines repeatable.
        std::sort(files.begin(), files.end());
        // Taken after the folder check and shared by the connectors below, so strongSwan is asked
        // once however many records there are.
        const std::string listing = library::vpn::connector::ipsec_status_listing();

        for (const auto& file : files) {
            // Stands outside the inner try on purpose of scope: a record that is unreadable or no
            // JSON goes to the outer handler, and the files after it are not reported.
            const json config = json::parse(read_whole(file));
            try {
                const json& name = config.at("name");
                int site_status = 0;
                if (name.is_string())
                    for (const auto& line : library::vpn::connector::connector_lines(listing, name.get<std::string>()))
                        if (line.find("ESTABLISHED") != std::string::npos) site_status = 1;

                // operator[] on a const json is undefined for a missing key, hence the contains()
                // test. A missing id becomes null and takes the error branch below.
                const json& site = config.contains("site_id") ? config["site_id"] : json();
                const auto site_path = id_in_path(site);
                if (!site_path) {
                    worker_log.error(file.string() + ": the site id is no whole number: " +
                                         platform::json_text::compact(site),
                                     kStatusDefiner);
                    // Leaves out the connector's tunnels too, since their reports carry the same
                    // site id.
                    continue;
                }
                // Inside the inner try, so a failed read of the URL map costs this connector its
                // reports, and the next one tries the read again.
                const std::string base = service_urls().at("config").get<std::string>();
                // One request object serves the site and its tunnels; between sends only the URL
                // and the body change.
                platform::http::Request request;
                request.method = "PUT";
                request.headers = {{"content-type", "application/json"},
                                   {"User-Agent", library::helper::api::Cloud::user_agent},
                                   {"OS", library::helper::helper::Helper::get_version()},
                                   {"Authorization", "Bearer " + cloud.node_token}};
                request.connect_timeout = connector_report_connect_timeout;
                request.timeout = connector_report_timeout;
                request.ca_file = cloud.options.ca_file;

                request.url = base + "/sites/" + *site_path;
                request.body =
                    platform::json_text::compact(library::helper::api::Cloud::fixpayloadtype(json{{"status", site_status}}));
                // An answer other than 200 is logged and the tunnels still follow, while an
                // exception from send skips the rest of this connector.
                const auto site_answer = platform::http::send(request);
                if (site_answer.status == 200)
                    worker_log.info("site status updated", kStatusDefiner);
                else
                    worker_log.error("site status update failed. Response code: " + std::to_string(site_answer.status),
                                     kStatusDefiner);

                // A record without "tunnels" raises here, after its site report has already gone
                // out.
                for (const json& tunnel : config.at("tunnels")) {
                    const json& phase2 = tunnel.at("phase2");
                    // Only the first network of each side is judged. An empty network list makes
                    // at(0) raise, which ends this connector.
                    const int status = get_connector_tunnel_status(conn_helper, tunnel_ips, name,
                                                                   phase2.at("local_networks").at(0),
                                                                   phase2.at("remote_networks").at(0), listing);
                    const auto tunnel_path = id_in_path(tunnel.at("id"));
                    if (!tunnel_path) {
                        worker_log.error(file.string() + ": a tunnel id is no whole number: " +
                                             platform::json_text::compact(tunnel.at("id")),
                                         kStatusDefiner);
                        // Skips this tunnel alone; the next one is still reported.
                        continue;
                    }
                    request.url = base + "/interfaces/private/tunnel/" + *tunnel_path;
                    // The body carries the site id as the record holds it, not the text made for
                    // the path.
                    request.body = platform::json_text::compact(
                        library::helper::api::Cloud::fixpayloadtype(json{{"status", status}, {"site_id", site}}));
                    const auto answer = platform::http::send(request);
                    if (answer.status == 200)
                        worker_log.info("tunnel status updated", kStatusDefiner);
                    else
                        worker_log.error("tunnel status update failed. Response code: " + std::to_string(answer.status),
                                         kStatusDefiner);
                }
            } catch (const std::exception& failure) {
                worker_log.exception(failure, kStatusDefiner);
            }
        }
    } catch (const std::exception& failure) {
        worker_log.exception(failure, kStatusDefiner);
    }
}

bool Services::connector_tunnel_update(json& kwargs) {
    try {
        // Uses a fresh helper for the call, so no helper state is carried from one task to the
        // next.
        ConnectorHelper().update_tunnels_ips(kwargs);
        return true;
    } catch (const std::exception& failure) {
        worker_log.exception(failure, kUpdateDefiner);
        return false;
    }
}

}  // namespace service::services
