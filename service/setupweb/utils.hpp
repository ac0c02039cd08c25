#pragma once
// The working parts behind the setup web application: the answer envelope,
// the setup site's address, and Utils, which keeps the setup password, the
// one signed-in session and its token guard, and sets up the uplinks'
// masquerading; it also reads the node (system, connections, logs,
// customization, devices) and makes and removes uplinks for the setup pages.
//
// Request values reach a command, a path, SQL or a configuration file only
// after they were checked here: a value that cannot be used raises
// std::invalid_argument before anything changes.
//
// Password: kept only as a crypt(3) hash (yescrypt) in `password_file`
// (0600). Until a password is stored, the installation's initial password
// (its hash in `default_password_file`) is the one in force.
//
// Session: a sign-in makes a token of 128 random bits (hex) and replaces any
// earlier session; the token travels as "Authorization: Bearer <token>" and
// lapses after `idle_timeout` without a guarded request.
//
// The session and the sign-in refusals live in `session_file` (0600), under
// its lock, so that every worker process of the setup service, and one that
// replaces a worker that ended, sees the same session and the same refusals.
//
// One Utils serves every request: its operations may run on many threads
// and in many processes at once. Building one has no side effect.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "library/helper/settings.hpp"
#include "platform/http_server.hpp"
#include "service/setupweb/password.hpp"

namespace service::setupweb::utils {

using json = nlohmann::ordered_json;
using platform::http_server::Handler;
using platform::http_server::Reply;
using platform::http_server::Request;
using Clock = std::chrono::steady_clock;

// The fields of an answer; those left unset are left out.
struct Fields {
    std::optional<bool> status;
    std::optional<json> messages;
    std::optional<json> results;
};

// The answer envelope: `status`, `messages`, `results`, in that order, each
// only when given.
json response(const Fields& fields);

// The error object of a failure answer.
json error_object(const std::string& code, const std::string& description);

// The envelope as an HTTP answer with `status_code`.
Reply answer(const Fields& fields, int status_code);

// The base address of a site of the node or the cloud ("setup": the setup
// site), without a trailing slash.
std::string get_url(const std::string& service);

struct Settings {
    std::filesystem::path password_file = kPasswordFile;
    std::filesystem::path default_password_file = kDefaultPasswordFile;
    // The clear text of a random initial password, removed once the
    // password was changed.
    std::filesystem::path initial_password_file = kInitialPasswordFile;
    // The session and the sign-in refusals, shared by the service's workers.
    std::filesystem::path session_file = "/etc/vesk/setup_session.json";
    std::chrono::seconds idle_timeout = std::chrono::minutes(30);
    // Refused sign-ins from one address within `refusal_window` after which
    // that address is turned away for `refusal_block`.
    std::size_t refusals_allowed = 10;
    std::chrono::seconds refusal_window = std::chrono::minutes(1);
    std::chrono::seconds refusal_block = std::chrono::minutes(1);
    // The budget of all addresses together, since a LAN client can take a
    // new address for each try: past `site_refusals_allowed` refused
    // sign-ins within `site_refusal_window`, the site checks one sign-in at
    // a time and the next only `site_refusal_spacing` after the last
    // refusal, until `site_refusal_window` passes without one. The right
    // password still signs in whenever its turn comes.
    std::size_t site_refusals_allowed = 30;
    std::chrono::seconds site_refusal_window = std::chrono::minutes(10);
    std::chrono::seconds site_refusal_spacing = std::chrono::minutes(1);
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    // The setup server's own log, the file of the site's own logger
    // (setupweb's LogHelper), and the customization the installation may
    // bring: a JSON object with `logo_url` and `alias`.
    std::filesystem::path setup_log = "/var/log/setup-server.log";
    std::filesystem::path site_log =
        std::string(library::helper::settings::Paths::Logs::Files::setup_site_log);
    std::filesystem::path customization_file = "/etc/vesk/customization.json";

    // The defaults, with the idle time-out in minutes from
    // VESK_SETUP_IDLE_MINUTES when it holds a whole number above 0: the
    // environment's, or else the line of the installation settings.
    static Settings from_environment(
        const std::filesystem::path& installation_settings = kInstallationSettings);
};

struct SessionState;

// Raised by an uplink change asked for while another one runs.
class UplinksBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a sign-in's reservation got: its turn, or the seconds to wait.
struct SignInTurn {
    bool reserved = false;
    std::chrono::seconds retry_after{0};
    explicit operator bool() const { return reserved; }
};

// The shortest new setup password taken, in characters.
inline constexpr std::size_t kMinimumPasswordLength = 8;

class Utils {
public:
    Utils();
    explicit Utils(Settings settings);
    ~Utils();
    Utils(const Utils&) = delete;
    Utils& operator=(const Utils&) = delete;

    // For every uplink row of `network_interfaces` (type "wan" or "pppoe")
    // whose name is a valid interface name: the NAT rule masquerading what
    // leaves through it, added when absent. Raises when a rule cannot be added.
    void add_masquerade_rule();

    // `handler` behind the sign-in check: it runs only for a request that
    // carries the current session's token; any other request is answered 401
    // here.
    Handler token_required(Handler handler);

    // Whether `password` (any JSON value; only text can match) is the setup
    // password in force. Raises when no password is set at all (the
    // installation wrote no initial one).
    bool validate_password(const json& password);
    // Begins a new session, ending any earlier one; gives its token.
    std::string generate_token();
    // Ends the session.
    void destroy_token();
    // True while the initial password is the one in force.
    bool check_password();
    // The password change, as the whole answer: 403 for a wrong current
    // password (the session stands), 400 when the new password and its
    // confirmation differ or the new one is shorter than
    // kMinimumPasswordLength characters, 200 once the new one is stored (the
    // initial password's clear text is removed then).
    Reply update_password(const json& current_password, const json& new_password,
                          const json& confirm_password);

    // Sign-in throttling by client address and over all of them. A sign-in
    // (or a password change, whose current password is a sign-in of its
    // own) first reserves its attempt, before the slow password check; it
    // is turned away when the address is (its refusals and the attempts
    // still being checked have reached `refusals_allowed`: wait
    // `refusal_block`) or the site is (see `site_refusals_allowed`: wait
    // for the next turn). Each reserved attempt is settled once, as refused
    // or not; one never settled stops counting after `refusal_window`.
    SignInTurn reserve_sign_in(const std::string& address);
    void settle_sign_in(const std::string& address, bool refused);

    // Whether a browser page of `origin` ("scheme://host[:port]") belongs to
    // the setup site: the setup host or one of the node's own addresses.
    bool allowed_origin(const std::string& origin) const;

    const Settings& settings() const { return settings_; }

    // --- the node: system, connections, logs, customization, devices

    // {"hostname", "version" (the installed software's), "uptime" (seconds)}.
    json get_system_information();
    // {"cpu", "memory", "load", "disk"}: the health figures of the node.
    json get_system_usage();
    // "shutdown -h now" and "shutdown -r now"; a command that fails raises.
    bool shutdown_system();
    bool restart_system();
    // Whether the public address service answers (at most 5 s in all).
    bool check_internet_connection();
    // Whether the node signs in at the cloud; false also for a node without
    // its cloud credentials.
    bool check_cloud_connection();
    // {"site": [...], "setup": [...], "worker": [...]}: the last lines of
    // the setup site's own log (its sign-ins, edits and their failures), of
    // the setup server's log and of the worker's log, oldest first.
    json get_logs();
    // {"logo_url", "alias"} of the installation's customization, or false
    // when there is none.
    json check_customization();
    // The `device` row of the one IP address `address` (an empty map for
    // an address no device has). Raises std::invalid_argument for anything
    // but one address.
    json get_device_information(const std::string& address);

    // --- uplinks
    //
    // One uplink change (edit or close) at a time: a change asked for while
    // another runs is refused at once (an edit answers 400 with code
    // "InterfaceError", a close raises UplinksBusy), never kept waiting. An
    // edit alone is answered within the front's 300 s for its route: it dials
    // at most three times (its own bring-up and, when that fails, one for
    // each uplink it puts back; a device carries one uplink: the one it
    // rewrote or replaced there, and the record of its id on another device),
    // each ifup killed after 60 s, the shaping script a failed edit runs
    // again after 30 s, and every other command it runs is killed after 10 s
    // and normally ends in well under a second. Waiting behind another edit
    // could double that.

    // Every row of `network_interfaces` (secrets masked), each with the
    // `link_state` of its link on the host (null when there is none); the
    // `ip` of a DHCP uplink's row, which keeps none, is the IPv4 address its
    // link holds when it holds one.
    json get_interface_information();
    // The same for the bridge rows.
    json get_bridge_interfaces();
    // Makes `interface` (with `vlan_id`, its VLAN sub-interface) a PPPoE
    // uplink: creates the record or updates the record `private_id`, saves
    // and dials it. The whole answer: 200 with `status` true, or 400 with
    // code "InterfaceError" naming the step that failed and why (the first
    // line the dial or ifup said, or for DHCP that no lease came within the
    // wait), then for each uplink the edit replaced whether it is back. A
    // request value that cannot be used (a password beginning with "@", a
    // gateway that is the address itself or the network's) raises
    // std::invalid_argument before anything changes.
    Reply edit_pppoe_interface(const json& private_id, const json& interface, const json& username,
                               const json& password, const json& vlan_id);
    struct WanEdit {
        json private_id;
        json interface;
        json ip;
        json network;
        json gateway;
        json vlan_id;
        bool dhcp = false;
    };
    // The same for an Ethernet uplink with a static address (`ip` in
    // `network`, through `gateway`) or, with `dhcp`, an address from DHCP.
    Reply edit_wan_interface(const WanEdit& edit);
    // Takes the uplink `private_id` down and removes it; false when no
    // uplink has that id. Raises std::invalid_argument for an id that is no
    // whole number, UplinksBusy while another uplink change runs.
    bool close_interface(const json& private_id);
    // Writes the configuration file of the PPPoE uplink `interface_id` from
    // its row (library.network's writer): false when there is no such row.
    // An id that names no file raises.
    bool set_iface_config(const json& interface_id);

private:
    std::optional<std::string> hash_in_force() const;
    bool token_accepted(const std::string& token);
    // Runs `change` on the shared session state under its locks and stores
    // the state again when `change` says it changed it.
    template <typename Change>
    auto with_state(Change&& change);

    Settings settings_;
    // The threads of this process one at a time; the file's lock does the
    // same for the processes.
    std::mutex mutex_;
    // One uplink change at a time.
    std::mutex uplinks_mutex_;
    // The session state as this process last read or wrote it (under
    // `mutex_`): what stands when the file is found damaged.
    std::unique_ptr<SessionState> last_good_;
};

}  // namespace service::setupweb::utils
