/*
 * Turns a command word and an optional service word into operations on the three service objects,
 * and their JSON results into exit statuses. run_command_line passes the words to run_words, which
 * picks a per-service method or the daemon's own start and stop; the daemon's work is done in run.
 * Each path that ends in a firewall rebuild goes through request_rebuild, which holds its caller
 * until the result is there. Results travel as JSON because a step can give a plain boolean or the
 * whole result of the rebuild.
 */
#include "service/vesk_network.hpp"

#include <ostream>

#include "library/helper/logger.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace service::vesk_network {
namespace {

using platform::json_text::truthy;

constexpr const char* kRebuildTask = "firewall.rebuild";
constexpr const char* kRunDefiner = "vesk_network.run";

enum class Verb { start, stop, restart };

}  // namespace

VeskNetwork::VeskNetwork(const std::string& pidfile) : Daemon(pidfile) {}

json VeskNetwork::request_rebuild() {
    tasks::taskevents::EventOptions options;
    options.event = kRebuildTask;
    options.payload_data = json{{"internal", true}, {"proxy", false}};
    return tasks::taskhub::send_event_and_wait(options, rebuild_expiry, rebuild_wait);
}

void VeskNetwork::run() {
    library::helper::logger::Log log;  // the general log
    // A failure returns before the rebuild and undoes nothing: if dnsmasq does not start, arpwatch
    // stays up and netifyd is not tried.
    if (!arpwatch.start()) {
        log.error("Failed to start Arpwatch", kRunDefiner);
        return;
    }
    if (!dnsmasq.start()) {
        log.error("Failed to start Dnsmasq", kRunDefiner);
        return;
    }
    if (!netifyd.start()) {
        log.error("Failed to start Netifyd", kRunDefiner);
        return;
    }
    request_rebuild();
}

json VeskNetwork::start_service(const std::optional<std::string>& service) {
    // An optional without a value equals no text, so a call without a service falls through to the
    // last line. Here the rebuild's result replaces the true of a successful start.
    if (service == "dnsmasq") return dnsmasq.start() ? request_rebuild() : json(false);
    if (service == "arpwatch") return arpwatch.start();
    if (service == "netifyd") return netifyd.start();
    return false;
}

json VeskNetwork::stop_services(const std::optional<std::string>& service) {
    if (service == "dnsmasq") return dnsmasq.stop();
    if (service == "arpwatch") return arpwatch.stop();
    if (service == "netifyd") return netifyd.stop();
    // No value and an empty word both pass this test and mean all three services; any other word
    // ends here before a service is touched.
    if (service && !service->empty()) return false;
    // The || chain ends at the first failure: if dnsmasq does not stop, arpwatch is already down,
    // netifyd is left as it was and no rebuild is requested.
    if (!arpwatch.stop() || !dnsmasq.stop() || !netifyd.stop()) return false;
    return request_rebuild();
}

json VeskNetwork::restart_services(const std::optional<std::string>& service) {
    if (service == "dnsmasq") return dnsmasq.restart();
    if (service == "arpwatch") return arpwatch.restart();
    if (service == "netifyd") return netifyd.restart();
    if (service && !service->empty()) return false;
    if (!arpwatch.restart() || !dnsmasq.restart() || !netifyd.restart()) return false;
    return request_rebuild();
}

namespace {

int status_of(const json& result) {
    return truthy(result) ? exit_success : exit_failure;
}

std::optional<Verb> verb_of(const std::string& word) {
    if (word == "start") return Verb::start;
    if (word == "stop") return Verb::stop;
    if (word == "restart") return Verb::restart;
    return std::nullopt;
}

int run_words(const std::vector<std::string>& words, VeskNetwork& network, std::ostream& out) {
    if (words.empty() || words.size() > 2) {
        out << "Unknown command. Please use start or stop or restart" << std::endl;
        return exit_success;
    }
    const auto verb = verb_of(words[0]);
    if (!verb) {
        out << "Unknown command." << std::endl;
        return exit_success;
    }
    // Each case returns, so the second switch is reached with one word only. An empty second word
    // still counts: "stop" with "" stops the three services and leaves the daemon itself alone.
    if (words.size() == 2) {
        switch (*verb) {
            case Verb::start: return status_of(network.start_service(words[1]));
            case Verb::stop: return status_of(network.stop_services(words[1]));
            case Verb::restart: return status_of(network.restart_services(words[1]));
        }
    }
    switch (*verb) {
        case Verb::start: return network.start() ? exit_success : exit_failure;
        case Verb::stop:
            // The services go only once the daemon itself is gone.
            if (!network.stop()) return exit_success;
            return status_of(network.stop_services());
        case Verb::restart:
            // Both results are ignored, so a daemon that was not running does not keep start from
            // being tried. An exception from the rebuild inside stop_services does: it leaves
            // before start is reached.
            network.stop();
            network.stop_services();
            network.start();
            return exit_success;
    }
    return exit_success;
}

}  // namespace

int run_command_line(const std::vector<std::string>& words, VeskNetwork& network, std::ostream& out,
                     std::ostream& err) {
    try {
        return run_words(words, network, out);
    } catch (const std::exception& error) {
        err << "vesk_network: " << error.what() << std::endl;
        return exit_error;
    }
}

}  // namespace service::vesk_network
