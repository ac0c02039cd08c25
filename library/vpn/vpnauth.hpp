#pragma once
// The VPN login worker: what the remote-access OpenVPN server's hooks do.
// Each hook run builds one VPNAuth and calls one operation: the password
// check signs the user in at the cloud's auth service and keeps the user's
// token; a learnt address gives the client's device a MAC address, records
// it as a device of this site and node and logs it in at the cloud's device
// service; a dropped address or a disconnection undoes that; the site
// tunnels' up and down keep the tunnel's status. The worker carries its own
// cloud client (Cloud) for the node's sign-in and the device events.
//
// A failure of the key-value store, the database or a request reaches the
// hook program, which turns it into its exit status; the exceptions are the
// calls to the device and log services once an address is learnt and
// recorded, or dropped or its client gone: the record stands, or goes,
// whatever they answer (their failures go to the event log). All cloud
// tries of one run stop at the run's deadline.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/device/device.hpp"
#include "library/helper/helper.hpp"
#include "library/system/settings.hpp"
#include "platform/ipaddr.hpp"

namespace service::services {
class Services;
}

namespace library::vpn::vpnauth {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::system::settings::RetrySession;
using library::system::settings::Sleep;
using DeviceRecord = library::device::device::Device;

// The retrying HTTP session of the worker: after a failure to connect or to
// read, at most `retries` retries with a doubling pause from `back_off`
// seconds (at most 120 s); no retry on an answer, whatever its status. With
// a deadline no try starts, and no pause runs, past it.
RetrySession request_retry_session(int retries = 20, double back_off = 3,
                                   std::optional<RetrySession> session_obj = std::nullopt,
                                   std::optional<Clock::time_point> deadline = std::nullopt);

// The installed software version ("control-0.0.0" without a version file).
std::string _get_version();

class Cloud {
public:
    static constexpr const char* token_document = "Cloud";
    static constexpr const char* token_variable = "VESK_node_token";

    // Reads the credentials and addresses through a new Services; raises the
    // error texts "apilib.001" / "apilib.002" when the node has no client id
    // or secret. Loads the stored token, when there is one; sends nothing.
    Cloud();
    // The same with another source of the credentials and addresses (by
    // tag, as Services::get_endpoints answers); no Services is built.
    using Endpoints = std::function<std::string(const std::string& tag)>;
    explicit Cloud(Endpoints lookup);
    ~Cloud();
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    std::unique_ptr<service::services::Services> services;
    Endpoints endpoints;
    std::string id;
    std::string secret;  // never logged
    std::string auth_domain;
    std::string log_domain;
    std::string token_name = "node-token";
    std::optional<std::string> node_token;

    // Bounds on every request: connecting, and the whole exchange.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // No try starts after this instant; the tries left count as failed.
    std::optional<Clock::time_point> deadline;
    // The pause between the HTTP client's retries (tests shorten it).
    Sleep sleep = library::system::settings::real_sleep;

    bool get_client_id();
    bool get_client_secret();
    bool set_node_authtok();
    bool get_node_authtok();
    static json fixpayloadtype(const json& payload);

    // At most 15 sign-in tries (401, other failures and lost connections
    // are tried again; 400 and 408 give false at once).
    bool authenticate_node(int try_count = 0);
    // The member `results` of a 200 answer; false when the request fails.
    json communicate(const std::string& endpoint, const json& payload, int try_count = 0, bool post = true);
    // Tells the cloud's log service that the device appeared ("new") or went
    // ("remove"); only the master or the active node sends.
    void send_arp_event(const std::string& event, const DeviceRecord& device, const json& user_id = nullptr,
                        const json& public_ip = nullptr);

private:
    void start();
    RetrySession session() const;
    bool past_deadline() const;
};

class VPNAuth {
public:
    static constexpr const char* counter_key = "ovpn_client_count";
    static constexpr const char* deadline_settings_file = "/etc/vesk/vpnauth.json";
    static constexpr std::chrono::seconds default_deadline{20};
    static inline std::filesystem::path event_log = "/var/log/vpnserverevent.log";

    // Builds the collaborators in the documented order; the run's deadline
    // starts now (the member `cloud_deadline` of the settings file, in
    // seconds, else 20).
    VPNAuth();
    ~VPNAuth();

    std::unique_ptr<Cloud> cloud;
    library::helper::helper::Helper helper;
    std::optional<long long> site_id;
    std::optional<long long> node_id;
    std::optional<long long> sdn_id;
    library::database::kvlink::RedisClient config_rc{"config"};
    std::unique_ptr<service::services::Services> services;
    std::string device_domain;
    std::string auth_domain;
    library::database::kvlink::RedisClient user_auth_rc{"user_authentication"};
    Clock::time_point deadline;
    // The networks of the OpenVPN server whose hook runs (the hook program
    // reads them from the server's environment). A device record is one of
    // this server's VPN devices when its address lies in one of them; with
    // none known, only a record of the very address the server names is.
    std::vector<platform::ipaddr::Network> server_networks;
    // The OpenVPN session the hook runs for: its client's real address and
    // port, as the server names them (empty when unknown). A sign-in keeps
    // the token under the session as well as the user's latest one, and a
    // session's hooks use its own token: each device of a user logs out with
    // the sign-in it logged in with. A disconnection removes its session's
    // token, and the latest one only when its own session stored it: a
    // client that reconnects has signed in again before the server drops its
    // old session.
    std::string session;
    // When the session began (Unix seconds, as the server names it at the
    // client's end): a token stored later than its sign-in could come under
    // the same session belongs to a client that reconnected from the same
    // address and port.
    std::optional<long long> session_started;

    // --- hook operations
    json authenticate(const std::string& user, const std::string& passwd);
    bool learn_address(const std::string& option, const std::string& username_data,
                       const std::string& ip_address);
    // Ends the session's own record at the address (the MAC its uuid gives,
    // or the record there that belongs to the user), logging it out with the
    // session's token; false, with no logout, when it has none.
    bool disconnect(const std::string& ip_address, const std::string& username_data);
    // At the server's start: removes the device records of this site and
    // node in the server's networks, left by clients whose end never ran
    // (the server killed, a power cut). How many were removed.
    int clear_pool();
    bool login_device(const json& mac, const std::string& ip, const std::optional<std::string>& user_token);
    bool logout_device(const json& mac, const std::string& ip, const std::optional<std::string>& user_token);
    bool edge_connect(const json& tunnel_id);
    bool edge_disconnect(const json& tunnel_id);

    // --- stable MAC addresses
    static std::uint64_t hashcode(const std::string& uuid);
    static long long zero_fill_right_shift(long long val);
    static std::string integer_to_mac(std::uint64_t hashcode);
    static std::string randomize_mac();

    // --- state
    void increment_remote_client_counter();
    void decrement_remote_client_counter();
    void check_remote_client_counter();
    // Stores {"token": TOKEN} under the user name, with the members
    // "session" and "signed_in" (Unix seconds) when the session is known and
    // the member "sessions": each known session of the user that is not
    // gone, to its token and sign-in time (the newest 16).
    bool set_user_auth(const std::string& username, const std::string& token);
    // The token of this run's session: its own when one is kept, else the
    // user's latest.
    std::optional<std::string> get_user_token(const std::string& username);
    json get_mac_by_ip_from_db(const json& ip);
    static std::string format_key(const std::string& key);
    static void writelog(const std::string& logline);

private:
    // Whether a stored record may be changed for the client of `username`
    // at `address`: no record yet, or one of this server's VPN devices that
    // belongs to no other user. A MAC a client names or derives never takes
    // over a LAN device's record, nor another user's device.
    bool may_take(const DeviceRecord& record, const std::string& address, const std::string& username) const;
    // The record the session of `username` (with `uuid`, when known) holds
    // at `address`.
    std::optional<DeviceRecord> own_record(const std::string& address, const std::string& username,
                                           const std::string& uuid) const;
    // The records of this site and node at `address`, oldest first.
    std::vector<DeviceRecord> records_at(const std::string& address) const;
    // The user a record belongs to; null when none is known.
    static json owner_of(const DeviceRecord& record);
    // Deletes the record, tells the log service and uncounts the client.
    void remove_record(DeviceRecord& record);
    // Removes the records of other VPN clients at `address` but `kept_mac`'s.
    void remove_stale_records(const std::string& address, const json& kept_mac);
    // Runs one call to a cloud service whose failure must neither cost the
    // client its address nor keep the record of a client gone: an error is
    // written to the event log instead.
    void without_failing(const std::string& what, const std::function<void()>& call) const;
    // Whether the token document was stored by this run's session (or by
    // one unknown).
    bool stored_by_this_session(const json& document) const;
    // Whether a token entry was stored by this run's session's sign-in, not
    // a later one (or when either time is unknown).
    bool stored_before_this_session(const json& entry) const;
    // The token this run's session uses, from the user's token document.
    std::optional<std::string> session_token(const json& document) const;
    // Removes this session's tokens from the user's document (read before).
    void drop_session_token(const std::string& username, const json& document);
    bool device_call(const std::string& path, const json& mac, const std::string& ip,
                     const std::optional<std::string>& user_token);
    bool edge_status(const json& tunnel_id, bool connected);
};

}  // namespace library::vpn::vpnauth
