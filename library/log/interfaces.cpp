/*
 * Turns running interface counters into usage records per period and posts them. run repeats
 * run_cycles, where a cycle fetches the cloud's interface ids, reads the counters, sends the
 * records and sleeps. The steps meet in members: get_cloud_interface_list fills interface_ids,
 * get_interfaces_info keeps raw counters in interfaces and the period's figures in log_interfaces,
 * and create_cloud_interface_log joins interface_ids with log_interfaces by name. The counters
 * must have been read once before records can be built. An exception that leaves a cycle is logged
 * by run, which then starts over.
 */
#include "library/log/interfaces.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"

namespace library::log::interfaces {
namespace {

using helper::settings::Paths;

constexpr const char* kReaderDefiner = "Interface info logger";
constexpr const char* kDefiner = "Interface Log";
// In seconds; used when the settings file is missing, empty or malformed, or holds a value of 1 or
// less.
constexpr long long kDefaultInterval = 300;

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The whole word must be a number: "12x" stops at the x and throws, as does a value too large for
// long long.
long long decimal(const std::string& word) {
    long long value = 0;
    const char* end = word.data() + word.size();
    const auto [rest, code] = std::from_chars(word.data(), end, value);
    if (code != std::errc() || rest != end)
        throw std::runtime_error("invalid counter value in /proc/net/dev: '" + word + "'");
    return value;
}

// Falls back to 0 for a row that is not an object, which lets InterfaceInfo be built from its
// default null params.
long long counter(const json& row, const char* key) {
    if (!row.is_object()) return 0;
    const auto found = row.find(key);
    return found == row.end() || !found->is_number_integer() ? 0 : found->get<long long>();
}

// The text is local time without a zone offset.
std::string local_iso_time(long long when) {
    const std::tm local = platform::localtime::local_time(static_cast<std::time_t>(when));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Null and booleans are refused here, before the shared conversion sees them, so that the error
// can name the value through `what`.
long long to_integer(const json& value, const std::string& what) {
    if (value.is_null()) throw std::invalid_argument(what + " is missing");
    if (value.is_boolean()) throw std::invalid_argument(what + " is not a whole number");
    return platform::json_text::to_integer(value);
}

// Packets and errors go out as null because a reading carries byte counts only.
json totals(long long bytes) {
    return json{{"packets", {{"total", nullptr}}}, {"bytes", {{"total", bytes}}}, {"error", {{"total", nullptr}}}};
}

}  // namespace

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- one reading

InterfaceInfo::InterfaceInfo(const json& params, std::optional<long long> when) {
    if (params.is_object()) {
        const auto name = params.find("ifname");
        if (name != params.end() && name->is_string()) ifname = name->get<std::string>();
    }
    download = counter(params, "recv_bytes");
    upload = counter(params, "trans_bytes");
    // Fixed here on purpose: calculate_load later overwrites upload and download but leaves bytes
    // alone, and get_interfaces_info relies on that.
    bytes = upload + download;
    epoch = when ? *when : now_seconds();
}

void InterfaceInfo::calculate_througput(long long _bytes, long long previous_epoch) {
    const long long difference = bytes - _bytes;
    const long long seconds = epoch - previous_epoch;
    // 250 bytes in 10 seconds give 250 * 8 / 10 = 200 bits per second. A clock set back makes
    // seconds negative, which also yields 0.
    throughput_bps = seconds > 0 ? static_cast<double>(difference) * 8.0 / static_cast<double>(seconds) : 0.0;
}

// Each direction is judged alone, so a reset of one does not disturb the other. With a previous
// download of 500, a new 700 becomes 200, while a new 40 stays 40. Call it once per reading, as it
// replaces the running counters it works from.
void InterfaceInfo::calculate_load(long long previous_upload, long long previous_download) {
    download = download >= previous_download ? download - previous_download : download;
    upload = upload >= previous_upload ? upload - previous_upload : upload;
}

// --- readings in insertion order

bool Readings::contains(const std::string& name) const {
    return readings_.count(name) != 0;
}

// Throws std::out_of_range for a name that is not held, so callers check contains or take the name
// from names().
InterfaceInfo& Readings::at(const std::string& name) {
    return readings_.at(name);
}

const InterfaceInfo& Readings::at(const std::string& name) const {
    return readings_.at(name);
}

// order_ and readings_ hold the same names, each once. Replacing a reading therefore leaves order_
// untouched and the interface keeps its place.
void Readings::set(const std::string& name, InterfaceInfo reading) {
    if (!contains(name)) order_.push_back(name);
    readings_.insert_or_assign(name, std::move(reading));
}

void Readings::erase(const std::string& name) {
    if (readings_.erase(name) == 0) return;
    std::erase(order_, name);
}

// Returned as a copy, so a caller may erase entries while looping over the names.
std::vector<std::string> Readings::names() const {
    return order_;
}

// --- /proc/net/dev

std::vector<std::pair<std::string, json>> parse_net_dev(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::vector<std::pair<std::string, json>> rows;
    // An empty text is no error and gives no rows, unlike a text of one line, which lacks the
    // column header.
    if (lines.empty()) return rows;
    if (lines.size() < 2) throw std::runtime_error("/proc/net/dev has no column header");

    std::vector<std::string> parts;
    // Splits the second line at each bar: a header such as "face |bytes packets|bytes packets"
    // gives the three parts label, received and sent.
    for (std::size_t start = 0;;) {
        const auto bar = lines[1].find('|', start);
        parts.push_back(lines[1].substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (parts.size() != 3)
        throw std::runtime_error("unexpected column header in /proc/net/dev: '" + lines[1] + "'");
    std::vector<std::string> columns;
    // Both halves of the header use the same words, so the prefix keeps them apart: "bytes"
    // becomes recv_bytes in one and trans_bytes in the other. The InterfaceInfo constructor looks
    // up these two keys.
    for (const auto& word : words(parts[1])) columns.push_back("recv_" + word);
    for (const auto& word : words(parts[2])) columns.push_back("trans_" + word);

    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (line.find(':', colon + 1) != std::string::npos)
            throw std::runtime_error("unexpected line in /proc/net/dev: '" + line + "'");
        const std::string name = trim(line.substr(0, colon));
        const auto values = words(line.substr(colon + 1));
        json row = json::object();
        // Values are matched to columns by position, and whichever list is longer has its surplus
        // ignored. A column without a value stays out of the row and later reads as 0.
        for (std::size_t c = 0; c < columns.size() && c < values.size(); ++c) row[columns[c]] = decimal(values[c]);
        row["ifname"] = name;
        auto same = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; });
        if (same != rows.end())
            same->second = std::move(row);
        else
            rows.emplace_back(name, std::move(row));
    }
    return rows;
}

// --- the logger

InterfaceInfoLogger::InterfaceInfoLogger() : InterfaceInfoLogger(Hooks{}) {}

InterfaceInfoLogger::InterfaceInfoLogger(Hooks hooks)
    : log(std::string(Paths::Logs::Tags::interface_log)), hooks_(std::move(hooks)) {
    // Must be set before get_sleep_interval runs below, since that opens interval_file.
    interval_file = hooks_.interval_file.empty() ? std::string(Paths::Configurations::log_files)
                                                 : hooks_.interval_file;
    sleep_time = get_sleep_interval();
    // An id the node's credentials do not hold stays nothing: every cycle
    // with a record to build then fails, is logged and tried again.
    try {
        sdn_id = helper::helper::Helper().get_sdn_id();
    } catch (const std::exception&) {
        sdn_id = std::nullopt;
    }
    try {
        node_id = helper::helper::Helper().get_node_id();
    } catch (const std::exception&) {
        node_id = std::nullopt;
    }
}

long long InterfaceInfoLogger::now() const {
    return hooks_.now ? hooks_.now() : now_seconds();
}

void InterfaceInfoLogger::pause(double seconds) const {
    if (hooks_.sleep)
        hooks_.sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

json InterfaceInfoLogger::request(const helper::api::Call& call) {
    return hooks_.request ? hooks_.request(call) : cloud.request(call);
}

// Failures are logged and not passed on, so a cycle can go on with the ids learned earlier. New
// ids are merged into interface_ids, and an empty answer changes nothing.
void InterfaceInfoLogger::get_cloud_interface_list() {
    try {
        const json result = request({.service = "config", .endpoint = "/interfaces/private"});
        if (!platform::json_text::truthy(result)) return;
        log.debug("Response for fetch interfaces: " + helper::logger::text_form(result), kDefiner);
        if (!result.is_array()) throw std::runtime_error("the interface list is not a list");
        for (const auto& item : result) {
            if (!item.is_object()) throw std::runtime_error("an interface item is not a map");
            const json name = item.value("name", json(nullptr));
            const json id = item.value("id", json(nullptr));
            // An item without a usable name or id is skipped, whereas a name of another type than
            // text throws and ends the pass; ids stored before it stay.
            if (!platform::json_text::truthy(name) || !platform::json_text::truthy(id)) continue;
            if (!name.is_string()) throw std::runtime_error("an interface name is not a text");
            interface_ids[name.get<std::string>()] = id;
        }
    } catch (const std::exception& error) {
        log.error(std::string("Failed getting interfaces list from cloud: ") + error.what(), kDefiner);
    }
}

void InterfaceInfoLogger::get_interfaces_info() {
    if (!std::filesystem::exists(hooks_.counters_file)) {
        log.error(hooks_.counters_file + " path does not exists.", kReaderDefiner);
        return;
    }
    std::ifstream file(hooks_.counters_file);
    if (!file) throw std::runtime_error("cannot open " + hooks_.counters_file);
    std::ostringstream text;
    text << file.rdbuf();
    // Parsing comes before the first change to the members, so a throw leaves the previous
    // readings whole.
    const auto rows = parse_net_dev(text.str());
    // Taken once, so that the interfaces of one read share the same epoch.
    const long long when = now();

    if (rows.empty()) log.warning("Interface info not found in " + hooks_.counters_file + ".", kReaderDefiner);

    if (interfaces) {
        std::set<std::string> names;
        for (const auto& [name, row] : rows) names.insert(name);
        for (const auto& name : interfaces->names()) {
            if (names.count(name)) continue;
            // Gone: when it comes back it is a new interface.
            interfaces->erase(name);
            // Both maps are kept to the same set of names, so they are erased from together.
            log_interfaces->erase(name);
        }
        for (const auto& [name, row] : rows) {
            if (!interfaces->contains(name)) {
                // New since the previous read: nothing is known of its period yet.
                interfaces->set(name, InterfaceInfo(row, when));
                InterfaceInfo report(row, when);
                // The counters may have been running long before this read, and sending them as
                // they are would report that whole total as one period. Throughput stays at its
                // default of 0.
                report.download = report.upload = 0;
                log_interfaces->set(name, report);
                continue;
            }
            // A copy, not a reference: the set below overwrites the stored entry, and the
            // differences would then come out against the new values.
            const InterfaceInfo previous = interfaces->at(name);
            const InterfaceInfo fresh(row, when);
            InterfaceInfo report = fresh;
            interfaces->set(name, fresh);
            // Must precede the throughput call, which needs the period values. Take upload 100 and
            // download 500 before, 150 and 700 now: the load is 50 and 200, bytes is 850, and 850
            // - 200 - 50 = 600 is passed as the earlier total, so the difference is 250.
            report.calculate_load(previous.upload, previous.download);
            // The period's bytes are the period values, which also hold when
            // a counter was reset.
            report.calculate_througput(report.bytes - report.download - report.upload, previous.epoch);
            log_interfaces->set(name, report);
        }
        return;
    }
    // The first read has nothing to compare with. It stores the raw counters as the baseline and
    // reports zero bytes for each interface.
    Readings stored;
    Readings reported;
    for (const auto& [name, row] : rows) {
        stored.set(name, InterfaceInfo(row, when));
        InterfaceInfo report(row, when);
        report.download = report.upload = 0;
        reported.set(name, report);
    }
    interfaces = std::move(stored);
    log_interfaces = std::move(reported);
}

json InterfaceInfoLogger::create_cloud_interface_log() {
    json records = json::array();
    // Reached when no read has succeeded yet, for example while the counters file does not exist;
    // run logs it and tries again.
    if (!log_interfaces) throw std::runtime_error("no interface readings yet");
    const auto ids = interface_ids;
    for (const auto& name : log_interfaces->names()) {
        const auto id = ids.find(name);
        // Interfaces the cloud has given no id for are left out, so the result can be empty even
        // when there are readings.
        if (id == ids.end()) continue;
        const InterfaceInfo& reading = log_interfaces->at(name);
        json record;
        record["sdn_id"] = to_integer(sdn_id ? json(*sdn_id) : json(nullptr), "the SDN id");
        record["node_id"] = to_integer(node_id ? json(*node_id) : json(nullptr), "the node id");
        // The moment the record is built, not the epoch of the reading.
        record["time"] = local_iso_time(now());
        record["interface"] = json{{"id", to_integer(id->second, "the interface id of " + name)},
                                   {"name", name},
                                   {"status", 1}};
        record["throughput"] = reading.throughput_bps;
        record["download"] = totals(reading.download);
        record["upload"] = totals(reading.upload);
        records.push_back(std::move(record));
    }
    return records;
}

void InterfaceInfoLogger::send_to_cloud() {
    const json records = create_cloud_interface_log();
    // With no known interface there is nothing to post, and the node ids were not needed either.
    if (records.empty()) return;
    log.info(records, "Sending Interfaces Log");
    request({.service = "log", .endpoint = "/usage/interfaces", .payload = records, .post = true});
}

long long InterfaceInfoLogger::get_sleep_interval() {
    if (!std::filesystem::exists(interval_file)) {
        log.warning("Cloud Log interval Settings File not Found on System", kDefiner);
        return kDefaultInterval;
    }
    try {
        std::ifstream file(interval_file);
        if (!file) throw std::runtime_error("cannot open " + interval_file);
        std::ostringstream text;
        text << file.rdbuf();
        const json document = json::parse(text.str());
        if (!platform::json_text::truthy(document)) {
            log.error("Cloud Interval Settings File Contains empty list or is empty", kDefiner);
            return kDefaultInterval;
        }
        if (!document.is_object()) throw std::invalid_argument("the settings are not a map");
        // A missing key arrives as null, which to_integer rejects; the catch below logs it and
        // falls back to the default.
        const long long seconds = to_integer(document.value(interval_key, json(nullptr)), interval_key);
        // The limit keeps a zero or negative setting from turning the loop into one without
        // pauses: 1 gives 300, 2 stays 2.
        return seconds > 1 ? seconds : kDefaultInterval;
    } catch (const std::exception& error) {
        log.error(std::string("Failed loading settings from file: ") + error.what(), kDefiner);
        return kDefaultInterval;
    }
}

void InterfaceInfoLogger::run_cycles() {
    // The order matters: ids and readings must be current when the records are built. A throw
    // skips the pause and the remaining cycle, and run then waits one second instead.
    for (int cycle = 0; cycle < 2; ++cycle) {
        get_cloud_interface_list();
        get_interfaces_info();
        send_to_cloud();
        pause(static_cast<double>(sleep_time));
    }
    // Read after two completed cycles, so a changed setting takes effect from the next round.
    const long long seconds = get_sleep_interval();
    if (seconds != sleep_time) sleep_time = seconds;
}

void InterfaceInfoLogger::run() {
    for (;;) {
        try {
            run_cycles();
        } catch (const std::exception& error) {
            log.error(std::string("Error Occured: ") + error.what(), kDefiner);
            // Keeps a lasting failure from spinning. The readings survive in the members, and
            // since throughput divides by the real time between epochs, a shortened cycle still
            // gives a correct rate.
            pause(1);
        }
    }
}

}  // namespace library::log::interfaces
