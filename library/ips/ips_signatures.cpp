// The engine's signatures: the per-category rule files, their rebuild from
// the cloud's signature list, and the main rule set taken from the
// signature mirror.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/mirror.hpp"
#include "library/helper/signature_pages.hpp"
#include "library/ips/ips.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/write_all.hpp"

namespace library::ips::ips {

namespace fs = std::filesystem;
using helper::errors::ErrorText;
using helper::helper::Helper;

namespace {

constexpr const char* kAddDefiner = "ips.add_signature";
constexpr const char* kRemoveDefiner = "ips.remove_signature";
constexpr const char* kRebuildDefiner = "ips.rebuild_signatures.m";
constexpr const char* kUpdateDefiner = "IPS SIGNATURE UPDATE";
constexpr const char* kUpdateErrorDefiner = "Error updating IPS signatures.";
constexpr const char* kFilterDefiner = "ips.filter_rules";
constexpr const char* kFailedKey = "IPS_UPDATE_FAILED";
constexpr const char* kLinkKey = "ips_update_link";
constexpr const char* kFirstPage = "/ips?limit=200&sort=created_at&page=1&order=ASC";
constexpr const char* kMainRules = "suricata.rules";
constexpr const char* kMirrorUser = "data";
constexpr const char* kRemoteFolder = "/mirel/data/ips/1.4/";
constexpr const char* kStatistics = "Number of regular files transferred:";
// The mirror's host key must be the one recorded for it in the known-hosts
// file; without a terminal ssh never asks, so a missing or changed key fails
// at once.
constexpr const char* kRemoteShell =
    "ssh -i /etc/ssh/sig-db-rsync-key -p 889 -o StrictHostKeyChecking=yes -o BatchMode=yes";
constexpr mode_t kRuleFileMode = 0644;

struct Signature {
    std::string rule;
    std::string path;
};

// A text member that is there and means something: not missing, null,
// empty, "null" or of another type.
std::optional<std::string> meaningful(const json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    std::string text = found->get<std::string>();
    if (text.empty() || text == "null") return std::nullopt;
    return text;
}

// The record's rule and the file of its category. A category names a file
// directly inside the rule folder; a rule is one line of that file.
Signature validated(const json& record, const std::string& folder) {
    if (!record.is_object())
        throw std::invalid_argument("the signature is not a map: " + platform::json_text::compact(record));
    const auto category = meaningful(record, "category");
    if (!category || category->find('/') != std::string::npos || category->find('\0') != std::string::npos)
        throw ErrorText("l_ids_ips002", "Invalid category for signature.");
    const auto rule = meaningful(record, "rule");
    if (!rule || rule->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw ErrorText("l_ids_ips003", "Empty signature string provided.");
    return {*rule, folder + *category + ".rules"};
}

bool is_word(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters count as letters.
    return std::isalnum(byte) || c == '_' || byte >= 0x80;
}

// Whether `line` holds `rule` with no word character directly around it.
bool holds_as_word(std::string_view line, std::string_view rule) {
    for (auto at = line.find(rule); at != std::string_view::npos; at = line.find(rule, at + 1)) {
        const bool open_before = at == 0 || !is_word(line[at - 1]);
        const auto end = at + rule.size();
        const bool open_after = end == line.size() || !is_word(line[end]);
        if (open_before && open_after) return true;
    }
    return false;
}

std::string read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The lines of `text` without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool any_line_holds(std::string_view text, std::string_view rule) {
    for (const auto line : lines_of(text))
        if (holds_as_word(line, rule)) return true;
    return false;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void write_all(int fd, std::string_view text, const std::string& path) {
    if (!platform::write_all(fd, text))
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

class Descriptor {
public:
    Descriptor(const std::string& path, int flags)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, kRuleFileMode)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void close(const std::string& path) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    }

private:
    int fd_;
};

std::string transfer_command(const std::string& mirror_host, const std::string& folder) {
    using platform::process::shell_quote;
    // An IPv6 address is bracketed so that its colons do not end the host.
    const std::string host =
        mirror_host.find(':') != std::string::npos ? "[" + mirror_host + "]" : mirror_host;
    return "rsync --timeout=30 --progress -ivtz --exclude " + shell_quote("*.conf") + " --stats -e " +
           shell_quote(kRemoteShell) + " --recursive --delete " +
           shell_quote(std::string(kMirrorUser) + "@" + host + ":" + kRemoteFolder) + " " +
           shell_quote(folder) + " 2>&1";
}

// The count of the first statistics line; 0 without one. rsync groups the
// digits ("1,200"), so the commas go before the number is read.
long long transferred_files(const std::string& output) {
    for (const auto line : lines_of(output)) {
        if (line.find(kStatistics) == std::string_view::npos) continue;
        std::string count(line.substr(line.rfind(": ") + 2));
        std::erase(count, ',');
        std::size_t used = 0;
        const long long value = std::stoll(count, &used);
        if (count.find_first_not_of(" \t\r", used) != std::string::npos)
            throw std::invalid_argument("the transfer count is not a whole number: " + count);
        return value;
    }
    return 0;
}

// A member of a map (nothing when the member is missing or null); a value
// of another shape than the rule configuration's raises, so that a file
// that is not what it should be fails the update instead of selecting
// nothing.
const json& member(const json& value, const char* key) {
    static const json none;
    if (value.is_null()) return none;
    if (!value.is_object())
        throw std::invalid_argument(std::string("the rule configuration holds no map where `") + key +
                                    "` is looked for");
    const auto found = value.find(key);
    return found == value.end() ? none : *found;
}

const json& items(const json& list) {
    static const json empty = json::array();
    if (list.is_null()) return empty;
    if (!list.is_array())
        throw std::invalid_argument("the rule configuration holds no list where one belongs");
    return list;
}

// The ids of the enabled signs. Only text ids can equal a rule's sid.
std::unordered_set<std::string> enabled_ids(const json& configuration) {
    if (!configuration.is_object()) throw std::invalid_argument("the rule configuration is not a map");
    std::unordered_set<std::string> ids;
    const json& categories = member(member(configuration, "ips_signatures"), "categories");
    for (const auto& category : items(categories))
        for (const auto& sub_category : items(member(category, "sub_categories")))
            for (const auto& sign : items(member(sub_category, "signs"))) {
                const json& enabled = member(sign, "enabled");
                const json& id = member(sign, "id");
                if (platform::json_text::truthy(enabled) && platform::json_text::truthy(id) && id.is_string())
                    ids.insert(id.get<std::string>());
            }
    return ids;
}

}  // namespace

// ------------------------------------------------------- category files

bool IPS::add_signature(const json& signature_dict) {
    const Signature signature = validated(signature_dict, base_signature_directory);
    try {
        if (!exists(signature.path)) {
            Descriptor created(signature.path, O_WRONLY | O_CREAT | O_EXCL);
            created.close(signature.path);
        }
        const std::string text = read_whole(signature.path);
        if (any_line_holds(text, signature.rule)) return true;
        Descriptor file(signature.path, O_WRONLY | O_APPEND);
        // A last line without its line feed (written by hand) keeps its own line.
        const std::string line = (!text.empty() && text.back() != '\n' ? "\n" : "") + signature.rule + "\n";
        write_all(file.get(), line, signature.path);
        file.close(signature.path);
        return true;
    } catch (const std::exception& error) {
        log.error(error.what(), kAddDefiner);
        return false;
    }
}

bool IPS::remove_signature(const json& signature_dict) {
    const Signature signature = validated(signature_dict, base_signature_directory);
    if (!exists(signature.path)) return true;
    try {
        const std::string text = read_whole(signature.path);
        if (!any_line_holds(text, signature.rule)) {
            log.error("Signature not found in " + signature.path + ": " + signature.rule, kRemoveDefiner);
            return false;
        }
        std::string kept;
        kept.reserve(text.size());
        for (const auto line : lines_of(text))
            if (line.find(signature.rule) == std::string_view::npos) {
                kept += line;
                kept += '\n';
            }
        const std::string temporary = signature.path + ".temp";
        Descriptor file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        write_all(file.get(), kept, temporary);
        if (::fsync(file.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot write " + temporary);
        file.close(temporary);
        if (::rename(temporary.c_str(), signature.path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + signature.path);
        return true;
    } catch (const std::exception& error) {
        log.error(error.what(), kRemoveDefiner);
        return false;
    }
}

// ------------------------------------------------------- cloud rebuild

bool IPS::remake_after_rebuild() {
    last_rebuild_.remade = true;
    return remake_configuration();
}

std::optional<bool> IPS::rebuild_signatures(const std::optional<std::string>& query_endpoint,
                                            const std::optional<std::string>& category) {
    last_rebuild_ = {};
    const helper::signature_pages::SignatureList list{
        .first_page = kFirstPage,
        .category_page = "/ips",
        .link_key = kLinkKey,
        .failed_key = kFailedKey,
        .definer = kRebuildDefiner,
        .budget = page_walk_budget,
    };
    // A refused entry is skipped, so that one bad record does not hold back
    // the rest of the list for good.
    const auto add = [this](const json& entry) {
        try {
            return add_signature(entry);
        } catch (const std::exception& error) {
            log.error(std::string("Signature refused: ") + error.what(), kRebuildDefiner);
            ++last_rebuild_.refused;
            return false;
        }
    };
    const auto walk =
        helper::signature_pages::walk(cloud, config_rc, log, list, query_endpoint, category, add);
    last_rebuild_.listed = walk.listed;
    last_rebuild_.added = walk.added;
    last_rebuild_.failed = walk.failed;
    using End = helper::signature_pages::Walk::End;
    switch (walk.end) {
        case End::empty_page:
            last_rebuild_.completed = true;
            // A first page without an `entries` list says nothing of the
            // signatures: no answer that they are in force.
            if (!walk.listed && !walk.by_link) return false;
            return walk.failed == 0;
        case End::linked_page_failed: return false;
        case End::first_page_failed:
            last_rebuild_.first_page_failed = true;
            // Remaking stops the engine and the alert relay: only for what
            // the failed page did change.
            if (walk.added > 0) remake_after_rebuild();
            return false;
        case End::last_page: break;
    }
    last_rebuild_.completed = true;
    try {
        return remake_after_rebuild() && walk.failed == 0;
    } catch (const std::exception& error) {
        // Counted as a failure of the last page.
        log.exception(error, kRebuildDefiner);
        if (!walk.by_link) {
            config_rc.connection().set(kFailedKey, "1");
            last_rebuild_.first_page_failed = true;
        }
        return false;
    }
}

// ------------------------------------------------------- mirror update

std::optional<std::vector<std::string>> IPS::filter_rules() {
    std::error_code ignored;
    if (!fs::is_regular_file(active_rules_file, ignored)) {
        log.error("IPS rule json configuration not found", kFilterDefiner);
        return std::nullopt;
    }
    if (!fs::is_regular_file(community_rules, ignored)) {
        log.error("Community rules file not found", kFilterDefiner);
        return std::nullopt;
    }
    const json configuration = json::parse(read_whole(active_rules_file));
    const std::string text = read_whole(community_rules);
    const auto ids = enabled_ids(configuration);
    std::vector<std::string> selected;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        const auto sid = line.find("sid:");
        if (sid == std::string_view::npos)
            throw std::invalid_argument("a community rule has no sid: " + std::string(line.substr(0, 200)));
        const auto value_start = sid + 4;
        const auto value_end = line.find(';', value_start);
        const std::string value(line.substr(value_start, value_end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : value_end - value_start));
        if (ids.contains(value)) selected.emplace_back(line);
        start = end;
    }
    return selected;
}

std::optional<bool> IPS::update_signatures() {
    lock_held_elsewhere_ = false;
    try {
        const auto mirror = helper::mirror::read_signature_mirror(mirror_settings_file);
        const auto run =
            Helper::run_process(transfer_command(mirror.host, configuration_directory), transfer_timeout);
        if (run.return_code == -99)
            throw std::runtime_error("the signature transfer did not end within " +
                                     std::to_string(static_cast<int>(transfer_timeout)) + " s");
        if (!run.successful) {
            log.error(run.error.value_or(""), kUpdateErrorDefiner);
            return false;
        }
        if (transferred_files(run.output.value_or("")) <= 0) {
            log.info("Signatures are up to date.", kUpdateDefiner);
            return true;
        }
        log.info("Signature files updated. Reloading IPS.", kUpdateDefiner);
        const auto rules = filter_rules();
        // Without the selection the rules in force stay.
        if (!rules) return false;
        std::string text;
        for (const auto& line : *rules) text += line;
        platform::apply::replace_file(base_signature_directory + kMainRules, text, kRuleFileMode);
        return reload();
    } catch (const std::exception& error) {
        log.exception(error, kUpdateErrorDefiner);
        return false;
    }
}

}  // namespace library::ips::ips
