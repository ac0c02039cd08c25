// The intrusion-prevention engine's configuration: rule-file listing,
// rendering, backup and restore, the engine's own test, and the apply with
// rollback.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/ips/ips.hpp"
#include "platform/apply.hpp"
#include "platform/template.hpp"

namespace library::ips::ips {

namespace fs = std::filesystem;
using helper::helper::Helper;
using helper::settings::Paths;

namespace {

constexpr const char* kTestCommand = "suricata -T -c /etc/suricata/suricata.yaml";
constexpr mode_t kConfigurationMode = 0644;
// The rejected file lies in /tmp; only root needs to read it.
constexpr mode_t kFailedCopyMode = 0600;

// Each value once, in the order of its first appearance.
void make_unique(std::vector<std::string>& values) {
    std::set<std::string> seen;
    std::vector<std::string> kept;
    for (auto& value : values)
        if (seen.insert(value).second) kept.push_back(std::move(value));
    values = std::move(kept);
}

std::string read_whole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return text.str();
}

bool is_there(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void copy_over(const fs::path& from, const fs::path& to) {
    const std::string content = read_whole(from);
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    platform::apply::replace_file(to, content, kConfigurationMode);
}

// The text of a YAML double-quoted scalar (without its quotes): quotes and
// backslashes escaped, and every character YAML does not allow raw in a
// document (control characters, C1 controls but NEL, U+FFFE/U+FFFF) or that
// would end the line written as an escape. Bytes that are not UTF-8 are
// written as \xNN escapes of their byte value.
std::string yaml_string(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    const auto escape_byte = [](std::string& out, unsigned value) {
        out += "\\x";
        out += hex[(value >> 4) & 0xF];
        out += hex[value & 0xF];
    };
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            escape_byte(out, byte);
            ++i;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            // One UTF-8 sequence: its length, checked continuation bytes.
            const std::size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                                       : byte >= 0xE0 && byte <= 0xEF ? 3
                                       : byte >= 0xC2 && byte <= 0xDF ? 2
                                                                      : 0;
            bool valid = length != 0 && i + length <= text.size();
            unsigned code = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            if (valid) {
                valid = !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                        !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
            }
            if (!valid) {
                escape_byte(out, byte);
                ++i;
                continue;
            }
            if ((code >= 0x80 && code <= 0x9F && code != 0x85) || code == 0xFFFE || code == 0xFFFF) {
                escape_byte(out, code);  // \xNN names the code point
            } else {
                out.append(text, i, length);
            }
            i += length;
        }
    }
    return out;
}

// "[a,b]" from "a,b," (each entry already escaped); "any" for none.
std::string address_group(const std::string& entries) {
    if (entries.empty()) return "any";
    std::string list = entries;
    if (list.back() == ',') list.pop_back();
    return "[" + list + "]";
}

// Creates an empty local rule file when nothing is there; never opens an
// existing entry (nor through a link).
void ensure_local_rules() {
    const int fd = ::open(IPS::local_rules_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno == EEXIST) return;
    throw std::system_error(errno, std::generic_category(), std::string("cannot create ") + IPS::local_rules_file);
}

}  // namespace

std::vector<std::string> IPS::list_signature_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(base_signature_directory)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".rules";
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (name == "local.rules" || name == "suricata.rules") continue;
        found.push_back(name);
    }
    // The folder's own order is arbitrary; a sorted listing renders the same
    // file for the same folder.
    std::sort(found.begin(), found.end());
    rule_files.insert(rule_files.end(), found.begin(), found.end());
    make_unique(rule_files);
    return rule_files;
}

void IPS::write_configuration() {
    json data = {{"rule_files", rule_files}, {"home_networks", networks}};
    // The template sees plain JSON values only, a copy that shares nothing.
    data = json::parse(data.dump());

    platform::templates::Options options;
    options.strict = true;
    options.filters["yaml_string"] = yaml_string;
    options.filters["address_group"] = address_group;
    const auto file = platform::templates::find(std::string(Paths::Assets::ips), configuration_template);
    const std::string text = platform::templates::render_file(file, data, options);

    ensure_local_rules();
    platform::apply::replace_file(std::string(Paths::System::suricata_config), text, kConfigurationMode);
}

void IPS::generate_configuration() {
    backup();
    make_unique(networks);
    list_signature_files();
    write_configuration();
}

bool IPS::remake_configuration() {
    // Raises without a route, before the engine is touched.
    const auto address = Helper::get_app_usable_ip();
    if (address && !address->empty()) networks.push_back(*address);
    make_unique(networks);
    stop();
    generate_configuration();
    if (!restart_logger()) return false;
    return restart();
}

bool IPS::backup() {
    const fs::path configuration(Paths::System::suricata_config);
    if (is_there(configuration)) copy_over(configuration, std::string(Paths::System::suricata_backup));
    return true;
}

void IPS::restore() {
    const fs::path saved(Paths::System::suricata_backup);
    if (is_there(saved)) copy_over(saved, std::string(Paths::System::suricata_config));
}

bool IPS::test_configuation() {
    return Helper::run_process(kTestCommand, configuration_test_timeout).successful;
}

bool IPS::apply_config() {
    if (test_configuation()) return restart();
    const fs::path configuration(Paths::System::suricata_config);
    // A missing file has nothing to keep; the backup still goes back.
    if (is_there(configuration))
        platform::apply::replace_unfollowed(failed_configuration, read_whole(configuration), kFailedCopyMode);
    restore();
    restart();
    throw helper::errors::ErrorText("l_ids_ips001", "Suricata configuration file bungled");
}

}  // namespace library::ips::ips
