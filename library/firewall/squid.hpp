#pragma once
// The node's web proxy, squid.
//
// `Squid` is the proxy as one managed thing: start, stop, restart and reload
// the service (with the antivirus scanner squid hands downloads to), test its
// configuration file, keep and put back a backup, apply a new file with
// rollback, and render the file from the network inventory, the route rules
// and the web-cache settings. Every user builds its own object, sets the
// attributes it needs and calls the operations in order.
//
// Every value from outside that reaches the configuration file is checked
// first (networks and addresses parsed and written back, integers as
// integers, policies and modes from their lists, URLs and domains as such):
// a line break in one would add squid directives of its sender's choice.
// A refused value raises ConfigurationError before the file is touched.
//
// `Certificate` keeps the proxy's certificate authority from running out: it
// tests the CA's remaining lifetime with openssl, fetches a new one from the
// cloud and hands it to the activation script.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/firewall/objcache.hpp"
#include "library/helper/logger.hpp"

namespace library::firewall::antivirus {
class Clamav;
}

namespace library::firewall::squid {

using json = nlohmann::ordered_json;

// A value that must not reach squid's configuration file.
class ConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Squid {
public:
    static constexpr const char* failed_file = "/tmp/squid.failed";
    static constexpr const char* pid_file = "/var/run/squid.pid";
    static constexpr const char* template_name = "squid.conf.template";
    // The process name of the SSL-exemption helpers squid starts.
    static constexpr const char* ssl_helper_name = "zelto-squid-external-ssl-users-acl";

    // Builds the collaborators (key-value pool, web-cache settings,
    // antivirus control, logger) and reads the service URLs; errors pass on.
    Squid();
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    // true: running already or started; false: the start command failed.
    bool start();
    // true: not running or stopped; false: the stop command failed.
    bool stop();
    bool restart();
    // HUP to the process the pid file names when that process runs squid;
    // otherwise, or when the signal fails, a restart, whose result counts.
    bool reload();
    // Kills every running SSL-exemption helper.
    void stop_ext_acl_blackist();

    static bool test_configuration();
    static bool backup();
    static bool restore();
    // Puts a newly written file in force: the result of the reload for a
    // file squid accepts, or the error l_squid001 after the rejected file
    // was kept in failed_file and the backup put back.
    bool apply_config();

    // Renders the configuration file from the network inventory `data` and
    // this object's attributes (after taking the backup); raises on failure.
    void generate_configuration(const json& data);
    // The template context of `data` and this object's attributes (it
    // de-duplicates `blacklist` and rewrites the user and group route rules
    // to their addresses, dropping those without one and those with a value
    // the file cannot take, each of the latter with an error line). The
    // addresses no client reaches but the node's pages: the gateways, the
    // node's own addresses and its HA partners' from `data`, and apart those
    // on the node's interfaces now that none of these names.
    json template_context(const json& data);
    // Checks the context, renders the template and replaces the file in force.
    static void write_configuration(const json& configuration);
    // "0x" and lower-case hex digits, "-" in front for a negative value; a
    // value that is not an integer (an integer's text also serves) throws.
    static std::string int_to_hex(const json& val);
    static std::optional<std::string> purify_url(const std::optional<std::string>& url);

    // Replaces the proxy helper database (Redis database 11) from
    // `configuration` and `rules`, in one transaction: the sets
    // s_logged_in_devices and s_rule_ips and the document devices (without a
    // configuration, devices and ip_rule_matches become empty). true; errors
    // other than one rule's raise.
    bool configure_proxy_helper_db();

    database::kvlink::RedisClient proxy_helper_rc;
    json configuration = json::object();
    std::vector<helpers::rules::FirewallRule> rules;
    json blacklist = json::array();
    objcache::ObjCache objcache;
    bool antivirus_state = true;
    bool state = true;
    std::unique_ptr<antivirus::Clamav> antivirus;
    helper::logger::Log log;
    json active_route_rules = json::array();
    json service_urls;

private:
    void rewrite_user_routes();
    void rewrite_group_routes();
    // Drops every route record whose values squid.conf cannot take, with an
    // error line each.
    void leave_out_refused_routes();
};

class Certificate {
public:
    static constexpr const char* certificate_folder = "/etc/squid/ssl_cert";

    Certificate();

    bool renewal_check();
    bool fetch_new_ca();
    bool activate_new_ca();
    bool _has_new_ca() const;
    static long long _get_expire_check_inseconds(long long expirecheckday);
    static bool _check_ca_expired(const std::string& pempath, long long seconds);

    const int expire_check = 2;
    const int replace_check = 1;
    const std::string current_pem_file;
    const std::string new_pem_file;
    helper::logger::Log log;
    // The script that puts a fetched CA in force, and how long it may run.
    std::string activation_script;
    double activation_timeout = 120;
};

}  // namespace library::firewall::squid
