// Reachability by ICMP echo, the node's public address, jitter.

#include <chrono>
#include <cmath>

#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "library/helper/product.hpp"
#include "platform/http.hpp"
#include "platform/ping.hpp"
#include "platform/process.hpp"

namespace library::helper::helper {

// Tests whether addresses answer echo requests, asks outside services for the node's public
// address, and works out jitter from a series of response times. The ping checks accept literal
// addresses only, so a host name counts as unreachable without a packet being sent. The public
// address comes either from the configuration service over HTTP or, for one uplink, from curl
// bound to that interface.
bool Helper::ip_ping_check(const std::string& ip) {
    if (!detail::is_address(ip)) return false;
    return platform::ping::echo(ip, 1).has_value();
}

bool Helper::device_ping_check(const std::string& destination, int count, double timeout) {
    if (!detail::is_address(destination)) return false;
    const auto stats = platform::ping::transmit(destination, std::nullopt, count, timeout);
    // No statistics, or statistics without a loss count, are treated as unreachable, and the
    // optional is tested before it is dereferenced below.
    if (!stats || !stats->packet_loss_count) return false;
    // Reachable when at least one request was answered.
    return *stats->packet_loss_count < stats->transmitted;
}

std::optional<std::string> Helper::get_public_ip() {
    try {
        const std::string base = ServiceSettings::config_service_url.empty()
                                     ? library::helper::product::get_url("config")
                                     : ServiceSettings::config_service_url;
        platform::http::Request request;
        request.url = base + "/get-ip";
        // One bound on the whole exchange, connecting included.
        request.timeout = std::chrono::seconds(ServiceSettings::config_service_timeout_seconds);
        request.connect_timeout = request.timeout;
        const auto response = platform::http::send(request);
        // A body that is not JSON, or is JSON but not an object, throws here or on the next line;
        // the catch turns this into nothing, as it does for a failed request.
        const json body = json::parse(response.body);
        const json results = body.value("results", json::object());
        if (!results.is_object() || !results.contains("ip") || !results["ip"].is_string())
            return std::nullopt;
        return results["ip"].get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> Helper::get_wan_public_ip(const std::string& interface) {
    if (!detail::is_interface_name(interface)) return std::nullopt;
    // curl's limit of 3 seconds lies below the 10 second default of run_process, so a silent
    // service normally ends as a curl failure and not as a time-out of the command.
    const auto run =
        run_process("curl --max-time 3 --interface " + platform::process::shell_quote(interface) + " " +
                    platform::process::shell_quote(ServiceSettings::what_is_my_ip_url));
    if (!run.successful || !run.output) return std::nullopt;
    return detail::strip(*run.output);
}

double Helper::get_jitter(const std::vector<double>& response_times) {
    // The guard also protects the division: one time would divide by zero, and with none the
    // unsigned size() - 1 would wrap round.
    if (response_times.size() < 2) return 0;
    double total = 0;
    for (std::size_t i = 1; i < response_times.size(); ++i)
        total += std::fabs(response_times[i] - response_times[i - 1]);
    // There is one difference fewer than there are times: 10, 14, 11 gives (4 + 3) / 2 = 3.5.
    return total / static_cast<double>(response_times.size() - 1);
}

}  // namespace library::helper::helper
