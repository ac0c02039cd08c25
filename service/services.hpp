#pragma once
// The maintenance object: its operations are the bodies of the node's
// periodic and cloud-requested maintenance tasks (and the VPN login worker
// reads the node's cloud endpoints through it). Each task module that needs
// it builds one per worker process; the object keeps no state that changes
// after it is built, except the service URL map, read once at first use.
//
// Building it touches neither the cloud nor the registration: a node without
// the service URL file, the cloud or its registration still runs every
// operation that needs none of them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/device/device.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/network/interface_config.hpp"

#include "library/vpn/connector.hpp"
#include "library/vpn/wireguard.hpp"
#include "module/device.hpp"
#include "module/ips.hpp"
#include "module/network.hpp"

namespace service::services {

using json = nlohmann::ordered_json;
using DeviceInstance = library::device::device::Device;

// The node's cloud registration as the node's own callers read it. Every
// member is read anew at each call: the client id and secret from the
// registration file ("" when the node has none), each base address from the
// cloud service URL file's entry, else the product's address of the service,
// without a trailing "/". Nothing here fetches, logs or fails.
class CloudRegistration {
public:
    std::filesystem::path registration_file = library::helper::registration::registration_file;
    std::filesystem::path service_urls_file = "/etc/vesk/service_urls.json";

    std::string client_id() const;
    // A secret: handed to callers inside the node, never logged or stored.
    std::string client_secret() const;

    std::string auth_endpoint() const { return endpoint("auth"); }
    std::string config_endpoint() const { return endpoint("config"); }
    std::string user_endpoint() const { return endpoint("user"); }
    std::string captive_endpoint() const { return endpoint("captive"); }
    std::string device_endpoint() const { return endpoint("device"); }
    std::string log_endpoint() const { return endpoint("log"); }

private:
    std::string endpoint(const std::string& service) const;
};

// The device registry operations a device event or a stale client runs. Each
// event and each device check gets a new one (tests put a recording one in).
class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;
    virtual json upsert(json& kwargs) = 0;
    virtual json remove(json& kwargs) = 0;
};

// What a device event came to (the device tasks answer by it).
enum class DeviceEventOutcome {
    done,       // the registry call succeeded
    no_action,  // the data names no known event word
    failed,     // an error was caught (and logged), or the registry answered false
};

class Services {
public:
    // Builds the collaborators in this order: the registration, the "wg0"
    // idle-peer check, the cloud client, the key-value clients of the pools
    // `config` and `stale_device`, the helper and the node id, the worker log,
    // the IPS facade, the device registry, the site id. The key-value clients
    // open no connection yet; the node and site ids are one read of the
    // credential document (nothing when it lacks them).
    Services();

    // --- attributes (set by the constructor; tests may replace collaborators)
    CloudRegistration registration;
    library::vpn::wireguard::DeviceCheck device_check;
    library::helper::api::Cloud cloud;
    library::database::kvlink::RedisClient config_rc;
    library::database::kvlink::RedisClient stale_device_rc;
    library::helper::helper::Helper helper;
    std::optional<long long> node_id;
    library::helper::logger::Log worker_log;
    std::unique_ptr<module::ips::Gardal> gardal;
    module::device::Device device_mod;
    std::optional<long long> site_id;

    // The map service name -> base URL of the cloud services: the cloud
    // service URL file, fetched from the cloud first when missing. Read at the
    // first call and kept once a read succeeded; a failed read raises and is
    // tried again at the next call.
    const json& service_urls();

    // A new registry for one event or one device check.
    std::function<std::unique_ptr<DeviceRegistry>()> new_registry;

    // --- firewall

    // The body of `firewall.refresh` for its event record `kwargs`. Reads
    // `check` from the payload data (true when absent; judged by truthiness,
    // so the text "false" is true). True: the timed rule check runs as the
    // task `firewall.timed_check`. False: the firewall is rebuilt from the
    // data on the node (`firewall.rebuild` with {"internal": true,
    // "proxy": false}), then the route, QoS and static-route rules are
    // fetched and applied: route.request_rules, qos.request_rules,
    // static_route.request_rules, qos.recreate_rules, route.recreate_rules,
    // static_route.recreate_rules. Each step is a sub-task of `kwargs` (the
    // derivation updates the record), sent when the one before has answered,
    // with an expiry and a wait of `subtask_timeout`; its result is dropped.
    // A record without payload data, payload data that is no map, a failed
    // step and a wait that runs out raise; later steps are not sent.
    void refresh_firewall(json& kwargs);

    // Expiry and longest wait of each step of a refresh.
    double subtask_timeout = 300;

    // --- intrusion prevention

    // Rebuilds the IPS configuration and restarts the engine; the facade's
    // result is not looked at, its errors pass.
    void rebuild_gardal();
    // Resumes a failed signature rebuild while the key IPS_UPDATE_FAILED of
    // the pool `config` holds 1 (as decimal text: "01" is 1). A missing or
    // empty key does nothing; text that is no decimal number raises before
    // the facade is called. The key is left as it is.
    void recover_gardal_signatures();

    // --- node health

    // The heartbeat task's body: nothing to do, its answer is the heartbeat.
    void heartbeat() {}
    // One heartbeat and diagnostics run on a new Monitor.
    void monitor();

    // --- cloud endpoints

    // One item of the registration by tag: "auth", "config", "user",
    // "captive", "device", "log" (base addresses), "id" (client id), "key"
    // (client secret). Exact comparison; any other tag, or none, gives "".
    std::string get_endpoints(const std::optional<std::string>& tag = std::nullopt) const;
    // {client_id, log, config, user, auth + "/node"}: never the secret.
    json get_cloud_comm_settings() const;

    // --- device events

    // The body of `device.upsert` and `device.remove`: the payload data's
    // `event` ("add" or "remove", exact) decides, whichever task carries it.
    // Data without `event` (a controller's hand-off of a removal: `mac`,
    // `force`) removes the device with the data's `force`. Every error is
    // caught and logged (definer "handle_device_event").
    DeviceEventOutcome handle_device_event(json& kwargs);

    // --- stale clients

    // How many consecutive stale checks remove a device.
    static constexpr long long stale_limit = 5;
    // How many pings of one pass run at a time.
    std::size_t ping_concurrency = 64;

    // The body of `device.client_check`: checks every device of this site
    // and node that has no public key. An error on one device is logged
    // (definer "services.check_clients") and the pass goes on; nothing
    // leaves it.
    void check_clients(json& kwargs);
    // Checks one device: counts a stale neighbour entry, removes the device
    // at the fifth stale check in a row. Errors pass to the caller.
    void check_device_disconnected(const json& mac, long long site_id, long long node_id, json& parent);
    // Rows {site_id, node_id, mac} of the devices without a public key.
    json get_devices_from_db() const;
    // The bridge or VLAN whose network holds the device's address, or nothing.
    std::optional<std::string> get_device_interface(const DeviceInstance& device) const;
    // One record per device of the table.
    std::vector<DeviceInstance> get_all_device_objects() const;

    // --- uplink monitoring

    // A value of an address update that may not reach the table, a file or
    // the cloud (an interface name, an address, a netmask, a network, an
    // interface id): the update refuses the whole event.
    class RefusedValue : public std::invalid_argument {
    public:
        using std::invalid_argument::invalid_argument;
    };

    // The probe targets of the reachability check, in order: the blank-
    // separated addresses of VESK_WAN_PROBE_TARGETS, else 8.8.8.8 and 1.1.1.1.
    static std::vector<std::string> default_probe_targets();
    // The destination of the statistics measurement: VESK_WAN_MEASURE_DESTINATION,
    // else 1.1.1.1.
    static std::string default_measuring_destination();
    // Sleeps the seconds given.
    static void default_wait(double seconds);

    std::vector<std::string> probe_targets = default_probe_targets();
    std::string measuring_destination = default_measuring_destination();
    // Replaced whole by every measuring pass, read by every sending.
    std::filesystem::path wan_statistics_file = "/tmp/cloud_wan_statistics";
    // The waits between two address-update attempts (seconds); tests count them.
    std::function<void(double)> wait_seconds = default_wait;
    // A new network facade for each accepted uplink update.
    std::function<std::unique_ptr<module::network::Network>()> new_network = [] {
        return std::make_unique<module::network::Network>();
    };
    // Writes the configuration file of a PPPoE uplink that has none, from its row.
    std::function<bool(const json&)> set_iface_config = library::network::network::set_iface_config;
    // Expiry of, and longest wait for, the firewall refresh after a state change.
    double refresh_timeout = 300;
    // Bounds of each PUT of an address update (seconds): connecting, and the
    // whole exchange.
    double update_connect_timeout = 10;
    double update_timeout = 30;

    // How long the probes of one reachability pass may take (seconds): the
    // pass is sent every 2 s and runs under a 2-s limit.
    double probe_budget = 1.5;

    // The body of `network.check_wan_status`: one reachability pass over every
    // uplink, their probes side by side. A series the pass's budget ends is
    // continued by the next pass. Nothing leaves it: an error is logged and
    // ends the pass.
    void check_wans_status();
    // Probes one uplink up to three times and, when its verdict differs from
    // the stored status, stores the new one and runs the firewall refresh.
    void check_wan_status(const json& wan);
    // Whether one probe through `interface` got an answer from a target
    // within `timeout` seconds.
    bool probe(const std::string& interface, double timeout = 10) const;
    // The same, and nothing when the probe was ended by `timeout`.
    std::optional<bool> probe_until(const std::string& interface, double timeout) const;
    // The verdict of the probes through the uplink named `name` (trimmed):
    // up when fewer than two of three fail, the series ended once that is
    // decided. Nothing when `deadline` passes first, or ends a probe.
    // `results` holds the series' probe results so far ("0" failed, "1"
    // answered, oldest first), from an earlier pass too; each probe that
    // gives a result is added, one that `deadline` ends is not.
    std::optional<bool> probe_series(const std::string& name, std::chrono::steady_clock::time_point deadline,
                                     std::string& results) const;
    // Stores a verdict that differs from the stored status and runs the
    // firewall refresh.
    void act_on_verdict(const json& wan, bool stored_up, bool up);

    // Measures every uplink, writes the statistics file, returns the records.
    json collect_wan_network_data();
    // Sends the statistics file's records (measuring first when there is no file).
    void send_wan_statistics();
    // The mean of the signed differences of consecutive samples, made absolute.
    static double get_jitter(const std::vector<double>& response_times);

    // {name, gateway, network} of every bridge and VLAN row.
    json _get_interface_gateways() const;
    // Puts each entry's gateway, with its network's prefix length, on its
    // interface (or takes it off). False when an entry was skipped or failed.
    bool _assign_virtual_ips(const json& local_interfaces);
    bool _unassign_virtual_ips(const json& local_interfaces);

    // The bodies of `network.wan_update` and `network.ppp_update`: false when
    // a value was refused, a step failed or no attempt was accepted. Nothing
    // leaves them.
    bool update_wan(json& kwargs);
    bool update_ppp(json& kwargs);
    // Records an uplink's (PPPoE uplink's) new addresses in its row (and
    // file) and sends them to the cloud. RefusedValue leaves them; every
    // other error is logged.
    bool update_wan_information(const json& interface, const json& ip, const json& netmask,
                                const json& gateway);
    bool update_pppoe_information(const json& interface, const json& ip, const json& gateway,
                                  const json& network);

    // --- maintenance: certificates, the proxy's ACL cache and whitelist, the
    // address files of the hosts the node must always reach

    // Settings of the address files: the public NTP pool's four servers, the
    // hosts operating systems and browsers probe for a captive portal (in
    // this order), the cloud's logo host with its name without the top-level
    // label (for log lines), and the public resolver asked when the host's own
    // resolution of the logo host fails.
    std::vector<std::string> ntp_hosts = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org",
                                          "3.pool.ntp.org"};
    std::vector<std::string> captive_hosts = {"captive.apple.com",
                                              "www.apple.com",
                                              "apple.com",
                                              "www.appleiphonecell.com",
                                              "appleiphonecell.com",
                                              "www.itools.info",
                                              "itools.info",
                                              "www.ibook.info",
                                              "ibook.info",
                                              "www.airport.us",
                                              "airport.us",
                                              "www.thinkdifferent.us",
                                              "thinkdifferent.us",
                                              "connectivitycheck.gstatic.com",
                                              "connectivitycheck.android.com",
                                              "clients3.google.com",
                                              "www.google.com",
                                              "google.com",
                                              "www.gstatic.com",
                                              "www.msftconnecttest.com",
                                              "msftconnecttest.com",
                                              "www.msftncsi.com",
                                              "msftncsi.com",
                                              "detectportal.firefox.com",
                                              "connectivity-check.ubuntu.com",
                                              "nmcheck.gnome.org",
                                              "captive.g.aaplimg.com"};
    std::string logo_host = "logo.setvesk.net";
    std::string logo_host_label = "logo.setvesk";
    std::string fallback_resolver = "1.1.1.1";
    // The broker list the node's receiver reads (consumer.config."bootstrap.servers").
    std::filesystem::path kafka_settings_file = "/etc/vesk/kafka_settings.json";
    // How long after a failed translation its retry starts.
    double translation_retry_countdown = 300;
    // The proxy CA's renewal check; empty: the web proxy's own (tests put a
    // recording one in).
    std::function<void()> renew_proxy_ca;

    // The body of `system.renew_cert`: installs the cloud's setup-site chain
    // and key when the cloud's chain is current, names the setup domain and
    // holds a certificate the installed chain lacks, then restarts the setup
    // application and nginx; otherwise tests the installed chain. Raises for a
    // failed cloud request, an answer without chain or key text, an
    // unreadable installed chain, a file that cannot be written and (after
    // both ran) a failed restart.
    void setup_certificate_check();
    // The body of `service.check_certificate`: one renewal check of the proxy CA.
    void proxy_certificate_check();
    // The body of `service.clear_squid_blacklist_ext_acl_cache`: empties the
    // rule ACL helper's domain cache (`flush_all` or `category`), or deletes a
    // `domain`'s key and every key ending in "." and that domain. False after
    // an error line when anything failed (keys already deleted stay deleted).
    bool clear_squid_blacklist_ext_acl_cache(json& kwargs);
    // The body of `proxy.update_whitelist`: the cloud's whitelist into the
    // whitelist file in one step; true when one came. Without one, an
    // existing file is kept (a missing one is made empty) and the answer is
    // false. A whitelist that cannot be decoded raises before the file is
    // touched.
    bool update_whitelist();
    // The body of `system.translate_domains`: the broker's, the service
    // hosts' and the captive-probe hosts' IPv4 addresses into their files,
    // then `firewall.recreate_ipset`. A failed run logs, queues one retry
    // after `translation_retry_countdown` (none when one is pending already)
    // and raises.
    void translate_domains(json& kwargs);
    // The body of `system.resolve_logo_ips`: the logo host's addresses (the
    // host's resolver, else `fallback_resolver`) into the logo file, and
    // `firewall.recreate_ipset` when the list changed. When both look-ups
    // fail the stored list stays.
    void resolve_logo_ips(json& kwargs);

    // --- remote-access WireGuard clients

    // The body of `network.wg_client_chk`: removes the devices of the "wg0"
    // peers that have gone silent. Errors pass to the caller.
    void remove_disconnected_devices();
    // Rebuilds the remote-access WireGuard server's peers from the cloud's
    // device list ("/devices?limit=0" of "device"): one peer per device with
    // a public key, allowed [server network, server address, device address];
    // `peers` false when none qualifies. Whether the server took them. A
    // failed request (raised by the cloud client) and a list whose entries
    // are no maps raise before the sync, so the peers in force stay.
    bool sync_client_vpn();
    // The remote-access WireGuard record each sync starts from.
    std::function<std::unique_ptr<module::network::ClientVPN>()> new_client_vpn = [] {
        return std::make_unique<module::network::ClientVPN>("wireguard");
    };

    // --- connector tunnels

    // The body of `system.send_connector_status`: for every connector record
    // ("*.config" of the connector folder, name order) one site report (1 when
    // a connection of the connector is ESTABLISHED) and one report per tunnel
    // (1 when a line of the connector shows its first local or remote
    // network), PUT to the config service. One status listing serves the run.
    // Only an answer 200 counts. Nothing leaves it: a record or the address
    // map that cannot be read ends the run, any other failure the connector,
    // each with one exception line (definer "CONNECTOR_SEND_STATUS").
    void send_connector_status();
    // The status (0 or 1) of one tunnel of the connector `name`, in `listing`:
    // whether a line of one of its connections holds a text of the local
    // network (the NAT network when `nat_enabled`) or of the remote one, each
    // resolved through `tunnel_ips` and matched literally; an id that does not
    // resolve matches nothing. A missing member raises.
    int get_connector_tunnel_status(library::vpn::connector::ConnectorHelper& conn_helper, const json& tunnel_ips,
                                    const json& name, const json& local_net, const json& remote_net,
                                    const std::string& listing);
    // The body of `system.update_connector_tunnel`: the connector refresh
    // for the task's record (left as it is). False when it failed, after its
    // exception line (definer "CONNECTOR_UPDATE").
    bool connector_tunnel_update(json& kwargs);
    // Bounds of each status report request: connecting, and the whole exchange.
    std::chrono::milliseconds connector_report_connect_timeout{5000};
    std::chrono::milliseconds connector_report_timeout{10000};

private:
    // A device of this site and node that a check looks at.
    struct Candidate {
        std::string mac;  // as read from the device table
        std::string record_mac;
        std::string ip;  // canonical
        std::optional<std::string> interface;
    };
    std::optional<Candidate> candidate(const json& mac, long long site_id, long long node_id) const;
    void ping(const Candidate& device);
    bool listed_stale(const Candidate& device) const;
    void judge(const Candidate& device, long long site_id, long long node_id, json& parent);
    long long stored_stale_count(const std::string& mac) const;

    std::mutex service_urls_mutex_;
    std::optional<json> service_urls_;
};

}  // namespace service::services
