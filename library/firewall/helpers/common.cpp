/*
 * Turns JSON from the cloud and the database into checked values, finds and signals running
 * programs, and carries a rule set from its template to a script that has been run. The checks
 * raise ValueError for a wrong shape, so a bad record stops the step that reads it. request_rules
 * only stores the rule document on disk; rendering reads `rules`, which has to be filled before
 * generate_configuration. That step saves the script in force and writes the new one, apply_config
 * runs it, and a failed run goes back through restore. The path members a step uses must be set
 * first, since path_of raises for an unset one.
 */
#include "library/firewall/helpers/common.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "library/database/sqllink.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::helpers::common {

using library::helper::settings::Paths;
using platform::process::shell_quote;

namespace shared {

// The fallback stands in only for an absent key: a member that is present with null comes back as
// null. The result is a copy, so it may outlive the map.
json get(const json& map, const std::string& key, const json& fallback, const char* what) {
    if (!map.is_object()) throw ValueError(std::string(what) + " is not a map");
    const auto it = map.find(key);
    return it == map.end() ? fallback : *it;
}

// The result points into `map`, so the map must outlive it; a temporary must not be passed here.
const json& required(const json& map, const std::string& key, const char* what) {
    if (!map.is_object()) throw ValueError(std::string(what) + " is not a map");
    const auto it = map.find(key);
    if (it == map.end()) throw ValueError(std::string(what) + " has no " + key);
    return *it;
}

const json& list_of(const json& value, const char* what) {
    if (!value.is_array()) throw ValueError(std::string(what) + " is not a list");
    return value;
}

// A temporary list is handed on by value. The row loops below walk such a result directly, and a
// reference would dangle once the loop's range expression had been evaluated.
json list_of(json&& value, const char* what) {
    if (!value.is_array()) throw ValueError(std::string(what) + " is not a list");
    return std::move(value);
}

// Text is taken as JSON source and parsed, so the text "[1]" becomes a list, while a value that is
// already decoded passes through. Text that is no JSON leaves as the parser's own exception, not
// as ValueError.
json decoded(const json& value) {
    if (!value.is_string()) return value;
    return json::parse(value.get_ref<const std::string&>());
}

// Scalars take their JSON spelling, so null gives "null" and 7 gives "7", the same key as the text
// "7". Maps and lists have no key form and raise.
std::string key_text(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::number_float: return platform::json_text::format_double(value.get<double>());
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return value.dump();
        default: throw ValueError("a map or list cannot be a key: " + platform::json_text::compact(value));
    }
}

// Fractions are cut towards zero, 3.9 to 3 and -3.9 to -3, but only for JSON numbers: the text
// "3.9" goes through int_of_text and raises. Null, maps and lists raise too.
long long to_int(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return int_of_text(value).get<long long>();
        case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return value.get<long long>();
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // NaN and the infinities have no integer value, and casting them would be undefined
            // behaviour.
            if (!std::isfinite(number)) throw ValueError("cannot convert " + value.dump() + " to an integer");
            return static_cast<long long>(std::trunc(number));
        }
        default: throw ValueError("cannot convert " + platform::json_text::compact(value) + " to an integer");
    }
}

// A new key starts as null and a known key gives its existing slot. The reference holds only until
// the next new key, because appending can move the vector's elements.
json& KeyedList::operator[](const std::string& key) {
    // ordered_json's object is a vector of pairs: appending to it directly
    // keeps insertion order without its linear search for the key.
    auto& items =
        static_cast<std::vector<std::pair<const std::string, json>>&>(object_.get_ref<json::object_t&>());
    const auto [it, added] = index_.try_emplace(key, items.size());
    if (added) items.emplace_back(key, nullptr);
    return items[it->second].second;
}

json KeyedList::take() {
    // The positions belong to the object being handed out; left in place, they would point past
    // the end of the empty one that follows it.
    index_.clear();
    return std::exchange(object_, json::object());
}

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

const std::string& folder() {
    static const std::string path(Paths::Configurations::vesk_configs);
    return path;
}

}  // namespace

bool config_folder_present() {
    return platform::apply::root_folder_present(folder());
}

void ensure_config_folder() {
    // Readers of other users need 0755.
    platform::apply::ensure_root_folder(folder(), 0755);
}

// lstat looks at the path itself, so a symbolic link gives false even when it leads to a regular
// file. A missing path gives false as well.
bool is_own_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::pair<std::string, mode_t> read_with_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno("stat " + path);
    return {files::read_whole(path), static_cast<mode_t>(st.st_mode & 07777)};
}

std::string read_whole(const std::string& path) {
    return files::read_whole(path);
}

bool copy_regular_file(const std::string& from, const std::string& to) {
    return files::backup_copy(from, to, 0644);
}

// Accepts one line of pgrep output, so "4321\n" gives 4321. Any character other than a digit, a
// minus sign included, gives nothing.
std::optional<pid_t> process_id(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // INT_MAX has ten digits, so a longer text cannot be a process id, and ten digits always fit
    // the long long that from_chars fills.
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // For kill, 0 means the caller's whole process group and 1 is the init process, so neither may
    // come out of here as a target.
    if (value <= 1 || value > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::vector<std::string> running_copies(const std::string& program, double timeout) {
    platform::process::Result result;
    try {
        // With -f the pattern is matched against the whole command line. For a program "foo" it
        // finds "foo" and "/usr/sbin/foo -d", but not "vi foo" or "foobar", because the name must
        // end the first word.
        result = platform::process::run_args({"pgrep", "-f", "^([^ ]*/)?" + program + "( |$)"}, timeout);
    } catch (const platform::process::SpawnError&) {
        return {};
    }
    // pgrep also exits non-zero when nothing matches, so no copies, a failed search and a timeout
    // all give an empty list.
    if (result.timed_out || result.status != 0) return {};
    std::vector<std::string> lines;
    std::istringstream output(result.out);
    for (std::string line; std::getline(output, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<Signalled> signal_running_copies(const std::string& program, int signal, double timeout) {
    std::vector<Signalled> outcome;
    for (const std::string& line : running_copies(program, timeout)) {
        const auto pid = process_id(line);
        // The caller's own command line may match the pattern too, and it must not signal itself.
        if (pid && *pid == ::getpid()) continue;
        // The entry starts as the outcome for a line without a usable id, so such a line is still
        // reported, as not sent.
        Signalled entry{line, false, "not a process id"};
        if (pid) {
            entry.sent = ::kill(*pid, signal) == 0;
            entry.reason = entry.sent ? "" : std::generic_category().message(errno);
        }
        outcome.push_back(std::move(entry));
    }
    return outcome;
}

}  // namespace shared

// Surrounding blanks are dropped and one sign is allowed: " -12 " becomes -12. Empty text, a lone
// sign, "1 2" and "12abc" raise. Since other types come back unchanged, the result is an integer
// for certain only when the input was text.
json int_of_text(const json& value) {
    if (!value.is_string()) return value;
    const std::string& text = value.get_ref<const std::string&>();
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    const std::string digits = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    std::size_t at = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
    bool whole = at < digits.size();
    // stoll alone would read "12abc" as 12, so every character after the sign is tested first.
    // That leaves overflow as the one conversion error to catch below.
    for (std::size_t i = at; i < digits.size(); ++i) whole = whole && digits[i] >= '0' && digits[i] <= '9';
    if (!whole) throw ValueError("not a whole number: " + platform::json_text::compact(value));
    try {
        return std::stoll(digits);
    } catch (const std::out_of_range&) {
        throw ValueError("whole number out of range: " + platform::json_text::compact(value));
    }
}

namespace {

using namespace shared;

// Serves only as a label in the log entry for an unexpected cloud answer. Signed and unsigned
// integers share the default case.
const char* python_type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "NoneType";
        case json::value_t::object: return "dict";
        case json::value_t::array: return "list";
        case json::value_t::string: return "str";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_float: return "float";
        default: return "int";
    }
}

const std::string& path_of(const std::optional<std::string>& path, const char* attribute) {
    if (!path) throw std::invalid_argument(std::string(attribute) + " is not set");
    return *path;
}

// The permission bits to give a rewritten file: those it has, else `fallback`.
mode_t mode_or(const std::string& path, mode_t fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return fallback;
}

// Raises when the member is unset, but answers false for a missing file or a failed lookup, since
// the error code takes the place of an exception.
bool is_regular_file(const std::optional<std::string>& path, const char* attribute) {
    std::error_code error;
    return std::filesystem::is_regular_file(path_of(path, attribute), error);
}

}  // namespace

PolicyRules::PolicyRules()
    : log(std::string(Paths::Logs::Tags::worker)),
      active_device_rc("active_device"),
      assets_path(Paths::Assets::firewall),
      sleep([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {}

std::map<long long, json> PolicyRules::get_internal_networks() {
    library::database::sqllink::SQLClient sql;
    auto block = sql.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT `id`, `network` FROM `network_interfaces` WHERE `type` IN ('tunnel', 'vlan', 'bridge', "
        "'wan', "
        "'pppoe')");
    std::map<long long, json> networks;
    // An id that comes twice keeps its last network, and a row without an id fails the whole map.
    for (const json& row : list_of(block.cursor().json(), "the interface rows"))
        networks[to_int(required(row, "id", "an interface row"))] =
            get(row, "network", nullptr, "an interface row");
    return networks;
}

json PolicyRules::get_active_devices() {
    library::database::sqllink::SQLClient sql;
    auto block = sql.get_connection_and_cursor();
    block.cursor().execute("SELECT `ip`, `mac` FROM `device`");
    KeyedList devices;
    for (const json& row : list_of(block.cursor().json(), "the device rows")) {
        const json mac = get(row, "mac", nullptr, "a device row");
        if (!mac.is_string()) continue;
        // A repeated MAC gets the later address but keeps its first position in the result.
        devices[mac.get<std::string>()] = get(row, "ip", nullptr, "a device row");
    }
    return devices.take();
}

void PolicyRules::request_rules() {
    const json answer = cloud.request({.service = "config", .endpoint = endpoint ? *endpoint : "/qos"});
    if (!answer.is_array()) {
        log.error(json{{"response_type", python_type_name(answer)}, {"response", answer}},
                  "UNEXPECTED CLOUD RESPONSE(request_rules)");
        return;
    }
    const std::string& path = path_of(json_config_path, "json_config_path");
    platform::apply::replace_file(path, platform::json_text::compact(answer), mode_or(path, 0644));
}

void PolicyRules::write_configuration() {
    const std::string& path = path_of(config_path, "config_path");
    const auto file = platform::templates::find(assets_path, path_of(template_name, "template_name"));
    // Rendered in full before the script in force is touched.
    const std::string text = platform::templates::render_file(file, rules);
    platform::apply::replace_file(path, text, mode_or(path, 0644));
    // A newly created script has mode 0644, and apply_config runs the path as a command, which
    // needs the execute bit.
    helper.run_process("chmod +x " + shell_quote(path));
}

// Having no script yet is not an error: nothing is copied, an earlier backup stays, and the answer
// is still true.
bool PolicyRules::backup() {
    if (is_regular_file(config_path, "config_path"))
        files::backup_copy(*config_path, path_of(backup_config_path, "backup_config_path"));
    return true;
}

void PolicyRules::generate_configuration() {
    // The backup has to come first. After the write it would hold the script just rendered, and
    // restore would bring back the very rules that failed.
    backup();
    write_configuration();
}

// False means the new script is not in force: either there was none, which is not logged, or its
// run failed. It stays false after a rollback that worked. For a manager named "qos" the failed
// script is kept as /tmp/qos.fail.
bool PolicyRules::apply_config() {
    if (!is_regular_file(config_path, "config_path")) return false;
    const auto result = helper.run_process(shell_quote(*config_path), script_timeout);
    if (result.successful) return true;

    const json name_value = name ? json(*name) : json(nullptr);
    const std::string name_text = library::helper::logger::text_form(name_value);
    log.error(result.error ? json(*result.error) : json(nullptr), name_text + ".apply");
    // A failure copy that cannot be kept must not cost the rollback: the
    // backup goes back first, then the copy's error reaches the caller.
    const auto copy_error = files::keep_failed_and_restore({{*config_path, "/tmp/" + name_text + ".fail"}},
                                                           [this] { restore(); });
    if (copy_error) std::rethrow_exception(copy_error);
    return false;
}

// Putting the file back does not change the live rules, so the restored script is run as well.
// Without a backup nothing is touched and the answer is false.
bool PolicyRules::restore() {
    if (!is_regular_file(backup_config_path, "backup_config_path")) return false;
    const std::string& path = path_of(config_path, "config_path");
    const auto [content, mode] = read_with_mode(*backup_config_path);
    // The script being replaced passes on its permission bits; the backup's own bits count only
    // when that file is gone.
    platform::apply::replace_file(path, content, mode_or(path, mode));
    // Bounded like the apply it stands in for, and judged like it.
    return helper.run_process(shell_quote(path), script_timeout).successful;
}

bool PolicyRules::flush_current_ruleset() {
    return helper.run_process(shell_quote(path_of(flush_script, "flush_script")), script_timeout).successful;
}

}  // namespace library::firewall::helpers::common
