/*
 * Builds the configuration, keys and certificates of OpenVPN servers from JSON values and puts
 * them in force through system services. Values are checked, rendered through templates and staged
 * beside their targets; then the server is stopped, the staged files are renamed into place and
 * the server is started, so a refused value leaves the running server untouched. A site tunnel's
 * paths derive from its interface name, and its certificate set writes into the key folder the
 * tunnel's server uses. The remote-access server has fixed paths. Makers at the end offer all
 * three through the module loader.
 */
#include "library/vpn/openvpn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::vpn::openvpn {

namespace fs = std::filesystem;
namespace settings = library::helper::settings;
using helper::helper::Helper;
using settings::Paths;

namespace {

// Private keys are for the owner alone; configuration and certificates may be read by others, and
// the init script must also be executable.
constexpr mode_t key_mode = 0600;
constexpr mode_t file_mode = 0644;
constexpr mode_t script_mode = 0755;

std::string quote(const std::string& value) {
    return platform::process::shell_quote(value);
}

// A command that fails gives false here; most callers go on regardless and let the final start
// decide the result.
bool run(const std::string& command_line) {
    return Helper::run_process(command_line).successful;
}

// The message names the key and not its value, so nothing from the record ends up in the error
// text. Being noreturn, it lets a check stand as a plain statement before code that relies on it.
[[noreturn]] void refuse(const std::string& key) {
    throw ConfigurationError("OpenVPN configuration: unusable " + key);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

bool is_address_text(const json& value) {
    return value.is_string() && platform::ipaddr::address_of(value.get<std::string>()).has_value();
}

// The test for the key must come first: reading a missing key of a const JSON object is undefined
// behaviour. Null counts as absent, which makes the checks built on this skip it.
bool present(const json& map, const char* key) {
    return map.contains(key) && !map[key].is_null();
}

// New files are written beside their targets before anything else changes
// and put in place together by commit(), one rename each. Files never
// committed are removed again.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        // This also runs when an exception unwinds the caller, so a render or write that fails
        // halfway leaves no temporary files, some of which may hold keys.
        for (const auto& file : files_)
            if (!file.done) ::unlink(file.temporary.c_str());
    }

    void add(const fs::path& target, const std::string& content, mode_t mode) {
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        // The temporary file sits in the target's own folder because rename cannot cross file
        // systems. For "/x/ca.crt" the pattern is "/x/.ca.crt.XXXXXX"; mkstemp overwrites the six
        // X in place, so afterwards the string is the real file name.
        std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        // mkstemp creates the file owner-only: a key is never readable by others.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
        // Recorded before the first write, so that the destructor finds the file if any later step
        // throws.
        files_.push_back({pattern, target, false});
        const auto fail = [&](const char* what) {
            // The error number is saved first, since close may overwrite it.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), what + target.string());
        };
        // The mode is set on the open descriptor before any content goes in, and unlike a mode
        // given at creation it is not narrowed by the process's umask.
        if (::fchmod(fd, mode) != 0) fail("cannot set the mode of ");
        std::size_t written = 0;
        // write may take only part of the content, so the loop goes on from the count reached; a
        // call interrupted by a signal is repeated and not treated as an error.
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write ");
            }
            written += static_cast<std::size_t>(n);
        }
        // The content is flushed before the rename, so that after a crash the target's name does
        // not stand for a file whose data had not reached the disk.
        if (::fsync(fd) != 0) fail("cannot flush ");
        if (::close(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
    }

    // Puts every file in place, in the order added.
    void commit() {
        // Each rename replaces its target in one step, but the set as a whole is not one step: if
        // the third of five fails, the first two stay in place and the destructor removes the
        // other three. Callers stop the server before this, so that it does not run on a mixed
        // set.
        for (auto& file : files_) {
            if (::rename(file.temporary.c_str(), file.target.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot replace " + file.target.string());
            file.done = true;
        }
    }

private:
    struct File {
        std::string temporary;
        fs::path target;
        // Set once the rename is done; from then on the temporary name no longer exists and the
        // destructor must leave it alone.
        bool done;
    };
    std::vector<File> files_;
};

void make_folders(std::initializer_list<std::string> folders) {
    for (const auto& folder : folders) {
        std::error_code ignored;
        // Errors are dropped here. A folder that could not be made shows up later, when
        // Staging::add cannot create a file in it and throws.
        fs::create_directories(folder, ignored);
    }
}

// Drops every line whose value came out empty: a rendered "option " (a
// line ending in a blank) stands for an option without a value.
std::string without_empty_options(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // "port 1194\nlocal \nverb 3\n" becomes "port 1194\nverb 3\n": the dropped line takes its
        // newline with it. Only a trailing blank marks an empty option, so wholly empty lines
        // stay, and a last line without a newline stays without one.
        if (!line.empty() && line.back() == ' ') continue;
        out += line;
        if (end != std::string::npos) out += '\n';
    }
    return out;
}

// The remote-access server's address lines for "NETWORK FIRST LAST": the
// server takes the first assignable address, the clients the rest.
std::string address_pool(const std::string& section) {
    const std::string text = trimmed(section);
    const auto blank = text.find(' ');
    const auto second = text.find(' ', blank + 1);
    if (blank == std::string::npos || second == std::string::npos)
        throw platform::templates::TemplateError("address pool needs a network and two addresses");
    const auto network = platform::ipaddr::parse_network(text.substr(0, blank), true);
    const auto first = platform::ipaddr::parse_address(text.substr(blank + 1, second - blank - 1));
    const auto last = platform::ipaddr::parse_address(text.substr(second + 1));
    platform::ipaddr::Address next = first;
    next.value += 1;
    const std::string server = platform::ipaddr::to_string(first);
    if (network.first.version == 4) {
        // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24
        // shifts by 8 and gives 255.255.255.0.
        const uint32_t mask = network.prefix == 0 ? 0 : ~uint32_t{0} << (32 - network.prefix);
        platform::ipaddr::Address netmask{4, mask};
        const std::string mask_text = platform::ipaddr::to_string(netmask);
        return "ifconfig " + server + " " + mask_text + "\nifconfig-pool " +
               platform::ipaddr::to_string(next) + " " + platform::ipaddr::to_string(last) + " " + mask_text +
               "\npush \"topology subnet\"\n" + "push \"route-gateway " + server + "\"";
    }
    // The IPv6 pool option takes a start address with a prefix length and no end, so the last
    // address does not appear in this output.
    const std::string prefix = std::to_string(network.prefix);
    return "ifconfig-ipv6 " + server + "/" + prefix + " " + server + "\nifconfig-ipv6-pool " +
           platform::ipaddr::to_string(next) + "/" + prefix;
}

// Renders `name` from the template folder with `data`; values may hold no
// control character. Each of `fixed` is a section that writes one fixed
// text ({{#pki_dir}}{{/pki_dir}}), whatever the map holds.
std::string render(const char* name, const json& data, const std::map<std::string, std::string>& fixed) {
    platform::templates::Options options;
    // Without this, a line break inside a value could add an option line of its own to a
    // configuration file or a command to the init script.
    options.escape = platform::templates::refuse_control_characters;
    options.filters["skip_empty"] = without_empty_options;
    options.filters["address_pool"] = address_pool;
    // The filter keeps its own copy of the text and ignores the section's content. A fixed section
    // named like a filter registered above would replace it.
    for (const auto& [section, text] : fixed)
        options.filters[section] = [text](const std::string&) { return text; };
    const fs::path folder{std::string(Paths::Assets::vpn)};
    return platform::templates::render_file(platform::templates::find(folder, name), data, options);
}

// A content handed over for a file: text, or nothing.
enum class Content { text, missing, unusable };
// An empty text still counts as text. Keeping null apart from other types lets the tunnel's
// renew_ca accept an optional file that was not sent while refusing one sent as, say, a number.
Content content_of(const json& value) {
    if (value.is_null()) return Content::missing;
    return value.is_string() ? Content::text : Content::unusable;
}

// A client id as the stem of its file names, or nothing when refused: a
// text or a whole number (its decimal text), holding no "/" and no NUL.
std::optional<std::string> client_stem(const json& user_id) {
    std::string stem;
    if (user_id.is_string())
        stem = user_id.get<std::string>();
    else if (user_id.is_number_integer())
        stem = user_id.dump();
    else
        return std::nullopt;
    // The stem is joined into paths under the key folders, and a slash would lead into another
    // folder. The number 42 and the text "42" give the same stem, so either form finds the same
    // client's files.
    if (stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos) return std::nullopt;
    return stem;
}

// Deletes a regular file; a missing one (or anything else) is left alone.
void remove_regular(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the entry itself, so a symbolic link is not a regular file here and
    // stays, even when it points to one.
    if (fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path);
}

bool is_domain_piece(const std::string& piece) {
    // Empty pieces pass, because splitting "a,,b" or a list with a trailing comma produces them.
    return piece.empty() || platform::ipaddr::is_host_name(piece);
}

// Both servers name their CRL, and openvpn does not start while that file
// is missing: a node that never revoked anyone has had no CRL from the
// cloud. The list it starts with is an empty one signed by the CA (its
// next update far off: the cloud's list replaces it at the first
// revocation). Nothing when the CA and its key cannot sign one; the
// server's start then tells.
std::optional<std::string> empty_crl(const std::string& ca_crt, const std::string& ca_key) {
    // mkdtemp makes a new folder open to the owner only, which matters because a copy of the CA
    // key is written into it.
    std::string folder = (fs::temp_directory_path() / "vesk-crl.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
    const fs::path work(folder);
    std::optional<std::string> crl;
    try {
        Staging files;
        files.add(work / "ca.crt", ca_crt, key_mode);
        files.add(work / "ca.key", ca_key, key_mode);
        // The index is openssl's database of issued and revoked certificates; with no entries in
        // it, the signed list revokes nobody.
        files.add(work / "index.txt", "", key_mode);
        files.add(work / "ca.cnf",
                  "[ca]\ndefault_ca = crl\n[crl]\ndatabase = " + (work / "index.txt").string() +
                      "\ndefault_md = sha256\n",
                  key_mode);
        files.commit();
        // With -batch and -passin openssl asks nothing at a terminal, and the run is bounded in
        // time. The list stays valid for 3650 days, about ten years.
        const auto made = platform::process::run_args(
            {"openssl", "ca", "-batch", "-gencrl", "-crldays", "3650", "-passin", "pass:", "-config",
             (work / "ca.cnf").string(), "-keyfile", (work / "ca.key").string(), "-cert",
             (work / "ca.crt").string(), "-out", (work / "crl.pem").string()},
            30);
        if (!made.timed_out && made.status == 0) {
            std::ifstream file(work / "crl.pem");
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // An output file that is missing or empty reads as an empty text and counts as no
            // list.
            if (!text.empty()) crl = text;
        }
    } catch (const std::exception&) {
        // Any failure here means no list, not a failed certificate renewal; the caller carries on
        // without staging one.
        crl.reset();
    }
    std::error_code ignored;
    // Reached after success and after a caught failure alike, since the folder holds the CA key. A
    // failing clean-up does not change the result.
    fs::remove_all(work, ignored);
    return crl;
}

// Stages an empty CRL at `path` when no CRL lies there yet; a list in
// place, the cloud's, is kept.
void stage_first_crl(Staging& staging, const fs::path& path, const std::string& ca_crt,
                     const std::string& ca_key) {
    std::error_code error;
    // The entry itself is tested, not what it points to, so even a dangling symbolic link counts
    // as a list in place and is not replaced.
    if (fs::exists(fs::symlink_status(path, error))) return;
    // The list joins the caller's other staged files and goes in with the same commit, so this
    // must be called before that commit.
    if (const auto crl = empty_crl(ca_crt, ca_key)) staging.add(path, *crl, file_mode);
}

}  // namespace

// Takes a whole number or its digits as text, from 1 to 65535. 1194 and "1194" pass; 1194.0, an
// empty text and "000080" (six characters) do not.
bool is_port(const json& value) {
    long long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 5) return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole text must be consumed: for "1194x" parsing succeeds but stops before the "x",
        // so it is refused. "70000" gets through here and fails the range check below.
        if (error != std::errc() || end != text.data() + text.size()) return false;
    } else {
        return false;
    }
    return port >= 1 && port <= 65535;
}

bool is_protocol(const json& value) {
    // The words are matched exactly, so "UDP" in capitals is refused.
    if (!value.is_string()) return false;
    const std::string& word = value.get_ref<const std::string&>();
    return word == "udp" || word == "tcp" || word == "udp4" || word == "udp6" || word == "tcp4" ||
           word == "tcp6";
}

bool is_interface_type(const json& value) {
    return value == json("tun") || value == json("tap");
}

// ---------------------------------------------------------------------------
// The server of one site tunnel.

EdgeServerTunnel::EdgeServerTunnel(const std::string& name_)
    : name(name_), pause([](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }) {
    // This check comes before any path is built: the name goes into folder names, the init
    // script's path and a recursive delete in self_destruct.
    if (!helper::helper::is_interface_name(name)) refuse("tunnel name");
    configuration_directory = std::string(Paths::System::edge_vpn_conf) + name;
    configuration = configuration_directory + "/" + name + "-tunnel.conf";
    // No trailing slash here, unlike EdgeTunnelCertificate::pki_dir, which is the same folder with
    // one; the render functions therefore add it themselves.
    pki_dir = std::string(Paths::System::edge_pki_dir) + "/" + name + "-pki";
    init_script_path = "/etc/init.d/" + name + "-tunnel";
    // Constructing the object already creates folders on disk; renew_ca of the certificate set
    // relies on that.
    make_folders({std::string(Paths::System::edge_vpn_conf), configuration_directory,
                  std::string(Paths::System::edge_pki_dir), pki_dir});
}

bool EdgeServerTunnel::start() {
    return run("service " + quote(service_name()) + " start");
}

bool EdgeServerTunnel::stop() {
    return run("service " + quote(service_name()) + " stop");
}

bool EdgeServerTunnel::restart() {
    // The result is ignored so that a server that was not running is still started. The wait goes
    // through the pause member, which can be replaced to avoid really sleeping.
    stop();
    pause(std::chrono::seconds(3));
    return start();
}

// Checks the known keys and returns a copy for the templates. Absent and null entries pass, so one
// check serves maps that carry different subsets of the keys; keys not listed here are copied
// unchecked.
json EdgeServerTunnel::template_data(const json& configuration) {
    if (!configuration.is_object()) refuse("map");
    // dump raises on text that is not valid UTF-8, so this round trip refuses such values as well
    // as making an independent copy.
    json data = json::parse(configuration.dump());
    if (present(data, "interface_name") &&
        !(data["interface_name"].is_string() &&
          helper::helper::is_interface_name(data["interface_name"].get<std::string>())))
        refuse("interface_name");
    // Only the type is checked here, because the name is not used as an interface in every map;
    // render_init_script applies the stricter rule.
    if (present(data, "name") && !data["name"].is_string()) refuse("name");
    // The id goes into the hook command lines.
    if (present(data, "id") && !platform::json_text::whole_number(data["id"], 0)) refuse("id");
    if (present(data, "port") && !is_port(data["port"])) refuse("port");
    if (present(data, "protocol") && !is_protocol(data["protocol"])) refuse("protocol");
    if (present(data, "interface_type") && !is_interface_type(data["interface_type"]))
        refuse("interface_type");
    for (const char* key : {"ip", "network_ip", "netmask"})
        if (present(data, key) && !is_address_text(data[key])) refuse(key);
    // The node's public address may be unknown: an empty text.
    if (present(data, "public_ip") && data["public_ip"] != json("") && !is_address_text(data["public_ip"]))
        refuse("public_ip");
    if (present(data, "network") &&
        !(data["network"].is_string() && platform::ipaddr::network_of(data["network"].get<std::string>())))
        refuse("network");
    return data;
}

namespace {

struct TunnelFiles {
    std::string init_script;
    std::string server_configuration;
    std::string client_common;
};

// Expects the small map made by init_configuration, whose "name" is the record's interface_name;
// that is why the refusal below reports interface_name.
std::string render_init_script(const EdgeServerTunnel& tunnel, const json& configuration) {
    const json data = EdgeServerTunnel::template_data(configuration);
    // The name enters a root shell script: the interface name's rule.
    if (present(data, "name") && !helper::helper::is_interface_name(data["name"].get<std::string>()))
        refuse("interface_name");
    return render("edge-vpn.template", data,
                  {{"configuration", tunnel.configuration}, {"service", tunnel.service_name()}});
}

std::string render_server(const EdgeServerTunnel& tunnel, const json& configuration) {
    return render("edge_server.conf.template", EdgeServerTunnel::template_data(configuration),
                  {{"pki_dir", tunnel.pki_dir + "/"}});
}

std::string render_common(const EdgeServerTunnel& tunnel, const json& configuration) {
    return render("client-common.txt", EdgeServerTunnel::template_data(configuration),
                  {{"pki_dir", tunnel.pki_dir + "/"}});
}

// Reduces the record to what the init script needs: {"interface_name": "tun5", "port": 1194}
// becomes {"name": "tun5"}. A missing interface name becomes null.
json init_configuration(const json& configuration) {
    if (!configuration.is_object()) refuse("map");
    return {{"name", configuration.contains("interface_name") ? configuration["interface_name"] : json()}};
}

}  // namespace

void EdgeServerTunnel::generate_init_script(const json& init) {
    Staging staging;
    staging.add(init_script_path, render_init_script(*this, init), script_mode);
    staging.commit();
    // systemd builds its unit for an init.d script when it reloads, so the reload must come before
    // enable.
    run("systemctl daemon-reload");
    run("systemctl enable " + quote(service_name()));
}

// Replaces the file without restarting anything; a running server keeps its old settings until it
// is next restarted.
void EdgeServerTunnel::generate_server_configuration(const json& configuration_map) {
    Staging staging;
    staging.add(configuration, render_server(*this, configuration_map), file_mode);
    staging.commit();
}

void EdgeServerTunnel::generate_switch_common(const json& configuration_map) {
    Staging staging;
    staging.add(pki_dir + "/client-common.txt", render_common(*this, configuration_map), file_mode);
    staging.commit();
}

bool EdgeServerTunnel::configure(const json& configuration_map) {
    const json init = init_configuration(configuration_map);
    // Everything is checked, rendered and written beside its target before
    // the running server is touched.
    Staging staging;
    // If any of the three renders or writes throws, the files staged so far are removed and
    // neither the old files nor the service have been touched.
    staging.add(init_script_path, render_init_script(*this, init), script_mode);
    staging.add(configuration, render_server(*this, configuration_map), file_mode);
    staging.add(pki_dir + "/client-common.txt", render_common(*this, configuration_map), file_mode);
    // Stopping before the commit means the old init script is still in place to stop the server it
    // started. The result is ignored, since on a first configuration there is nothing to stop.
    stop();
    staging.commit();
    run("systemctl daemon-reload");
    run("systemctl enable " + quote(service_name()));
    // Only the start decides the result; a failing reload or enable shows up here if it keeps the
    // service from starting.
    return start();
}

bool EdgeServerTunnel::self_destruct() {
    // Stop and disable need the init script, so both come before its removal. No step here touches
    // pki_dir, and the result is true whatever the commands report.
    stop();
    // A unit left enabled without its script would fail at every boot.
    run("systemctl disable " + quote(service_name()));
    std::error_code ignored;
    fs::remove(init_script_path, ignored);
    // The name is an interface name, so this is the tunnel's own folder,
    // never the parent every tunnel shares.
    fs::remove_all(configuration_directory, ignored);
    // Reloading after the script is gone makes systemd forget the unit it had built from it.
    run("systemctl daemon-reload");
    run(quote(std::string(Paths::Scripts::delete_tunnel_interface)) + " " + quote(name));
    return true;
}

// ---------------------------------------------------------------------------
// The certificate set of one tunnel server.

EdgeTunnelCertificate::EdgeTunnelCertificate(const json& interface_id, const std::string& name_)
    : id(interface_id), name(name_), log(std::string(Paths::Logs::Tags::worker)) {
    if (!helper::helper::is_interface_name(name)) refuse("tunnel name");
    // The constructor only forms the path; init_pki makes the folders.
    pki_dir = std::string(Paths::System::edge_pki_dir) + "/" + name + "-pki/";
}

// add_client and remove_client write below these folders without making them, so this must have
// run once before, as it does in renew_ca.
void EdgeTunnelCertificate::init_pki() {
    make_folders({std::string(Paths::System::edge_pki_dir), pki_dir, pki_dir + "reqs", pki_dir + "issued",
                  pki_dir + "private"});
}

// Fetches the set from the cloud and installs it through renew_ca. An empty answer gives null and
// changes no file; otherwise the caller receives the answer itself, not renew_ca's result.
json EdgeTunnelCertificate::update_certificates() {
    std::string id_text;
    if (id.is_number_integer()) {
        id_text = id.dump();
    } else if (id.is_string() && !id.get<std::string>().empty() &&
               id.get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
        // The id becomes part of the request path, so text is limited to decimal digits.
        id_text = id.get<std::string>();
    } else {
        refuse("interface id");
    }
    helper::api::Cloud cloud;
    helper::api::Call call;
    call.service = "config";
    call.endpoint = "/interfaces/private/" + id_text + "/certificates";
    const json answer = cloud.request(call);
    if (!platform::json_text::truthy(answer)) return nullptr;
    if (!answer.is_object()) throw std::invalid_argument("certificate answer is not a map");
    // A key the answer lacks turns into null, which renew_ca refuses for the six required files
    // and tolerates for the list, index and request.
    const auto field = [&](const char* key) { return answer.contains(key) ? answer[key] : json(); };
    renew_ca(field("ca.crt"), field("ca.key"), field("dh.pem"), field("server.crt"), field("server.key"),
             field("ta.key"), field("crl"), field("index"), field("req"));
    return answer;
}

json EdgeTunnelCertificate::renew_ca(const json& ca_crt, const json& ca_key, const json& dh,
                                     const json& server_crt, const json& server_key, const json& ta,
                                     const json& crl, const json& index, const json& server_req) {
    // All contents are checked before a folder is made or the server stopped, so a false from
    // these two loops means nothing was changed.
    for (const json* content : {&ca_crt, &ca_key, &dh, &server_crt, &server_key, &ta})
        if (content_of(*content) != Content::text) return false;
    for (const json* content : {&crl, &index, &server_req})
        if (content_of(*content) == Content::unusable) return false;

    EdgeServerTunnel server(name);  // makes the tunnel's folders
    init_pki();
    Staging staging;
    staging.add(pki_dir + "ca.crt", ca_crt.get<std::string>(), file_mode);
    staging.add(pki_dir + "private/ca.key", ca_key.get<std::string>(), key_mode);
    staging.add(pki_dir + "issued/server.crt", server_crt.get<std::string>(), file_mode);
    staging.add(pki_dir + "private/server.key", server_key.get<std::string>(), key_mode);
    staging.add(pki_dir + "ta.key", ta.get<std::string>(), key_mode);
    staging.add(pki_dir + "dh.pem", dh.get<std::string>(), file_mode);
    // Optional contents: an empty or missing one leaves its file as it is.
    const auto optional = [&](const json& content, const std::string& path) {
        // An empty list must not overwrite the one in force, as that would lose the revocations it
        // holds.
        if (content.is_string() && !content.get<std::string>().empty())
            staging.add(path, content.get<std::string>(), file_mode);
    };
    optional(crl, pki_dir + "crl.pem");
    optional(server_req, pki_dir + "reqs/server.req");
    optional(index, pki_dir + "index.txt");
    // A list from the cloud takes precedence; only without one is a first, empty list made, and
    // then only if none lies there yet.
    if (!crl.is_string() || crl.get<std::string>().empty())
        stage_first_crl(staging, pki_dir + "crl.pem", ca_crt.get<std::string>(), ca_key.get<std::string>());

    // The certificate, key and CA belong together, so they are exchanged while the server is down
    // and it starts on the complete new set.
    server.stop();
    staging.commit();
    return EdgeServerTunnel(name).start();
}

json EdgeTunnelCertificate::add_client(const json& user_id, const json& crt, const json& key) {
    // Null, 0 and an empty text all count as no id.
    if (!platform::json_text::truthy(user_id)) {
        log.error("No client id provided.", "openvpn.Switch.add_client");
        return false;
    }
    const auto stem = client_stem(user_id);
    if (!stem) return false;
    if (content_of(crt) != Content::text || content_of(key) != Content::text) {
        log.error("No client certificate or key provided.", "openvpn.Switch.add_client");
        return false;
    }
    Staging staging;
    // For client 42 this writes issued/42.crt and private/42.key, committed together so that a
    // failing write of the key does not leave a new certificate behind. The server is neither
    // restarted nor reloaded.
    staging.add(pki_dir + "issued/" + *stem + ".crt", crt.get<std::string>(), file_mode);
    staging.add(pki_dir + "private/" + *stem + ".key", key.get<std::string>(), key_mode);
    staging.commit();
    return true;
}

json EdgeTunnelCertificate::remove_client(const json& user_id, const json& crl) {
    if (!platform::json_text::truthy(user_id)) {
        log.error("No client id provided.", "opepvn.remove_client");
        return false;
    }
    const auto stem = client_stem(user_id);
    if (!stem) return false;
    if (!crl.is_string() || crl.get<std::string>().empty()) {
        log.error("No CRL file provided.", "opepvn.Switch.remove_client");
        return false;
    }
    Staging staging;
    // The new list is written out before any deletion: if it cannot be stored, the exception
    // leaves the client's files and the old list as they were.
    staging.add(pki_dir + "crl.pem", crl.get<std::string>(), file_mode);
    remove_regular(pki_dir + "issued/" + *stem + ".crt");
    remove_regular(pki_dir + "private/" + *stem + ".key");
    remove_regular(pki_dir + "reqs/" + *stem + ".req");
    staging.commit();
    return true;
}

// ---------------------------------------------------------------------------
// The remote-access server.

Client::Client()
    : configurtion_path(std::string(Paths::System::openvpn_client_conf)),
      main_dir("/etc/openvpn/"),
      pki_dir(main_dir + "easy-rsa/pki/"),
      pause([](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }) {}

bool Client::start() {
    return run("service openvpn@server start");
}

bool Client::stop() {
    return run("service openvpn@server stop");
}

bool Client::reload() {
    return run("service openvpn@server reload");
}

bool Client::restart() {
    // As with the site tunnel, a failing stop does not prevent the start.
    stop();
    pause(std::chrono::seconds(3));
    return start();
}

// Collects what the clients' common file needs: three entries of the record plus the node's DNS
// settings. Other keys of the record are left out of the result.
json Client::common_configuration(const json& configuration) {
    if (!configuration.is_object()) refuse("map");
    const json dns = Helper::get_dns_settings();
    // The two default servers stand in only when the key is absent; a null or a single text under
    // that key is refused.
    const json servers =
        dns.contains("dns_servers") ? dns["dns_servers"] : json::array({"1.1.1.1", "1.0.0.1"});
    if (!servers.is_array()) refuse("dns_servers");
    for (const json& server : servers) {
        if (!server.is_string()) refuse("dns_servers");
        const std::string text = trimmed(server.get<std::string>());
        // Blank entries pass. Trimming serves the check alone; the list goes on to the template
        // with its texts unchanged.
        if (!text.empty() && !platform::ipaddr::address_of(text)) refuse("dns_servers");
    }
    const json domain = dns.contains("domain") ? dns["domain"] : json(false);
    // Stays false when no domain is set, so the template can tell "none" from a list.
    json domains = false;
    if (platform::json_text::truthy(domain)) {
        if (!domain.is_string()) refuse("domain");
        std::string text = trimmed(domain.get<std::string>());
        // "corp.example, lab.example" becomes "corp.example,lab.example" and then two pieces;
        // "a,,b" gives "a", an empty piece and "b".
        std::erase(text, ' ');
        domains = json::array();
        std::size_t start = 0;
        while (true) {
            const auto comma = text.find(',', start);
            // Without a further comma the length is npos, which takes the rest of the text as the
            // last piece.
            const std::string piece = text.substr(start, comma == std::string::npos ? comma : comma - start);
            if (!is_domain_piece(piece)) refuse("domain");
            domains.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    const auto entry = [&](const char* key) {
        return configuration.contains(key) ? configuration[key] : json();
    };
    return {{"interface_type", entry("interface_type")},
            {"port", entry("port")},
            {"public_ip", entry("public_ip")},
            {"dns_servers", servers},
            {"domains", domains}};
}

namespace {

// The checked template data of the remote-access server's files.
json client_data(const json& configuration) {
    // Reuses the site tunnel's checks and adds those for the two pool addresses, which configure
    // derives and the address_pool filter parses. Unlike them, a dns_servers entry that is null is
    // refused.
    json data = EdgeServerTunnel::template_data(configuration);
    for (const char* key : {"first_assignable_ip", "last_assignable_ip"})
        if (present(data, key) && !is_address_text(data[key])) refuse(key);
    if (data.contains("dns_servers") && !data["dns_servers"].is_array()) refuse("dns_servers");
    return data;
}

std::string render_client_server(const Client& client, const json& configuration) {
    // The pki_dir section yields main_dir here, the folder where Client::renew_ca puts the
    // server's files, and not the member pki_dir, which holds the clients' certificates.
    return render("server.conf.template", client_data(configuration), {{"pki_dir", client.main_dir}});
}

std::string render_client_common(const Client& client, const json& configuration) {
    return render("client-common.txt", client_data(configuration), {{"pki_dir", client.main_dir}});
}

}  // namespace

void Client::generate_server_configuration(const json& configuration) {
    Staging staging;
    staging.add(configurtion_path, render_client_server(*this, configuration), file_mode);
    staging.commit();
}

void Client::generate_client_common(const json& configuration) {
    Staging staging;
    staging.add(main_dir + "client-common.txt", render_client_common(*this, configuration), file_mode);
    staging.commit();
}

// Derives the address pool, renders both files and restarts the server on them. The caller's map
// gains the two pool addresses even when a later step throws.
bool Client::configure(json& configuration) {
    if (!configuration.is_object()) refuse("map");
    const json network = configuration.contains("network") ? configuration["network"] : json();
    if (!network.is_string()) refuse("network");
    // A /30 has four addresses, so size_minus_one is 3 and it passes; a /31 gives 1 and is
    // refused.
    const auto pool = platform::ipaddr::network_of(network.get<std::string>(), true);
    // Fewer than four addresses leave no room for the server and a client.
    if (!pool || pool->size_minus_one() < 3) refuse("network");
    platform::ipaddr::Address first = pool->first;
    first.value += 1;
    platform::ipaddr::Address last = pool->last();
    last.value -= 1;
    configuration["first_assignable_ip"] = platform::ipaddr::to_string(first);
    configuration["last_assignable_ip"] = platform::ipaddr::to_string(last);

    const json common = common_configuration(configuration);
    Staging staging;
    // The server file is rendered from the full map, which must already hold the pool addresses;
    // the clients' file gets the reduced one.
    staging.add(configurtion_path, render_client_server(*this, configuration), file_mode);
    staging.add(main_dir + "client-common.txt", render_client_common(*this, common), file_mode);
    stop();
    staging.commit();
    run("systemctl daemon-reload");
    return start();
}

// Stricter than the tunnel's set: an empty text is refused as well as a missing one, before
// anything is staged or stopped.
json Client::renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                      const json& server_key, const json& ta) {
    for (const json* content : {&ca_crt, &ca_key, &dh, &server_crt, &server_key, &ta})
        if (!content->is_string() || content->get<std::string>().empty()) return false;
    Staging staging;
    staging.add(main_dir + "ca.crt", ca_crt.get<std::string>(), file_mode);
    staging.add(main_dir + "ca.key", ca_key.get<std::string>(), key_mode);
    staging.add(main_dir + "server.crt", server_crt.get<std::string>(), file_mode);
    staging.add(main_dir + "server.key", server_key.get<std::string>(), key_mode);
    staging.add(main_dir + "ta.key", ta.get<std::string>(), key_mode);
    staging.add(main_dir + "dh.pem", dh.get<std::string>(), file_mode);
    // No revocation list is passed in here, so one already in place survives the renewal, and a
    // first one is made only when none exists.
    stage_first_crl(staging, main_dir + "crl.pem", ca_crt.get<std::string>(), ca_key.get<std::string>());
    stop();
    staging.commit();
    return start();
}

// The files go below pki_dir, whose folders must exist. Since the result is that of the reload,
// false can also mean that the files are in place but the server did not reload.
json Client::add_client(const json& user_id, const json& crt, const json& key) {
    const auto stem = client_stem(user_id);
    if (!stem) return false;
    if (content_of(crt) != Content::text || content_of(key) != Content::text) return false;
    Staging staging;
    staging.add(pki_dir + "issued/" + *stem + ".crt", crt.get<std::string>(), file_mode);
    staging.add(pki_dir + "private/" + *stem + ".key", key.get<std::string>(), key_mode);
    staging.commit();
    return reload();
}

json Client::remove_client(const json& user_id, const json& crl) {
    const auto stem = client_stem(user_id);
    if (!stem) return false;
    if (!crl.is_string() || crl.get<std::string>().empty()) return false;
    Staging staging;
    // The list is stored twice: in main_dir, where stage_first_crl puts the server's first one,
    // and beside the clients' certificates. Both are staged before the client's files are deleted.
    staging.add(main_dir + "crl.pem", crl.get<std::string>(), file_mode);
    staging.add(pki_dir + "crl.pem", crl.get<std::string>(), file_mode);
    remove_regular(pki_dir + "issued/" + *stem + ".crt");
    remove_regular(pki_dir + "private/" + *stem + ".key");
    remove_regular(pki_dir + "reqs/" + *stem + ".req");
    staging.commit();
    // The reload follows the commit so that the server takes up the new list.
    return reload();
}

// ---------------------------------------------------------------------------
// The makers the VPN records reach through the module loader.

namespace {

// Throws ConfigurationError for a name that is no interface name, and creates the tunnel's
// folders, as the constructor does both.
std::unique_ptr<edge_openvpn::EdgeServerTunnelPort> make_tunnel(const std::string& name) {
    return std::make_unique<EdgeServerTunnel>(name);
}

std::unique_ptr<edge_openvpn::EdgeTunnelCertificatePort> make_certificate(const json& interface_id,
                                                                          const std::string& name) {
    return std::make_unique<EdgeTunnelCertificate>(interface_id, name);
}

std::unique_ptr<edge_openvpn::ClientPort> make_client() {
    return std::make_unique<Client>();
}

// These constants are constructed while the module's static data is initialised, which registers
// the makers without any call. Each maker's signature must match its alias in edge_openvpn
// (MakeTunnel, MakeCertificate, MakeClient), since users reach it by name and call it through that
// type.
const platform::module_loader::Registration tunnel_registration{edge_openvpn::module_name,
                                                                edge_openvpn::tunnel_entry, &make_tunnel};
const platform::module_loader::Registration certificate_registration{
    edge_openvpn::module_name, edge_openvpn::certificate_entry, &make_certificate};
const platform::module_loader::Registration client_registration{edge_openvpn::module_name,
                                                                edge_openvpn::client_entry, &make_client};

}  // namespace

}  // namespace library::vpn::openvpn
