// The uplink operations of the maintenance object: reachability and status,
// statistics for the cloud, the LAN gateways as virtual addresses, and the
// uplink and PPPoE address updates.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "library/database/sqllink.hpp"
#include "platform/apply.hpp"
#include "platform/http.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"
#include "platform/logging.hpp"
#include "platform/payload.hpp"
#include "platform/process.hpp"
#include "platform/proctitle.hpp"
#include "service/services.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace service::services {
namespace {

using library::helper::logger::text_form;
namespace addr = platform::ipaddr;

constexpr const char* kCheckDefiner = "Services.check_wan_status";
constexpr const char* kStatusDefiner = "WAN_STATUS_CHECK";
constexpr const char* kCollectDefiner = "services.collect_wan_network_data";
constexpr const char* kCollectErrorDefiner = "Collecting WAN Information";
constexpr const char* kSendDefiner = "services.send_wan_statistics";
constexpr const char* kPromotion = "ha_protomotion";
constexpr const char* kDemotion = "ha_demotion";
constexpr const char* kPppoeFileDefiner = "Services.update_pppoe_information";

constexpr int kProbes = 3;
constexpr int kFailedForDown = 2;
// Uplinks whose probe series run at the same time.
constexpr std::size_t kParallelSeries = 8;
// The longest a single probe may run (seconds).
constexpr double kProbeTimeout = 10;
// How long an uplink's probe results stay for the next pass (seconds): far
// beyond the 2-s period of the passes, so only a stopped check lets them go.
constexpr const char* kCarryLifetime = "60";
constexpr int kAttempts = 5;
constexpr double kAttemptWait = 5;

json member(const json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? json() : *found;
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The words of `text` split at blanks.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// Whether fping's output says that one of `targets` answered: a reply line
// ("1.1.1.1 : [0], 64 bytes, 0.05 ms ...") or a summary line with at least
// one reply received ("1.1.1.1 : xmt/rcv/%loss = 1/1/0%").
bool a_target_answered(const std::string& output, const std::vector<std::string>& targets) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto line_words = words(line);
        if (line_words.size() < 3 || line_words[1] != ":") continue;
        if (std::find(targets.begin(), targets.end(), line_words[0]) == targets.end()) continue;
        if (line.find(" bytes, ") != std::string::npos) return true;
        const auto counts = line.find("xmt/rcv/%loss = ");
        if (counts == std::string::npos) continue;
        const std::string figures = line.substr(counts + 16);
        const auto slash = figures.find('/');
        if (slash == std::string::npos) continue;
        const auto received = platform::json_text::canonical_decimal(
            figures.substr(slash + 1, figures.find('/', slash + 1) - slash - 1));
        if (received && *received > 0) return true;
    }
    return false;
}

// The key in the pool `route` of the probe results an uplink's series has so
// far: "probes/" and the probed name, which no interface name can equal.
std::string carry_key(const std::string& name) {
    return "probes/" + std::string(platform::json_text::trimmed(name));
}

// The probe results each uplink's series has so far, read before the first
// probe of the pass: "0" a failed probe, "1" an answered one, oldest first.
// The results are kept in the store, not in this process, since the passes
// run in whichever child of the worker is free.
std::vector<std::string> carried_results(const std::vector<json>& uplinks) {
    std::vector<std::string> results(uplinks.size());
    if (uplinks.empty()) return results;
    std::vector<std::string> words{"MGET"};
    for (const json& uplink : uplinks) words.push_back(carry_key(text_form(uplink)));
    const json reply = library::database::kvlink::RedisClient("route").connection().execute_command(words);
    for (std::size_t i = 0; i < uplinks.size() && i < reply.size(); ++i) {
        if (!reply[i].is_string()) continue;
        const std::string& text = reply[i].get_ref<const std::string&>();
        // Anything but an undecided series starts a new series.
        const bool undecided = text.find_first_not_of("01") == std::string::npos &&
                               std::count(text.begin(), text.end(), '0') < kFailedForDown &&
                               std::count(text.begin(), text.end(), '1') < kProbes - kFailedForDown + 1;
        if (undecided) results[i] = text;
    }
    return results;
}

// Stores each uplink's results for the next pass where they changed: the
// results of a series the pass did not decide, none once a series decided.
void keep_results(const std::vector<json>& uplinks, const std::vector<std::string>& before,
                  const std::vector<std::string>& after) {
    auto redis = library::database::kvlink::RedisClient("route").connection();
    for (std::size_t i = 0; i < uplinks.size(); ++i) {
        if (after[i] == before[i]) continue;
        const std::string key = carry_key(text_form(uplinks[i]));
        if (after[i].empty())
            redis.del({key});
        else
            redis.execute_command({"SET", key, after[i], "EX", kCarryLifetime});
    }
}

// The firewall refresh after a state change, awaited.
void refresh_after_change(double timeout) {
    tasks::taskevents::EventOptions options{.event = "firewall.refresh",
                                            .payload_data = json{{"check", true}}};
    tasks::taskhub::send_event_and_wait(options, timeout);
}

// The firewall rebuild after an accepted address update, sent without a wait.
void queue_rebuild() {
    tasks::taskevents::EventOptions options{.event = "firewall.rebuild",
                                            .payload_data = json{{"internal", false}, {"proxy", true}}};
    const json record = tasks::taskevents::generate_event_data(options);
    platform::taskq::SendOptions send;
    send.task_id = record.at("id").get<std::string>();
    tasks::taskhub::executer().send_task("firewall.rebuild", record, send);
}

// "YYYY-MM-DDTHH:MM:SS" of the local time now.
std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::localtime::local_time(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The IPv4 address in the system's answer, which lists every address of
// the interface one a line (IPv6 ones too).
json system_ipv4(const std::optional<std::string>& answer) {
    if (!answer) return nullptr;
    std::istringstream lines(*answer);
    for (std::string line; std::getline(lines, line);)
        if (const auto address = addr::canonical_address(platform::json_text::trimmed(line), 4))
            return *address;
    return nullptr;
}

// A measurement's figure: the value when the map holds the key, else 0.
json figure(const json& measurement, const char* key) {
    const auto found = measurement.find(key);
    return found == measurement.end() ? json(0) : *found;
}

// The statistics file's content, or nothing when there is no regular file
// there. A link planted at the path is never followed.
std::optional<std::string> read_unfollowed(const std::filesystem::path& file) {
    try {
        return platform::apply::read_unfollowed(file);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels ||
            error.code() == std::errc::invalid_argument)
            return std::nullopt;
        throw;
    }
}

// --- values of the address updates, checked where they enter

std::string interface_name(const json& interface) {
    const auto text = platform::json_text::text_view(interface);
    if (!text || !addr::is_interface_name(*text))
        throw Services::RefusedValue("the interface " + platform::json_text::compact(interface) +
                                     " is no interface name");
    return std::string(*text);
}

// An IPv4 address in canonical form; null for an absent or empty value when
// `optional`.
json ipv4(const json& value, const char* what, bool optional) {
    if (optional && !platform::json_text::truthy(value)) return nullptr;
    const auto text = platform::json_text::text_view(value);
    const auto canonical = text ? addr::canonical_address(*text, 4) : std::nullopt;
    if (!canonical)
        throw Services::RefusedValue(std::string("the ") + what + " " + platform::json_text::compact(value) +
                                     " is no IPv4 address");
    return *canonical;
}

// The number of leading ones of a dotted netmask whose ones are contiguous.
int prefix_of_netmask(const json& netmask) {
    const auto text = platform::json_text::text_view(netmask);
    const auto mask = text ? addr::address_of(*text, 4) : std::nullopt;
    if (!mask || !addr::is_contiguous_netmask(static_cast<uint32_t>(mask->value)))
        throw Services::RefusedValue("the netmask " + platform::json_text::compact(netmask) +
                                     " is no contiguous IPv4 netmask");
    int prefix = 0;
    for (uint32_t bits = static_cast<uint32_t>(mask->value); bits & 0x80000000u; bits <<= 1) ++prefix;
    return prefix;
}

// A network in CIDR form (canonical), or null for an absent or empty value.
json cidr_network(const json& value) {
    if (!platform::json_text::truthy(value)) return nullptr;
    const auto text = platform::json_text::text_view(value);
    const auto canonical = text ? addr::canonical_network(*text, true, 4) : std::nullopt;
    if (!canonical)
        throw Services::RefusedValue("the network " + platform::json_text::compact(value) +
                                     " is no IPv4 network");
    return *canonical;
}

std::string dotted_netmask(int prefix) {
    const uint32_t bits = prefix == 0 ? 0u : 0xffffffffu << (32 - prefix);
    return addr::to_string(addr::Address{4, bits});
}

// The interface id of an uplink of `type` by its name: the key of its `wan`
// record, else the `id` of its row. Nothing when neither knows the name.
std::optional<json> uplink_id(const library::helper::helper::Helper& helper, const std::string& name,
                              const char* type) {
    if (const auto key = helper.get_wan_id_by_name(name); key && !key->empty()) return json(*key);
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute("SELECT `id` FROM `network_interfaces` WHERE `type` = %s AND `name` = %s",
                           json::array({type, name}));
    const json rows = block.cursor().json();
    if (rows.is_array() && !rows.empty() && rows[0].is_object() &&
        platform::json_text::truthy(member(rows[0], "id")))
        return rows[0]["id"];
    return std::nullopt;
}

// The id as the whole number that names the interface's file and endpoint.
long long checked_id(const json& id) {
    const auto number = library::network::network::interface_config_id(id);
    if (!number)
        throw Services::RefusedValue("the interface id " + platform::json_text::compact(id) +
                                     " is no whole number");
    return *number;
}

void execute(const std::string& sql, const json& params) {
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
}

// What one kind of address update says and does apart from the other.
struct UpdateKind {
    const char* word;     // "wan" or "ppp", in the log lines
    const char* definer;  // "WAN UPDATE" or "PPP UPDATE"
    bool configure;       // hand the cloud's configuration to the network facade
};

// The cloud's part of an update: a token, then up to five PUTs of `body`, 5 s
// apart, until one is answered 200; then (uplinks) the cloud's configuration
// to the facade and the firewall rebuild queued.
bool send_update(Services& services, const UpdateKind& kind, long long id, const json& body) {
    const std::string definer = kind.definer;
    platform::http::Request request;
    try {
        services.cloud.get_node_authtok();
        if (services.cloud.node_token.empty()) services.cloud.authenticate_node();
        request.method = "PUT";
        request.headers = {{"content-type", "application/json"},
                           {"User-Agent", library::helper::api::Cloud::user_agent},
                           {"OS", library::helper::helper::Helper::get_version()},
                           {"Authorization", "Bearer " + services.cloud.node_token}};
        request.body = platform::json_text::compact(library::helper::api::Cloud::fixpayloadtype(body));
        request.connect_timeout =
            std::chrono::milliseconds(static_cast<long long>(services.update_connect_timeout * 1000));
        request.timeout = std::chrono::milliseconds(static_cast<long long>(services.update_timeout * 1000));
        request.ca_file = services.cloud.options.ca_file;
    } catch (const std::exception& error) {
        services.worker_log.exception(error, definer);
        return false;
    }

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        platform::http::Response response;
        try {
            const json& urls = services.service_urls();
            const json& base = urls.at("config");
            if (!base.is_string()) throw std::invalid_argument("the config service URL is no text");
            request.url = base.get<std::string>() + "/interfaces/private/" + std::to_string(id);
            response = platform::http::send(request);
        } catch (const std::exception& error) {
            services.worker_log.exception(error, definer);
            services.wait_seconds(kAttemptWait);
            continue;
        }
        if (response.status != 200) {
            services.worker_log.info(
                std::string("Failed to send ") + kind.word + " update. Retrying in 5 seconds", definer);
            services.worker_log.error(std::string("Failed to send ") + kind.word +
                                          " update. Response code: " + std::to_string(response.status),
                                      definer);
            services.wait_seconds(kAttemptWait);
            continue;
        }
        // Accepted: no further PUT goes out, whatever the local steps do.
        bool done = true;
        if (kind.configure) {
            try {
                if (!platform::json_text::nesting_within(response.body, 64))
                    throw std::invalid_argument("the answer nests too deep");
                const json answer = json::parse(response.body);
                auto network = services.new_network();
                network->set_private_interface_configuration(id, answer.at("results"));
            } catch (const std::exception& error) {
                services.worker_log.exception(error, definer);
                done = false;
            }
        }
        try {
            queue_rebuild();
        } catch (const std::exception& error) {
            services.worker_log.exception(error, definer);
            done = false;
        }
        return done;
    }
    return false;
}

bool change_virtual_ips(Services& services, const json& local_interfaces, bool add) {
    const char* definer = add ? kPromotion : kDemotion;
    bool all_done = true;
    for (const json& entry : local_interfaces) {
        const json name = member(entry, "name");
        const json gateway = member(entry, "gateway");
        const json network = member(entry, "network");
        if (!platform::json_text::truthy(gateway) || !platform::json_text::truthy(network) ||
            !gateway.is_string() || !network.is_string()) {
            services.worker_log.error("No gateway or network for " + text_form(name) + ", skipped", definer);
            all_done = false;
            continue;
        }
        const std::string& network_text = network.get_ref<const std::string&>();
        const std::string virtual_ip =
            gateway.get<std::string>() + "/" + network_text.substr(network_text.rfind('/') + 1);
        const auto name_text = platform::json_text::text_view(name);
        const bool valid = addr::prefixed_address(virtual_ip, 4, true).has_value() && name_text &&
                           addr::is_interface_name(*name_text);
        if (!valid) {
            services.worker_log.error("Invalid virtual address " +
                                          platform::json_text::compact(json(virtual_ip)) + " on " +
                                          platform::json_text::compact(name) + ", skipped",
                                      definer);
            all_done = false;
            continue;
        }
        const auto run = platform::process::run_args(
            {"/sbin/ip", "addr", add ? "add" : "del", virtual_ip, "dev", std::string(*name_text)}, 10);
        if (run.timed_out || run.status != 0) {
            services.worker_log.error(std::string(add ? "Failed to set " : "Failed to remove ") + virtual_ip +
                                          " on " + std::string(*name_text),
                                      definer);
            all_done = false;
        }
    }
    return all_done;
}

}  // namespace

// ---------------------------------------------------------------- settings

std::vector<std::string> Services::default_probe_targets() {
    return words(env_or("VESK_WAN_PROBE_TARGETS", "8.8.8.8 1.1.1.1"));
}

std::string Services::default_measuring_destination() {
    return env_or("VESK_WAN_MEASURE_DESTINATION", "1.1.1.1");
}

void Services::default_wait(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ------------------------------------------------------------ reachability

void Services::check_wans_status() {
    try {
        worker_log.info("check_wan_status", kCheckDefiner);
        const json names = helper.get_wan_names();
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(probe_budget));
        // Each stored status is read before the first probe of the pass.
        std::vector<json> uplinks;
        std::vector<bool> stored;
        for (const json& name : names) {
            stored.push_back(helper.get_wan_status(name));
            uplinks.push_back(name);
        }
        // A series the last pass left undecided goes on where it ended.
        const std::vector<std::string> carried = carried_results(uplinks);
        std::vector<std::string> results = carried;
        // The uplinks are probed side by side, so one down uplink's series
        // does not push the others' past the period of the check.
        std::vector<std::optional<bool>> verdicts(uplinks.size());
        std::atomic<std::size_t> next{0};
        // An error in a prober ends that prober only; the first one is
        // raised once every prober has ended, and so logged with the pass.
        std::mutex failure_guard;
        std::exception_ptr failure;
        const auto probe_next = [&]() noexcept {
            try {
                for (std::size_t i; (i = next++) < uplinks.size();)
                    verdicts[i] = probe_series(text_form(uplinks[i]), deadline, results[i]);
            } catch (...) {
                const std::lock_guard hold(failure_guard);
                if (!failure) failure = std::current_exception();
            }
        };
        std::vector<std::thread> probers;
        const std::size_t parallel = std::min<std::size_t>(uplinks.size(), kParallelSeries);
        try {
            probers.reserve(parallel);
            for (std::size_t n = 1; n < parallel; ++n) probers.emplace_back(probe_next);
        } catch (const std::exception& error) {
            // Fewer probers than asked for: those started and this thread
            // take every uplink all the same.
            worker_log.exception(error, kCheckDefiner);
        }
        probe_next();
        for (auto& prober : probers) prober.join();
        if (failure) std::rethrow_exception(failure);

        for (std::size_t i = 0; i < uplinks.size(); ++i)
            if (verdicts[i]) results[i].clear();
        keep_results(uplinks, carried, results);
        for (std::size_t i = 0; i < uplinks.size(); ++i) {
            if (!verdicts[i]) {
                worker_log.warn(text_form(uplinks[i]) + " got no verdict within the pass", kStatusDefiner);
                continue;
            }
            act_on_verdict(uplinks[i], stored[i], *verdicts[i]);
        }
    } catch (const std::exception& error) {
        worker_log.exception(error, kCheckDefiner);
    }
}

bool Services::probe(const std::string& interface, double timeout) const {
    return probe_until(interface, timeout).value_or(false);
}

std::optional<bool> Services::probe_until(const std::string& interface, double timeout) const {
    std::vector<std::string> argv = {"fping", "-4", "-c", "1", "-t", "200", "-I", interface};
    argv.insert(argv.end(), probe_targets.begin(), probe_targets.end());
    try {
        const auto run = platform::process::run_args(argv, timeout);
        if (run.timed_out) return std::nullopt;
        return a_target_answered(run.out + "\n" + run.err, probe_targets);
    } catch (const platform::process::SpawnError&) {
        return false;  // no fping: no answer
    }
}

std::optional<bool> Services::probe_series(const std::string& name,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::string& results) const {
    const std::string probed(platform::json_text::trimmed(name));
    // A name no interface can have is never handed to fping: every probe fails.
    const bool usable = addr::is_interface_name(probed);
    const auto failed = [&] { return std::count(results.begin(), results.end(), '0'); };
    const auto answered = [&] { return std::count(results.begin(), results.end(), '1'); };
    // Up when fewer than two of three probes fail: the series ends as soon
    // as two have failed or two have answered.
    while (failed() < kFailedForDown && answered() < kProbes - kFailedForDown + 1) {
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) return std::nullopt;
        if (!usable) {
            results += '0';
            continue;
        }
        const bool cut_by_deadline = left.count() < kProbeTimeout;
        const auto answer = probe_until(probed, std::min(kProbeTimeout, left.count()));
        // A probe the pass's deadline ended says nothing of the uplink; one
        // that outlived its own time-out got no answer.
        if (!answer && cut_by_deadline) return std::nullopt;
        results += answer.value_or(false) ? '1' : '0';
    }
    return failed() < kFailedForDown;
}

void Services::check_wan_status(const json& wan) {
    const bool stored_up = helper.get_wan_status(wan);
    std::string results;
    const auto up = probe_series(text_form(wan), std::chrono::steady_clock::time_point::max(), results);
    act_on_verdict(wan, stored_up, up.value_or(false));
}

void Services::act_on_verdict(const json& wan, bool stored_up, bool up) {
    if (up == stored_up) return;
    const std::string name = text_form(wan);
    worker_log.info(name + (up ? " CONNECTION ESTABLISED" : " CONNECTION LOST"), kStatusDefiner);
    helper.set_wan_status(wan, up);
    refresh_after_change(refresh_timeout);
}

// -------------------------------------------------------------- statistics

json Services::collect_wan_network_data() {
    worker_log.info("Collecting wan network data statistics", kCollectDefiner);
    json rows;
    {
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT `id`, `name`, `network`, `ip` FROM `network_interfaces` WHERE `type` = 'wan' OR `type` = "
            "'pppoe'");
        rows = block.cursor().json();
    }
    json records = json::array();
    for (const json& row : rows) {
        const json id = member(row, "id");
        try {
            const json name = member(row, "name");
            if (!name.is_string()) throw std::invalid_argument("the uplink has no name");
            const std::string interface = name.get<std::string>();
            json ip = member(row, "ip");
            if (!platform::json_text::truthy(ip)) {
                ip = system_ipv4(helper.get_interface_ip_from_system(interface));
            }
            const auto measurement = helper.get_network_statistics(interface, measuring_destination);
            if (!measurement) throw std::runtime_error("no measurement through " + interface);
            const std::string time = local_time_now();
            const auto public_ip = helper.get_wan_public_ip(interface);
            json record = json::object();
            record["time"] = time;
            record["private_interface_id"] = id;
            record["public_ip"] = public_ip && !public_ip->empty() ? json(*public_ip) : ip;
            record["latency"] = figure(*measurement, "latency");
            record["loss"] = figure(*measurement, "loss");
            record["jitter"] = figure(*measurement, "jitter");
            records.push_back(std::move(record));
        } catch (const std::exception& error) {
            worker_log.error(
                "Error collecting " + (id.is_null() ? std::string() : text_form(id)) + " wan information",
                kCollectErrorDefiner);
            worker_log.exception(error, kCollectErrorDefiner);
        }
    }
    // One step: a sending task never reads half a file, and a link planted
    // at the path is replaced, not written through.
    platform::apply::replace_unfollowed(wan_statistics_file, platform::json_text::indented(records, 4, true),
                                        0644);
    return records;
}

void Services::send_wan_statistics() {
    worker_log.info("Collect wan statistics and send to cloud", kSendDefiner);
    json records;
    if (const auto text = read_unfollowed(wan_statistics_file)) {
        if (!platform::json_text::nesting_within(*text, 16))
            throw std::invalid_argument(wan_statistics_file.string() + " nests too deep");
        records = json::parse(*text);
    } else {
        records = collect_wan_network_data();
    }
    if (records.size() > 0)
        cloud.request({.service = "log", .endpoint = "/connection", .payload = records, .post = true});
}

double Services::get_jitter(const std::vector<double>& response_times) {
    if (response_times.size() < 2) return 0;
    double total = 0;
    for (std::size_t i = 0; i + 1 < response_times.size(); ++i)
        total += response_times[i + 1] - response_times[i];
    return std::fabs(total / static_cast<double>(response_times.size() - 1));
}

// ------------------------------------------------- virtual gateway addresses

json Services::_get_interface_gateways() const {
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT `name`, `gateway`, `network` FROM `network_interfaces` WHERE `type` = 'bridge' OR `type` = "
        "'vlan'");
    json entries = json::array();
    for (const json& row : block.cursor().json())
        entries.push_back({{"name", member(row, "name")},
                           {"gateway", member(row, "gateway")},
                           {"network", member(row, "network")}});
    return entries;
}

bool Services::_assign_virtual_ips(const json& local_interfaces) {
    return change_virtual_ips(*this, local_interfaces, true);
}

bool Services::_unassign_virtual_ips(const json& local_interfaces) {
    return change_virtual_ips(*this, local_interfaces, false);
}

// ------------------------------------------------------- address updates

bool Services::update_wan(json& kwargs) {
    try {
        platform::proctitle::set_title(platform::logging::process_name());
        const json data = platform::payload::data_map(kwargs);
        const json interface = member(data, "interface");
        const json ip = member(data, "ip");
        const json netmask = member(data, "netmask");
        const json gateway = member(data, "gateway");
        const bool done = update_wan_information(interface, ip, netmask, gateway);
        worker_log.info(text_form(interface) + ", " + text_form(ip) + ", " + text_form(netmask) + ", " +
                            text_form(gateway),
                        "services.update_wan");
        return done;
    } catch (const std::exception& error) {
        worker_log.error(std::string("Error occured while updating wan. Err: ") + error.what(),
                         "services.update_wan");
        return false;
    }
}

bool Services::update_ppp(json& kwargs) {
    try {
        platform::proctitle::set_title(platform::logging::process_name());
        const json data = platform::payload::data_map(kwargs);
        const json interface = member(data, "interface");
        const json ip = member(data, "ppp_local");
        json gateway = member(data, "ppp_remote");
        const json network = member(data, "network");
        if (!gateway.is_string())
            throw RefusedValue("no ppp_remote address: " + platform::json_text::compact(gateway));
        const std::string remote = gateway.get<std::string>();
        if (remote.find('/') != std::string::npos) gateway = remote.substr(0, remote.find('/'));
        const bool done = update_pppoe_information(interface, ip, gateway, network);
        worker_log.info(text_form(interface) + ", " + text_form(ip) + ", " + text_form(gateway) + ", " +
                            text_form(network),
                        "services.update_ppp");
        return done;
    } catch (const std::exception& error) {
        worker_log.error(std::string("Error occured while updating ppp. Err: ") + error.what(),
                         "services.update_ppp");
        return false;
    }
}

bool Services::update_wan_information(const json& interface, const json& ip, const json& netmask,
                                      const json& gateway) {
    // Every value is checked before anything is looked up or written.
    const std::string name = interface_name(interface);
    const json address = ipv4(ip, "address", false);
    const int prefix = prefix_of_netmask(netmask);
    const json mask = dotted_netmask(prefix);
    const json gateway_address = ipv4(gateway, "gateway", true);
    const std::string network = addr::to_string(
        addr::parse_network(address.get<std::string>() + "/" + std::to_string(prefix), false));

    long long id = 0;
    try {
        const auto found = uplink_id(helper, name, "wan");
        if (!found) {
            worker_log.warn("No id found for wan " + name + ". Aborting information update.",
                            "Update WAN Information");
            return false;
        }
        id = checked_id(*found);
        execute(
            "UPDATE `network_interfaces` SET `ip` = %s, `gateway` = %s, `network` = %s, `netmask` = %s "
            "WHERE `name` = %s AND `type` = 'wan'",
            json::array({address, gateway_address, network, mask, name}));
    } catch (const RefusedValue&) {
        throw;
    } catch (const std::exception& error) {
        worker_log.exception(error, "WAN UPDATE");
        return false;
    }
    const json body = {{"id", id},           {"name", name},    {"ip", address},
                       {"network", network}, {"netmask", mask}, {"gateway", gateway_address}};
    return send_update(*this, {"wan", "WAN UPDATE", true}, id, body);
}

bool Services::update_pppoe_information(const json& interface, const json& ip, const json& gateway,
                                        const json& network) {
    const std::string name = interface_name(interface);
    const json address = ipv4(ip, "address", true);
    const json gateway_address = ipv4(gateway, "gateway", false);
    const json cidr = cidr_network(network);
    const json mask = cidr.is_null()
                          ? json(nullptr)
                          : json(dotted_netmask(addr::parse_network(cidr.get<std::string>(), true).prefix));

    long long id = 0;
    try {
        const auto found = uplink_id(helper, name, "pppoe");
        if (!found) {
            worker_log.warn("No id found for PPPOE " + name + ". Aborting information update.",
                            "Update PPPOE Information");
            return false;
        }
        id = checked_id(*found);
        if (cidr.is_null())
            execute(
                "UPDATE `network_interfaces` SET `ip` = %s, `gateway` = %s WHERE `name` = %s AND `type` = "
                "'pppoe'",
                json::array({address, gateway_address, name}));
        else
            execute(
                "UPDATE `network_interfaces` SET `ip` = %s, `gateway` = %s, `network` = %s, `netmask` = %s "
                "WHERE `name` = %s AND `type` = 'pppoe'",
                json::array({address, gateway_address, cidr, mask, name}));

        const auto config = library::network::network::update_interface_config(
            id, json{{"ip", address}, {"network", cidr}, {"netmask", mask}, {"gateway", gateway_address}});
        if (config) {
            if (!config->empty())
                worker_log.info(text_form(*config) + " set to " +
                                    library::network::network::interface_config_path(id).string() + " file.",
                                kPppoeFileDefiner);
        } else {
            worker_log.info("Setting interface config by interface id: " + std::to_string(id),
                            kPppoeFileDefiner);
            set_iface_config(id);
        }
    } catch (const RefusedValue&) {
        throw;
    } catch (const std::exception& error) {
        worker_log.exception(error, "PPP UPDATE");
        return false;
    }
    const json body = {{"id", id},           {"name", name},       {"ip", address},
                       {"network", nullptr}, {"netmask", nullptr}, {"gateway", gateway_address}};
    return send_update(*this, {"ppp", "PPP UPDATE", false}, id, body);
}

}  // namespace service::services
