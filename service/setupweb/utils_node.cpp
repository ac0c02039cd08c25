// The setup utilities that read the node: system information and usage,
// shutdown and restart, the connection checks, the logs, the customization
// and the device look-up.

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/system/info.hpp"
#include "platform/http.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "service/setupweb/utils.hpp"

namespace service::setupweb::utils {
namespace {

namespace fs = std::filesystem;
using library::system::info::SystemInformation;

// Answers the setup's questions about the node, mostly as JSON values, and carries out its
// shutdown and restart. The helpers in the unnamed namespace do the careful work of cutting log
// tails, normalising an address and running the shutdown command, and the Utils methods assemble
// their results. The file paths come from the settings_ member, the rest from the library's
// settings, system information and database client. A negative finding comes back as false, null
// or an empty value, while a step that fails throws, so callers need to handle both.
constexpr double kShutdownTimeout = 30;
constexpr std::chrono::seconds kInternetCheck{5};
constexpr std::size_t kLogLines = 500;
// How far back from a log file's end the last lines are looked for.
constexpr std::streamoff kLogTail = 1 << 20;

void run_shutdown(const std::string& mode) {
    const std::vector<std::string> argv = {"shutdown", mode, "now"};
    const auto run = platform::process::run_args(argv, kShutdownTimeout);
    // Tested before the status, so that a command cut off by the time limit is reported as such.
    if (run.timed_out) throw std::runtime_error("shutdown " + mode + " now timed out");
    if (run.status != 0)
        throw std::runtime_error("shutdown " + mode + " now failed with status " +
                                 std::to_string(run.status) + ": " +
                                 std::string(platform::json_text::trimmed(run.err)));
}

// The last `count` lines of `file`, oldest first; none for a missing file.
json last_lines(const fs::path& file, std::size_t count) {
    json lines = json::array();
    std::ifstream in(file, std::ios::binary);
    if (!in) return lines;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Clamped at zero for short files: one of 3 MiB is read from byte 2097152, one of 10 KiB from
    // its start.
    const std::streamoff from = std::max<std::streamoff>(0, size - kLogTail);
    in.seekg(from);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    // The file can shrink between the size check and the read; without this cut the unread rest
    // would show up as NUL bytes in the last line.
    tail.resize(static_cast<std::size_t>(in.gcount()));
    // A cut first line is dropped unless the file starts there.
    std::size_t start = 0;
    // A window that opens inside the file drops everything up to its first line break. When it
    // holds no break at all, as with a single line longer than the window, the result is empty.
    if (from > 0) {
        const auto first_break = tail.find('\n');
        start = first_break == std::string::npos ? tail.size() : first_break + 1;
    }
    std::vector<std::string> all;
    // "a\nb\n" gives "a" at 0 and "b" at 2, then stops at 4, so a closing line break adds no empty
    // line. Blank lines in between are kept, and so is a last line without a break.
    for (std::size_t at = start; at < tail.size();) {
        const auto end = tail.find('\n', at);
        const std::size_t stop = end == std::string::npos ? tail.size() : end;
        all.push_back(tail.substr(at, stop - at));
        at = stop + 1;
    }
    // The sizes are unsigned, so the comparison must come before the subtraction. With 800 lines
    // and a count of 500, the first 300 are skipped.
    const std::size_t skip = all.size() > count ? all.size() - count : 0;
    for (std::size_t i = skip; i < all.size(); ++i) lines.push_back(all[i]);
    return lines;
}

// The one address `text` names, in canonical form (an IPv4 address of a
// dual-stack socket as IPv4); std::invalid_argument otherwise.
std::string one_address(const std::string& text) {
    std::string_view given = text;
    constexpr std::string_view mapped = "::ffff:";
    // The prefix goes only when a valid IPv4 address follows it; other text reaches the parser
    // below unchanged.
    if (given.size() > mapped.size() && given.substr(0, mapped.size()) == mapped &&
        platform::ipaddr::address_of(given.substr(mapped.size()), 4))
        given.remove_prefix(mapped.size());
    const auto address = platform::ipaddr::canonical_address(given);
    if (!address)
        throw std::invalid_argument("the client address " +
                                    platform::json_text::compact(text.substr(0, 100)) +
                                    " is not one IP address");
    return *address;
}

json text_or_null(const json& document, const char* key) {
    const auto found = document.find(key);
    // A wrong type and an empty string count as no value, which lets check_customization test for
    // null alone.
    if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return nullptr;
    return *found;
}

}  // namespace

json Utils::get_system_information() {
    // Zero-filled, with the last byte withheld from the call, so the name is terminated whatever
    // gethostname writes.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "gethostname");
    return json{{"hostname", std::string(host)},
                {"version", library::helper::helper::Helper::get_version()},
                {"uptime", SystemInformation::get_system_uptime()}};
}

json Utils::get_system_usage() {
    return json{{"cpu", SystemInformation::get_cpu_stats()},
                {"memory", SystemInformation::get_memory_stats()},
                {"load", SystemInformation::get_system_stats()},
                {"disk", SystemInformation::get_disk_stats()}};
}

// Failure arrives as an exception from run_shutdown; the result is never false.
bool Utils::shutdown_system() {
    run_shutdown("-h");
    return true;
}

bool Utils::restart_system() {
    run_shutdown("-r");
    return true;
}

bool Utils::check_internet_connection() {
    platform::http::Request request;
    request.url = library::helper::helper::ServiceSettings::what_is_my_ip_url;
    // A setting that names no web address is the node's fault, not the
    // internet's.
    if (request.url.rfind("http://", 0) != 0 && request.url.rfind("https://", 0) != 0)
        throw std::runtime_error("the public address service " + platform::json_text::compact(request.url) +
                                 " is no http(s) address");
    request.connect_timeout = kInternetCheck;
    request.timeout = kInternetCheck;
    // Otherwise a redirecting service would answer with a 3xx status and count as no connection.
    request.follow_redirects = true;
    try {
        const auto answer = platform::http::send(request);
        return answer.status >= 200 && answer.status < 300;
    } catch (const platform::http::TransportError&) {
        // Only transport errors mean offline; other exceptions reach the caller.
        return false;
    }
}

bool Utils::check_cloud_connection() {
    library::helper::api::Cloud cloud;
    try {
        return cloud.authenticate_node();
    } catch (const library::helper::api::MissingCredentials&) {
        // A node without credentials counts as not connected, which is no error here.
        return false;
    }
}

json Utils::get_logs() {
    const fs::path worker =
        fs::path(std::string(library::helper::settings::Paths::Logs::Files::vesk_log_dir)) /
        std::string(library::helper::settings::Paths::Logs::Tags::worker) / "info.log";
    // A log that cannot be opened gives an empty list, so the other two are still shown.
    return json{{"site", last_lines(settings_.site_log, kLogLines)},
                {"setup", last_lines(settings_.setup_log, kLogLines)},
                {"worker", last_lines(worker, kLogLines)}};
}

json Utils::check_customization() {
    std::ifstream in(settings_.customization_file, std::ios::binary);
    if (!in) {
        std::error_code error;
        // The error_code overload does not throw. No file means no customization, but one that
        // exists and cannot be opened is an error.
        if (!fs::exists(settings_.customization_file, error)) return false;
        throw std::runtime_error("cannot read " + settings_.customization_file.string());
    }
    // With exceptions off, malformed text parses to a discarded value, which the object check
    // below rejects together with arrays and plain values.
    const json document = json::parse(in, nullptr, false);
    if (!document.is_object())
        throw std::runtime_error(settings_.customization_file.string() + " holds no JSON object");
    json found = {{"logo_url", text_or_null(document, "logo_url")},
                  {"alias", text_or_null(document, "alias")}};
    // One of the two values is enough; the other then stays null in the answer.
    if (found["logo_url"].is_null() && found["alias"].is_null()) return false;
    return found;
}

json Utils::get_device_information(const std::string& address) {
    // Checked before the database is opened, and the query compares the canonical form, not the
    // text as given.
    const std::string ip = one_address(address);
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    // Where several devices share the address, the row with the highest id wins.
    block.cursor().execute(
        "SELECT `id`, `mac`, `ip`, `name`, `site_id`, `node_id` FROM `device` WHERE `ip` = %s "
        "ORDER BY `id` DESC LIMIT 1",
        json::array({ip}));
    const json rows = block.cursor().json();
    if (!rows.is_array()) throw std::runtime_error("cannot read the device rows");
    // An empty object means that no device has this address.
    return rows.empty() ? json::object() : rows[0];
}

}  // namespace service::setupweb::utils
