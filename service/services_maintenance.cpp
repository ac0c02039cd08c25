// Maintenance operations of the Services object: the setup site's
// certificate and the proxy CA, the proxy's ACL cache and whitelist, and the
// address files of the hosts the node must always reach.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/firewall/ipset.hpp"
#include "library/firewall/squid.hpp"
#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/write_all.hpp"
#include "service/services.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace service::services {
namespace {

namespace fs = std::filesystem;
using library::helper::settings::Paths;
using platform::json_text::truthy;

// ------------------------------------------------------------ shared bits

// A list as the log lines show it: ['a', 'b'].
std::string listed(const json& values) {
    // A value that is not a list comes out as compact JSON instead of raising, so a log line can
    // show whatever stored_logo_ips() hands back.
    if (!values.is_array()) return platform::json_text::compact(values);
    std::string text = "[";
    bool first = true;
    for (const json& value : values) {
        if (!first) text += ", ";
        first = false;
        if (!value.is_string()) {
            text += platform::json_text::compact(value);
            continue;
        }
        text += "'";
        for (const char c : value.get_ref<const std::string&>()) {
            // Quotes and backslashes inside an entry get a backslash, so the end of each entry
            // stays clear: it's is shown as 'it\'s'.
            if (c == '\\' || c == '\'') text += '\\';
            text += c;
        }
        text += "'";
    }
    return text + "]";
}

std::string listed(const std::vector<std::string>& values) {
    return listed(json(values));
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::ostringstream text;
    // An empty file sets the failure flag on the output stream, not on the input, so the check
    // below lets it through and the result is an empty text. The binary mode above keeps the bytes
    // as they are, which matters where texts are compared or written back.
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    return text.str();
}

json parse_document(const std::string& text, const fs::path& file) {
    // The depth is checked on the raw text, before a tree is built from it. The file argument is
    // used for the message alone, so it may be a plain label, as update_whitelist() passes for an
    // answer that comes from no file.
    if (!platform::json_text::nesting_within(text, 64))
        throw std::runtime_error(file.string() + " nests too deeply");
    return json::parse(text);
}

// The address files: one JSON value, indented by 4 with sorted keys, no
// newline at the end, replaced in one step.
void write_address_file(const fs::path& file, const json& value) {
    platform::apply::replace_file(file, platform::json_text::indented(value, 4, true), 0644);
}

// Sends `event` as a sub-task of `kwargs` and waits for its answer.
void rebuild_address_sets(json& kwargs) {
    // Both callers send this as their last step on the address files, after their own writes, and
    // block here until the answer comes. The caller's kwargs are passed by pointer, so they must
    // outlive the call, which the waiting ensures.
    tasks::taskhub::send_event_and_wait({.event = "firewall.recreate_ipset", .parent = &kwargs}, 300);
}

// --------------------------------------------------- setup certificate

constexpr const char* kSetupDefiner = "SETUP APP";
// The setup check puts this same path into its openssl command lines, so the class below and those
// commands must keep using the one constant.
constexpr const char* kTemporaryCertificate = "/tmp/temp_certificate.pem";
// These markers serve both ways: certificate_list() cuts the chain at them and
// TemporaryCertificate::write() puts them back around a body.
constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text of nothing but white space is answered here, because find_last_not_of would find
    // nothing either and substr with a start of npos throws.
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

// The bodies of the chain's certificate blocks in order, each without the
// white space at its ends; empty bodies are dropped.
std::vector<std::string> certificate_list(const std::string& chain) {
    std::vector<std::string> bodies;
    const std::string begin(kBegin), end(kEnd);
    // Each round leaves the position just past the end marker, and the next search for a begin
    // marker starts there. With two blocks in the chain the loop yields two bodies, and text
    // between the blocks is skipped.
    for (std::size_t at = chain.find(begin); at != std::string::npos; at = chain.find(begin, at)) {
        const std::size_t body = at + begin.size();
        const std::size_t stop = chain.find(end, body);
        // A begin marker without its end marker closes the list: the bodies found so far are kept
        // and the cut-off rest is dropped.
        if (stop == std::string::npos) break;
        std::string text = trimmed(chain.substr(body, stop - body));
        if (!text.empty()) bodies.push_back(std::move(text));
        at = stop + end.size();
    }
    return bodies;
}

// The file that holds one cloud certificate while openssl reads it. It is
// made anew for each certificate, never through a link or over a file
// someone else put there (a leftover regular file is removed first; anything
// else at the path makes the write fail), readable by root alone, and
// removed however the run ends.
class TemporaryCertificate {
public:
    ~TemporaryCertificate() {
        // An exception that leaves a destructor ends the process, so a failed removal is swallowed
        // here. The explicit remove() calls in the setup check are the ones that report it.
        try {
            remove();
        } catch (const std::exception&) {
        }
    }

    void write(const std::string& body) {
        // O_EXCL below refuses a path that exists, so the previous certificate or a leftover has
        // to go first. The order also allows write() to be called again for the next body.
        remove();
        const int fd =
            ::open(kTemporaryCertificate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    std::string("cannot create ") + kTemporaryCertificate);
        // The body arrives trimmed, without the line breaks that stood next to the markers. PEM
        // wants each marker on a line of its own, so the breaks are put back here.
        const std::string pem = std::string(kBegin) + "\n" + body + "\n" + kEnd;
        const bool written = platform::write_all(fd, pem);
        // close() may overwrite errno, so the reason of a failed write is kept before the
        // descriptor is closed.
        const int saved = errno;
        ::close(fd);
        if (!written)
            throw std::system_error(saved, std::generic_category(),
                                    std::string("cannot write ") + kTemporaryCertificate);
    }

    // Removes a regular file at the path; a link or anything else stays.
    void remove() {
        struct stat status {};
        // lstat looks at the path itself and not at a link's target, so a link fails the
        // regular-file test below and stays. A path that cannot be examined, the missing file
        // above all, counts as nothing to remove.
        if (::lstat(kTemporaryCertificate, &status) != 0) return;
        if (!S_ISREG(status.st_mode)) return;
        // A file that disappeared between the look and the removal is the wanted outcome, so
        // ENOENT is no error.
        if (::unlink(kTemporaryCertificate) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(),
                                    std::string("cannot remove ") + kTemporaryCertificate);
    }
};

// The value of the subject's first common name: what follows "CN", an equals
// sign and blanks, up to the next blank.
std::optional<std::string> common_name(const std::string& subject) {
    // For "C = US, CN = setup.example.com" the group holds "setup.example.com". The blanks around
    // the equals sign are optional, so "CN=setup.example.com" gives the same name. The pattern is
    // static and so is compiled once.
    static const std::regex pattern(R"(CN\s*=\s*(\S+))");
    std::smatch match;
    if (!std::regex_search(subject, match, pattern)) return std::nullopt;
    return match[1].str();
}

std::string removed_all(std::string text, const std::string& part) {
    // The search resumes at the place of the cut, so a match formed by the two joined ends is
    // removed as well. The part must not be empty: an empty one is found at the same place again
    // and again, and the loop would not end.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

// ------------------------------------------------------ proxy ACL cache

constexpr const char* kClearDefiner = "services.clear_squid_blacklist_ext_acl_cache";

// `text` as a literal inside a key pattern: the pattern's special
// characters each behind a backslash.
std::string glob_literal(const std::string& text) {
    std::string literal;
    for (const char c : text) {
        // A name of "a*b" becomes "a\*b" and matches just itself. Unescaped, a star in a requested
        // domain would widen the deletion to keys of other domains.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') literal += '\\';
        literal += c;
    }
    return literal;
}

const json& data_member(const json& data, const char* key) {
    // A missing key yields a reference to this one null value, which lives as long as the program,
    // so callers can test presence and content alike with truthy(). A reference to a member that
    // was found is valid only while the data lives.
    static const json none;
    const auto found = data.find(key);
    return found == data.end() ? none : *found;
}

// ---------------------------------------------------- domain translation

constexpr const char* kRetryKey = "TRANSLATE_DOMAINS_RETRY";
// Beyond the countdown, how long a queued retry counts as pending: a worker
// may take it a little late.
constexpr long long kRetryGrace = 60;

// The empty text stands for "no id", whether the field is missing or null. Other types are turned
// into text, so an id of 42 becomes "42", because the id is compared with a text in the store.
std::string record_id(const json& record) {
    const auto id = record.find("id");
    if (id == record.end() || id->is_null()) return "";
    return id->is_string() ? id->get<std::string>() : platform::json_text::compact(*id);
}

// The host of the first broker of "host:port,host:port".
std::string broker_host(const fs::path& file) {
    const json settings = parse_document(read_text(file), file);
    // A missing level raises here rather than giving an empty host. In translate_domains() that
    // lands in the general handler and so leads to a retry.
    const json& servers = settings.at("consumer").at("config").at("bootstrap.servers");
    if (!servers.is_string())
        throw std::invalid_argument("bootstrap.servers is not a text: " +
                                    platform::json_text::compact(servers));
    const std::string& text = servers.get_ref<const std::string&>();
    // "kafka1.example:9092,kafka2.example:9092" gives "kafka1.example", since everything from the
    // first colon on is cut. A text without a colon comes back whole, and an empty one gives an
    // empty host, which the caller skips.
    return text.substr(0, text.find(':'));
}

// -------------------------------------------------------------- logo

constexpr const char* kLogoDefiner = "RESOLVE_LOGO_IPS";

// The host's own resolution: its IPv4 addresses in the resolver's order.
json host_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once for each type. Fixing one
    // keeps such repeats out of the stored list.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0) throw std::runtime_error(host + ": " + ::gai_strerror(code));
    json addresses = json::array();
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    // An empty list is raised as an error so that a normal return means at least one address.
    // resolve_logo_ips() relies on this to decide between the fallback and the file.
    if (addresses.empty()) throw std::runtime_error(host + ": no IPv4 address");
    return addresses;
}

// The A records of `host` from `resolver` alone, 2 s and one try.
json resolver_addresses(const std::string& resolver, const std::string& host) {
    const auto result =
        platform::process::run_args({"dig", "@" + resolver, "+time=2", "+tries=1", "+short", "A", host}, 10);
    if (result.timed_out || result.status != 0)
        throw std::runtime_error("the look-up of " + host + " at " + resolver +
                                 " failed: " + trimmed(result.out + " " + result.err));
    json addresses = json::array();
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        // dig's short form also prints the alias names on the way to the address, such as
        // "cdn.example.net.", and these are skipped by their letters. What consists of digits and
        // dots must still pass as an IPv4 address below.
        if (line.find_first_not_of("0123456789.") != std::string::npos) continue;
        if (const auto address = platform::ipaddr::canonical_address(line, 4)) addresses.push_back(*address);
    }
    if (addresses.empty()) throw std::runtime_error("no A record of " + host + " at " + resolver);
    return addresses;
}

// The stored list: the file's `logo_ips`, empty when the file is missing or
// holds no such list. A file that exists but cannot be opened raises.
json stored_logo_ips(const fs::path& file) {
    std::error_code missing;
    // The error code form does not throw: a path whose state cannot be read counts as missing and
    // gives the empty list.
    if (!fs::exists(file, missing)) return json::array();
    const std::string text = read_text(file);
    try {
        const json document = parse_document(text, file);
        // The value is returned as found, with no check of its type. The caller compares it with
        // the fresh list and logs it, so a value of another type simply counts as different and is
        // replaced.
        return document.at("logo_ips");
    } catch (const std::exception&) {
        return json::array();
    }
}

// A folder of root's own (0700) for a candidate certificate pair while it is
// checked, removed with what it holds.
class PairFolder {
public:
    PairFolder() {
        // mkdtemp replaces the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/vesk-setup-pair-XXXXXX";
        if (!::mkdtemp(name)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path = name;
    }
    ~PairFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // A copy would name the same folder, and the first of the two destroyed would delete it under
    // the other.
    PairFolder(const PairFolder&) = delete;
    PairFolder& operator=(const PairFolder&) = delete;
    fs::path path;
};

// The limit holds for each of the three commands in pair_refusal() on its own, not for the check
// as a whole.
constexpr double kPairCheckTimeout = 30;

// Why the pair cannot serve the setup site, or nothing when it can: the key
// must be the one of the chain's first certificate, and nginx must take the
// pair in a site of its own.
std::optional<std::string> pair_refusal(const std::string& chain, const std::string& key) {
    // The folder is created first and so is destroyed on every way out, refusal and exception
    // included; the candidate key does not outlive the check.
    const PairFolder folder;
    const fs::path chain_file = folder.path / "fullchain.pem";
    const fs::path key_file = folder.path / "privkey.pem";
    platform::apply::replace_file(chain_file, chain, 0600);
    platform::apply::replace_file(key_file, key, 0600);
    // openssl x509 reads the first certificate of the file, which is the one a server presents as
    // its own. Its public key and the one derived from the private key are both printed as PEM, so
    // equal text means that they belong together.
    const auto leaf = platform::process::run_args(
        {"openssl", "x509", "-noout", "-pubkey", "-in", chain_file.string()}, kPairCheckTimeout);
    const auto own = platform::process::run_args({"openssl", "pkey", "-pubout", "-in", key_file.string()},
                                                 kPairCheckTimeout);
    // The test for an empty output keeps two commands that print nothing from passing as a
    // matching pair.
    if (leaf.timed_out || leaf.status != 0 || own.timed_out || own.status != 0 || leaf.out.empty() ||
        leaf.out != own.out)
        return "the key does not belong to the chain's first certificate";
    const fs::path conf = folder.path / "nginx.conf";
    const std::string f = folder.path.string();
    // The pid file and the error log point into the private folder, so the trial run stays apart
    // from the files of the nginx in service. With -t nginx loads the certificate and key and
    // exits without serving.
    platform::apply::replace_file(conf,
                                  "pid " + f + "/nginx.pid;\nerror_log " + f +
                                      "/error.log;\nevents {}\nhttp {\naccess_log off;\nserver {\n"
                                      "listen 127.0.0.1:443 ssl;\nssl_certificate " +
                                      chain_file.string() + ";\nssl_certificate_key " + key_file.string() +
                                      ";\n}\n}\n",
                                  0600);
    const auto test = platform::process::run_args(
        {"nginx", "-t", "-q", "-p", f + "/", "-e", f + "/error.log", "-c", conf.string()}, kPairCheckTimeout);
    if (test.timed_out || test.status != 0)
        return "nginx refuses the pair: " + std::string(trimmed(test.err.empty() ? test.out : test.err));
    return std::nullopt;
}

std::string text_or_empty(const fs::path& file) {
    // A missing file reads as an empty text, while one that exists but cannot be opened still
    // raises through read_text().
    std::error_code missing;
    return fs::exists(file, missing) ? read_text(file) : std::string();
}

}  // namespace

// ------------------------------------------------------------ certificates

void Services::setup_certificate_check() {
    // The cloud's chain is first judged as a whole, and an installation follows if it is in date,
    // carries the setup domain and differs from what is installed. Where nothing is installed,
    // control reaches the check of the installed certificate at the end.
    const json answer = cloud.request({.service = "config", .endpoint = "/keys/common"});
    if (!answer.is_object()) throw std::runtime_error("the setup certificate answer is not a map");
    const json& chain = answer.at("fullchain.pem");
    if (!chain.is_string()) throw std::runtime_error("the setup certificate chain is not a text");
    const std::vector<std::string> bodies = certificate_list(chain.get<std::string>());

    bool domain_verified = false;
    bool certificates_expired = false;
    const std::string domain = library::helper::product::get_domain("setup");
    const std::string temporary(kTemporaryCertificate);
    TemporaryCertificate file;
    for (const std::string& body : bodies) {
        worker_log.debug("Cloud certificate: " + body, kSetupDefiner);
        file.write(body);
        // checkend asks whether the certificate is still valid that many seconds from now, and
        // 43200 is 12 hours. One certificate failing this rejects the whole chain, so the loop
        // stops; the removal after the loop clears its file.
        if (!helper.run_process("openssl x509 -checkend 43200 -noout -in " + temporary).successful) {
            worker_log.error("Cloud certificate expired", kSetupDefiner);
            certificates_expired = true;
            break;
        }
        const auto subject_line = helper.run_process("openssl x509 -subject -noout -in " + temporary);
        const std::string subject = removed_all(trimmed(subject_line.output.value_or("")), "subject=");
        worker_log.debug("Cloud certificate subject " + subject, kSetupDefiner);
        // One certificate with the right name is enough, since the chain's other members carry the
        // names of their issuers. The comparison is exact: "*.example.com" does not count for
        // "setup.example.com".
        if (const auto name = common_name(subject); name && *name == domain) domain_verified = true;
        file.remove();
    }
    file.remove();

    if (domain_verified && !certificates_expired) {
        const fs::path chain_file{std::string(Paths::System::setup_fullchain)};
        const fs::path key_file{std::string(Paths::System::setup_privkey)};
        const std::string installed = read_text(chain_file);
        // A missing key file reads as empty, so a key from the cloud then differs from it and
        // leads to a renewal.
        const std::string installed_key = text_or_empty(key_file);
        const auto key = answer.find("privkey.pem");
        const bool key_given =
            key != answer.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
        // A new key alone is a reason to renew, and so is a certificate body that does not occur
        // word for word in the installed chain. When the answer brings no usable key and the chain
        // is unchanged, nothing is renewed and no error is raised.
        bool renew = key_given && key->get_ref<const std::string&>() != installed_key;
        for (const std::string& body : bodies)
            if (installed.find(body) == std::string::npos) renew = true;
        if (renew) {
            worker_log.info("Certificate expired. Renewing !", kSetupDefiner);
            // The chain and its key go in together or not at all.
            if (!key_given) {
                const std::string message =
                    "The cloud's setup certificate comes without its key: nothing installed";
                worker_log.error(message, kSetupDefiner);
                throw std::runtime_error(message);
            }
            const std::string& new_key = key->get_ref<const std::string&>();
            // The pair is tried in a folder of its own before the installed files are touched, so
            // a refusal leaves the running site as it was.
            if (const auto refusal = pair_refusal(chain.get<std::string>(), new_key)) {
                const std::string message =
                    "The cloud's setup certificate pair cannot serve: " + *refusal + ": nothing installed";
                worker_log.error(message, kSetupDefiner);
                throw std::runtime_error(message);
            }
            // Both files are written before either service restarts, since a restart in between
            // would load a new chain with an old key. The chain is public and readable by all, the
            // key by its owner alone.
            platform::apply::replace_file(chain_file, chain.get<std::string>(), 0644);
            platform::apply::replace_file(key_file, new_key, 0600);
            std::vector<std::string> failures;
            for (const char* command : {"service setup-app restart", "service nginx restart"}) {
                const auto restart = helper.run_process(command);
                if (restart.successful) continue;
                const std::string message =
                    std::string(command) + " failed: " + restart.error.value_or(restart.output.value_or(""));
                worker_log.error(message, kSetupDefiner);
                failures.push_back(message);
                // A failed restart of setup-app is recorded and the loop goes on to nginx. The
                // rollback below belongs to an nginx failure, and the old texts it needs were read
                // before the files were replaced.
                if (std::string(command) != "service nginx restart") continue;
                // nginx would stay down on the new pair: the pair in force
                // before goes back, and nginx starts on it again.
                platform::apply::replace_file(chain_file, installed, 0644);
                platform::apply::replace_file(key_file, installed_key, 0600);
                const auto again = helper.run_process(command);
                const std::string back = again.successful
                                             ? "The previous setup certificate pair is back in force"
                                             : "The previous setup certificate pair is back, but nginx did "
                                               "not start on it either";
                worker_log.error(back, kSetupDefiner);
                failures.push_back(back);
            }
            if (!failures.empty()) {
                std::string message = "The new setup certificate is installed, but a restart failed:";
                for (const auto& failure : failures) message += " " + failure + ";";
                message.pop_back();
                throw std::runtime_error(message);
            }
            // A completed renewal ends here, because the check below is meant for runs that left
            // the installed pair alone.
            return;
        }
    } else if (!domain_verified && !certificates_expired) {
        worker_log.error("Setup certificate domain not verified", kSetupDefiner);
    }

    const auto check = helper.run_process("openssl x509 -checkend 43200 -noout -in " +
                                          std::string(Paths::System::setup_fullchain));
    if (check.successful)
        worker_log.info("Setup certificate valid", kSetupDefiner);
    else
        worker_log.error("Setup certificate expired and cloud certificate is incorrect", kSetupDefiner);
}

void Services::proxy_certificate_check() {
    // When this callable is set it takes over the whole job, and the built-in renewal check does
    // not run as well.
    if (renew_proxy_ca) {
        renew_proxy_ca();
        return;
    }
    library::firewall::squid::Certificate().renewal_check();
}

// ------------------------------------------------------- proxy ACL cache

bool Services::clear_squid_blacklist_ext_acl_cache(json& kwargs) {
    worker_log.info("Starting clear squid blacklist external acl cache", kClearDefiner);
    try {
        const json& data = kwargs.at("payload").at("data");
        if (!data.is_object())
            throw std::invalid_argument("the payload data is not a map: " +
                                        platform::json_text::compact(data));
        const json& flush_all = data_member(data, "flush_all");
        const json& domain = data_member(data, "domain");
        const json& category = data_member(data, "category");
        auto cache = library::database::kvlink::RedisClient("squid_ext_acl", {{"decode_responses", true}})
                         .connection();
        // A full flush or a category takes precedence over a domain given with it. FLUSHALL
        // empties all databases of that server, not just the selected one. If none of the three is
        // set, nothing is cleared and the result is still true.
        if (truthy(flush_all) || truthy(category)) {
            cache.execute_command({"FLUSHALL"});
        } else if (truthy(domain)) {
            if (!domain.is_string())
                throw std::invalid_argument("the domain is not a text: " +
                                            platform::json_text::compact(domain));
            const std::string& name = domain.get_ref<const std::string&>();
            cache.del({name});
            // Found a batch at a time, so the helper's server is never held
            // for a walk over the whole cache.
            const std::string pattern = "*." + glob_literal(name);
            std::string cursor = "0";
            // The walk starts with cursor "0" and is complete when the server returns "0" again,
            // so the test has to come after the first call. A batch may be empty before the end,
            // and DEL without a key is an error, hence the check.
            do {
                auto [next, keys] = cache.scan(cursor, pattern);
                if (!keys.empty()) cache.del(keys);
                cursor = std::move(next);
            } while (cursor != "0");
        }
        return true;
    } catch (const std::exception& error) {
        // A failure of any kind is logged and turned into false, so callers have to look at the
        // result: no exception tells them.
        worker_log.error(
            std::string("Error occured while clearing squid blacklist external acl cache. Err: ") +
                error.what(),
            kClearDefiner);
        return false;
    }
}

bool Services::update_whitelist() {
    constexpr const char* definer = "services.update_whitelist";
    worker_log.info("Reloading Whitelist", definer);
    const json answer = cloud.request({.service = "config", .endpoint = "/firewall/whitelist"});
    const fs::path file{std::string(Paths::System::squid_whitelist)};
    // An empty answer does not clear a whitelist in force. An empty file is made just where no
    // regular file exists, and false tells the caller that nothing was taken over.
    if (!truthy(answer)) {
        std::error_code error;
        if (!fs::is_regular_file(file, error)) platform::apply::replace_file(file, "", 0644);
        return false;
    }
    // Decoded and checked before the file is touched: a bad answer keeps the
    // whitelist in force.
    json entries = answer;
    // The list may arrive as JSON text inside a string, and is then decoded first. An answer that
    // is a list already is used directly.
    if (answer.is_string()) entries = parse_document(answer.get<std::string>(), "the whitelist");
    if (!entries.is_array())
        throw std::invalid_argument("the whitelist is not a list: " + platform::json_text::compact(answer));
    std::string content;
    for (const json& entry : entries) {
        // One unusable entry costs that entry and a warning, not the whole update. The lines are
        // joined exactly as returned, and nothing here adds line ends between them.
        if (auto line = library::firewall::firewall::whitelist_line(entry))
            content += *line;
        else
            worker_log.warning(
                "Left out a whitelist entry that is no single line: " + platform::json_text::compact(entry),
                definer);
    }
    platform::apply::replace_file(file, content, 0644);
    return true;
}

// ---------------------------------------------------- domain translation

void Services::translate_domains(json& kwargs) {
    // This run may be the pending retry: from now on a failure may queue another.
    const std::string own_id = record_id(kwargs);
    // Comparing and deleting in one script leaves no gap in which another run could set the key.
    // The mark is removed only if it holds this run's id, so a run started some other way does not
    // clear the mark of a retry still waiting.
    if (!own_id.empty())
        config_rc.connection().execute_command(
            {"EVAL",
             "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0",
             "1", kRetryKey, own_id});

    bool failed = false;
    try {
        std::error_code missing;
        // A node without this settings file has no broker to translate, which is not counted as a
        // failure.
        if (fs::exists(kafka_settings_file, missing)) {
            const std::string domain = broker_host(kafka_settings_file);
            if (!domain.empty()) {
                const json addresses =
                    library::firewall::ipset::Ipset::translate_domains(json::array({domain}));
                // The three groups are independent. An empty result keeps that group's previous
                // file and sets the flag, and the remaining groups are still translated.
                if (!addresses.empty()) {
                    write_address_file(library::firewall::ipset::Ipset().cloud_communication_ips_file,
                                       addresses);
                } else {
                    failed = true;
                    worker_log.debug(domain, "Could not translate cloud communication domain");
                }
            }
        }

        // The hosts are collected in a copy, so the member list does not grow with each run.
        std::vector<std::string> service_hosts = ntp_hosts;
        service_hosts.push_back(library::helper::product::get_domain("setup"));
        const json& urls = service_urls();
        if (!urls.is_object())
            throw std::invalid_argument("the service URL map is not a map: " +
                                        platform::json_text::compact(urls));
        for (const auto& [name, url] : urls.items()) {
            if (!url.is_string())
                throw std::invalid_argument("the service URL of " + name +
                                            " is not a text: " + platform::json_text::compact(url));
            service_hosts.push_back(removed_all(url.get<std::string>(), "https://"));
        }
        const json services = library::firewall::ipset::Ipset::translate_domains(json(service_hosts));
        if (!services.empty()) {
            write_address_file(std::string(Paths::Configurations::service_domain_translation), services);
        } else {
            failed = true;
            worker_log.debug(listed(service_hosts), "Could not translate service domains");
        }

        const json captive = library::firewall::ipset::Ipset::translate_domains(json(captive_hosts));
        if (!captive.empty()) {
            write_address_file(std::string(Paths::Configurations::captive_domain_translation), captive);
        } else {
            failed = true;
            worker_log.debug(listed(captive_hosts), "Could not translate captive domains");
        }

        // The sets are rebuilt even after a partial failure, so that the groups that did succeed
        // take effect now. The failure is raised afterwards and leads to the retry.
        rebuild_address_sets(kwargs);
        if (failed) throw std::runtime_error("Failed to translate domains");
        worker_log.info("Successfully completed", "Translate domains");
    } catch (const std::exception& error) {
        worker_log.exception(error, "Failed to translate domains");
        // One retry at a time: a retry already queued covers this failure too.
        const json retry =
            tasks::taskevents::generate_event_data({.event = "system.translate_domains", .parent = &kwargs});
        // The id of the generated event is used three times: as the stored mark, as the task id,
        // and as the id the retry reads from its own kwargs to clear the mark.
        const std::string retry_id = record_id(retry);
        // With a countdown of 300, for example, the mark lives 360 seconds. The expiry makes sure
        // that a retry that is lost does not block later ones for good.
        const auto expiry = static_cast<long long>(translation_retry_countdown) + kRetryGrace;
        // NX sets the key only if it does not exist, so of several failing runs one gets the
        // claim. A null reply means that another retry holds it.
        const json taken = config_rc.connection().execute_command(
            {"SET", kRetryKey, retry_id, "NX", "EX", std::to_string(expiry)});
        if (taken.is_null()) {
            worker_log.info("A retry is queued already; none added", "Translate domains");
        } else {
            try {
                platform::taskq::SendOptions send;
                send.task_id = retry_id;
                send.countdown = translation_retry_countdown;
                tasks::taskhub::executer().send_task("system.translate_domains", retry, send);
            } catch (const std::exception&) {
                // Without a task behind it the mark would keep other failures from queuing a retry
                // until it expires, so the claim is given back before the send error is passed on.
                config_rc.connection().del({kRetryKey});
                throw;
            }
        }
        // The original error goes on to the caller: this run has failed even though a retry is
        // queued.
        throw;
    }
}

// ------------------------------------------------------------------- logo

void Services::resolve_logo_ips(json& kwargs) {
    json fresh = json::array();
    bool resolved = false;
    // The host's resolver is asked first and the fallback resolver only after it fails. Errors of
    // both are logged and not raised. Each look-up raises on an empty result, so once resolved is
    // set, fresh holds at least one address.
    try {
        fresh = host_addresses(logo_host);
        resolved = true;
        worker_log.info(logo_host_label + " domain resolved successfully. ips: " + listed(fresh),
                        kLogoDefiner);
    } catch (const std::exception& error) {
        worker_log.exception(error, kLogoDefiner);
        try {
            fresh = resolver_addresses(fallback_resolver, logo_host);
            resolved = true;
        } catch (const std::exception& fallback_error) {
            worker_log.exception(fallback_error, kLogoDefiner);
        }
    }
    // Nothing learnt: the stored addresses stay in force.
    if (!resolved) return;

    const fs::path file{std::string(Paths::Configurations::logo_ips_file)};
    const json stored = stored_logo_ips(file);
    // Lists compare element by element, so the same addresses in another order count as a change.
    // With equal lists neither the file is written nor the sets rebuilt.
    if (stored == fresh) return;
    // The file is replaced before the rebuild is requested, so the new addresses are in place when
    // that event is handled.
    write_address_file(file, json{{"logo_ips", fresh}});
    worker_log.info("Resolved IP addresses added to logo_ips file. old ips: " + listed(stored), kLogoDefiner);
    rebuild_address_sets(kwargs);
}

}  // namespace service::services
