// Custom signatures: the rule files "{category}.{type}" in the engine's
// signature folder, and their rebuild from the cloud's list.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/firewall/antivirus.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/signature_pages.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/write_all.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::antivirus {

namespace {

using helper::errors::ErrorText;

constexpr const char* kBytecode = "cbc";
constexpr const char* kAddDefiner = "antivirus.add_signature";
constexpr const char* kRemoveDefiner = "antivirus.remove_signature";
constexpr const char* kRebuildDefiner = "antivirus.rebuild_signatures.m";
constexpr const char* kLinkKey = "antivirus_update_link";
constexpr const char* kFailedKey = "AV_UPDATE_FAILED";

// A file-system failure of one rule file; its text names the file.
class RuleFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void file_error(const std::string& what, const std::string& path, int error = errno) {
    throw RuleFileError(what + " " + path + ": " + std::strerror(error));
}

// Absent, null, "null" or "".
bool missing(const json& record, const char* key) {
    if (!record.is_object()) return true;
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return true;
    return found->is_string() &&
           (found->get_ref<const std::string&>().empty() || found->get_ref<const std::string&>() == "null");
}

// A part of a file name that stays directly in the folder: no "/", no line
// end or NUL, not "." or "..".
bool is_name_part(const std::string& part) {
    if (part == "." || part == "..") return false;
    return part.find_first_of(std::string_view("/\r\n\0", 4)) == std::string::npos;
}

// The mirror's own database containers: a custom file must never take
// their place.
bool is_container_type(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "cvd" || type == "cld" || type == "cud";
}

struct Signature {
    std::string type;
    std::string rule;
    std::string path;  // empty: the record names no file directly in the folder
};

Signature validated(const json& record, const std::string& folder) {
    if (missing(record, "category")) throw ErrorText("l_antivirus002", "Invalid category for signature.");
    if (missing(record, "type")) throw ErrorText("l_antivirus002", "Invalid type for signature.");
    const std::string category = helper::logger::text_form(record["category"]);
    Signature signature{helper::logger::text_form(record["type"]), "", ""};
    if (is_name_part(category) && is_name_part(signature.type) && !is_container_type(signature.type))
        signature.path = folder + category + "." + signature.type;
    if (missing(record, "rule")) throw ErrorText("l_antivirus003", "Empty signature string provided.");
    signature.rule = helper::logger::text_form(record["rule"]);
    if (signature.type != kBytecode &&
        signature.rule.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw ErrorText("l_antivirus003", "A signature string must be one line.");
    return signature;
}

// Standard base64; line ends and blanks between the groups are allowed.
std::string base64_bytes(const std::string& text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t data = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos || padding)
            throw std::invalid_argument("the bytecode signature is not base64 text");
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        ++data;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if ((data + padding) % 4 != 0 || data % 4 == 1 || padding > 2)
        throw std::invalid_argument("the bytecode signature is not base64 text (incorrect padding)");
    return out;
}

bool is_word_byte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

// Whether `line` holds `rule` with neither a letter, a digit nor "_" right
// before or after it (every occurrence tried).
bool holds_word(std::string_view line, std::string_view rule) {
    for (auto at = line.find(rule); at != std::string_view::npos; at = line.find(rule, at + 1)) {
        const bool open_before = at == 0 || !is_word_byte(static_cast<unsigned char>(line[at - 1]));
        const std::size_t end = at + rule.size();
        const bool open_after = end == line.size() || !is_word_byte(static_cast<unsigned char>(line[end]));
        if (open_before && open_after) return true;
    }
    return false;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool any_line_holds(std::string_view text, std::string_view rule) {
    for (const auto line : lines_of(text))
        if (holds_word(line, rule)) return true;
    return false;
}

// Whether `fd` is open on a regular file; sets errno to EINVAL when not.
bool regular(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    errno = EINVAL;
    return false;
}

// The whole file; nothing when it cannot be read, is a link or is no regular
// file (a pipe the engine's user made there is never waited on).
std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    if (!regular(fd)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void write_whole(int fd, std::string_view data, const std::string& path) {
    if (!platform::write_all(fd, data)) file_error("cannot write", path);
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Appends one line, unless a line already holds the rule as a whole word.
void add_line(const Signature& signature) {
    if (signature.path.empty())
        throw RuleFileError("no rule file in the signature folder for this signature");
    // The folder belongs to the engine's user: a link in it is never followed,
    // and nothing but a regular file is written (opened without waiting, so
    // a pipe there holds nothing up).
    const int fd =
        ::open(signature.path.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) file_error("cannot open", signature.path);
    if (!regular(fd)) {
        const int error = errno;
        ::close(fd);
        file_error("cannot write", signature.path, error);
    }
    const auto text = read_text(signature.path);
    if (text && any_line_holds(*text, signature.rule)) {
        ::close(fd);
        return;
    }
    // A last line without its line end would otherwise run into the new one.
    std::string line = text && !text->empty() && text->back() != '\n' ? "\n" : "";
    line += signature.rule + "\n";
    try {
        write_whole(fd, line, signature.path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) file_error("cannot write", signature.path);
}

// Rewrites the file without the lines that hold the rule text, through the
// temporary file beside it.
void drop_lines(const Signature& signature, const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (const auto line : lines_of(text)) {
        if (line.find(signature.rule) != std::string_view::npos) continue;
        kept.append(line);
        kept += '\n';
    }
    const std::string temporary = signature.path + ".temp";
    const int fd =
        ::open(temporary.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) file_error("cannot open", temporary);
    if (!regular(fd)) {
        const int error = errno;
        ::close(fd);
        file_error("cannot write", temporary, error);
    }
    try {
        write_whole(fd, kept, temporary);
        if (::close(fd) != 0) file_error("cannot write", temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), signature.path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        file_error("cannot rename " + temporary + " to", signature.path, error);
    }
}

}  // namespace

bool Clamav::add_signature(const json& signature_dict) {
    const Signature signature = validated(signature_dict, rules_dir);
    if (signature.type == kBytecode) {
        const std::string bytes = base64_bytes(signature.rule);
        if (signature.path.empty())
            throw RuleFileError("no rule file in the signature folder for this signature");
        // The folder is the engine user's: a link planted there is replaced,
        // never written through.
        platform::apply::replace_unfollowed(signature.path, bytes, 0644);
        return true;
    }
    try {
        add_line(signature);
        return true;
    } catch (const std::exception& error) {
        log.error(error.what(), kAddDefiner);
        return false;
    }
}

bool Clamav::remove_signature(const json& signature_dict) {
    const Signature signature = validated(signature_dict, rules_dir);
    if (!exists(signature.path)) return true;
    if (signature.type == kBytecode) return ::unlink(signature.path.c_str()) == 0;
    const auto text = read_text(signature.path);
    if (!text) {
        log.error("cannot read " + signature.path + ": " + std::strerror(errno), kRemoveDefiner);
        return false;
    }
    if (!any_line_holds(*text, signature.rule)) {
        log.error("Signature not found in " + signature.path, kRemoveDefiner);
        return false;
    }
    try {
        drop_lines(signature, *text);
        return true;
    } catch (const std::exception& error) {
        log.error(error.what(), kRemoveDefiner);
        return false;
    }
}

json Clamav::send_reload(json& kwargs) {
    tasks::taskevents::EventOptions options;
    options.event = "clamav.reload";
    if (kwargs.is_object() && !kwargs.empty()) options.parent = &kwargs;
    return tasks::taskhub::send_event_and_wait(options, subtask_seconds);
}

json Clamav::rebuild_signatures(json& kwargs, const std::optional<std::string>& query_endpoint,
                                const json& category) {
    const helper::signature_pages::SignatureList list{
        .first_page = "/av?limit=200&sort=created_at&page=1&order=ASC",
        .category_page = "/av/",
        .link_key = kLinkKey,
        .failed_key = kFailedKey,
        .definer = kRebuildDefiner,
        .budget = std::nullopt,
    };
    const auto add = [&](const json& entry) {
        tasks::taskevents::EventOptions options;
        options.event = "clamav.add_signature";
        options.payload_data = json{{"signature_dict", entry}};
        if (kwargs.is_object() && !kwargs.empty()) options.parent = &kwargs;
        try {
            return tasks::taskhub::send_event_and_wait(options, subtask_seconds) == true;
        } catch (const platform::taskq::TaskFailed& error) {
            log.error(std::string("Signature not added: ") + error.what(), kRebuildDefiner);
            return false;
        }
    };
    const std::optional<std::string> one_category = platform::json_text::truthy(category)
                                                        ? std::optional(helper::logger::text_form(category))
                                                        : std::nullopt;
    const auto walk =
        helper::signature_pages::walk(cloud, config_kvlink, log, list, query_endpoint, one_category, add);
    using End = helper::signature_pages::Walk::End;
    switch (walk.end) {
        case End::empty_page:
            // A first page without an `entries` list says nothing of the
            // signatures: no answer that they are in force.
            if (!walk.listed && !walk.by_link) return false;
            return walk.failed == 0;
        case End::linked_page_failed: return false;
        case End::first_page_failed:
            // What the first page brought before it failed is loaded all the
            // same; the list still counts as not had.
            send_reload(kwargs);
            return false;
        case End::last_page: break;
    }
    json reloaded;
    try {
        reloaded = send_reload(kwargs);
    } catch (const std::exception& error) {
        // Counted as a failure of the last page.
        log.exception(error, kRebuildDefiner);
        if (walk.by_link) return false;
        config_kvlink.connection().set(kFailedKey, "1");
        send_reload(kwargs);
        return false;
    }
    return walk.failed == 0 ? reloaded : json(false);
}

}  // namespace library::firewall::antivirus
