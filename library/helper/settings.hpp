#pragma once
// The installation's table of paths: files, folders, templates, scripts and
// log tags. Constants only; nothing here is computed or changed at run time.

#include <array>
#include <string_view>

namespace library::helper::settings {

struct Paths {
    static constexpr std::string_view root = "/opt/control.setvesk/";
    static constexpr std::string_view config_dir = "/etc/vesk/";
    static constexpr std::string_view runtime_config_dir = "/tmp/VESK_CONFIG/";

    struct System {
        static constexpr std::string_view version = "/opt/control.setvesk/version";

        // Policy-rule managers: the cloud's rule document, the rendered rule
        // scripts and the backups of the scripts in force.
        static constexpr std::string_view qos = "/etc/vesk/qos.rules";
        static constexpr std::string_view iptables_qos_backup = "/etc/vesk/qos.rules.backup";
        static constexpr std::string_view qos_json = "/etc/vesk/qos.json";
        static constexpr std::string_view qos_tc = "/etc/vesk/qos_tc.rules";
        static constexpr std::string_view tc_qos_backup = "/etc/vesk/qos_tc.rules.backup";
        static constexpr std::string_view routes = "/etc/vesk/routes.rules";
        static constexpr std::string_view iptables_routes_backup = "/etc/vesk/routes.rules.backup";
        static constexpr std::string_view route_json = "/etc/vesk/routes.json";
        // Static routes: the cloud's static-route rules, as last fetched.
        static constexpr std::string_view static_route_json = "/etc/vesk/static_routes.json";
        // The iptables manager: the rendered iptables-restore file and the
        // copy of the one in force before the last render.
        static constexpr std::string_view iptables = "/etc/vesk/iptables.rules";
        static constexpr std::string_view iptables_backup = "/etc/vesk/iptables.rules.backup";

        // Network layer: ifupdown's interfaces file, rewritten whole.
        static constexpr std::string_view interfaces = "/etc/network/interfaces";

        // Antivirus: the squidclamav configuration in force, and the folder
        // of backups (ends with a separator) with its backup.
        static constexpr std::string_view clamav = "/etc/c-icap/squidclamav.conf";
        static constexpr std::string_view backup = "/etc/vesk/backup/";
        static constexpr std::string_view clamav_backup = "/etc/vesk/backup/squidclamav.conf.backup";
        // The engine's signature folder (ends with a separator): the mirror's
        // databases and the custom rule files; and the optional settings of
        // the signature mirror (host, account).
        static constexpr std::string_view antivirus_rules_dir = "/var/lib/clamav/";
        static constexpr std::string_view signature_mirror = "/etc/vesk/signature_mirror.json";

        // The setup site's certificate chain and private key in force (the
        // setup site's web server names them).
        static constexpr std::string_view setup_fullchain = "/etc/vesk/setup/fullchain.pem";
        static constexpr std::string_view setup_privkey = "/etc/vesk/setup/privkey.pem";

        // Firewall: the proxy's whitelist, one entry a line.
        static constexpr std::string_view squid_whitelist = "/etc/vesk/squid_whitelist.txt";

        // Web proxy: squid's configuration file and its backup (in the folder
        // of backups above), the proxy CA in force (certificate and key in
        // one PEM file) and a fetched CA not yet in force.
        static constexpr std::string_view squid = "/etc/squid/squid.conf";
        static constexpr std::string_view squid_backup = "/etc/vesk/backup/squid.conf.backup";
        static constexpr std::string_view squid_pem = "/etc/squid/ssl_cert/vesk_proxy_ca.pem";
        static constexpr std::string_view squid_pem_new = "/etc/squid/ssl_cert/vesk_proxy_ca.pem.new";

        // Per-uplink routing-table names: the interface name and ".conf" are
        // appended directly.
        static constexpr std::string_view iproute = "/etc/iproute2/rt_tables.d/";
        static constexpr std::string_view netplug = "/etc/netplug/netplugd.conf";
        // One PPP peer file per PPPoE uplink, named after it.
        static constexpr std::string_view pppoe_configuration = "/etc/ppp/peers/{}";
        static constexpr std::string_view pppoe_pap_configuration = "/etc/ppp/pap-secrets";
        static constexpr std::string_view pppoe_chap_configuration = "/etc/ppp/chap-secrets";

        // Address sets: the restore file in force and the copy taken before
        // each generation (the lock file lies beside them).
        static constexpr std::string_view ipset = "/etc/vesk/ipset.rules";
        static constexpr std::string_view ipset_backup = "/etc/vesk/ipset.rules.backup";

        // LAN services: dnsmasq's configuration and the hosts file it names
        // (addn-hosts), netifyd's interface list and configuration, and the
        // interface list arpwatch's units follow (deploy/README.md).
        static constexpr std::string_view dnsmasq = "/etc/dnsmasq.conf";
        static constexpr std::string_view dnsmasq_hosts = "/etc/dnsmasq.hosts";
        static constexpr std::string_view netifyd = "/etc/netifyd/interfaces.conf";
        static constexpr std::string_view netifyd_conf = "/etc/netifyd.conf";
        static constexpr std::string_view arpwatch = "/etc/vesk/arpwatch.conf";

        // Intrusion prevention: the engine's rule folder (ends with a
        // separator), its configuration file in force and the backup of it.
        static constexpr std::string_view suricata_rules_dir = "/var/lib/suricata/rules/";
        static constexpr std::string_view suricata_config = "/etc/suricata/suricata.yaml";
        static constexpr std::string_view suricata_backup = "/etc/vesk/backup/suricata.yaml.backup";
        // High availability: the pair's settings (owner only: they hold the
        // passphrase), one ucarp unit and start script per HA link (its
        // interface name in place of "{}"), and conntrackd's configuration.
        static constexpr std::string_view ha_config = "/etc/vesk/ha_config.json";
        static constexpr std::string_view ucarp_service = "/etc/systemd/system/ucarp-{}.service";
        static constexpr std::string_view ucarp_start_script = "/etc/ucarp/{}.sh";
        static constexpr std::string_view conntrackd = "/etc/conntrackd/conntrackd.conf";

        // IPsec: a branch tunnel's strongSwan connection and secrets files,
        // named by the tunnel's interface name; /etc/ipsec.conf and
        // /etc/ipsec.secrets include every "*.ipsec.conf" and
        // "*.ipsec.secrets" file of the folder.
        static constexpr std::string_view ipsec_config = "/etc/ipsec.d/branch-{}.ipsec.conf";
        static constexpr std::string_view ipsec_secret = "/etc/ipsec.d/branch-{}.ipsec.secrets";

        // VPN servers. A WireGuard instance's files, its name in place of
        // "{}": the quick configuration lies where wg-quick and its boot unit
        // (wg-quick@NAME) look for it, the main configuration is what
        // "wg syncconf" loads, then the post-up and post-down scripts and the
        // key files.
        static constexpr std::string_view wg_quick_conf = "/etc/wireguard/{}.conf";
        static constexpr std::string_view wg_conf = "/etc/wireguard/{}.main.conf";
        static constexpr std::string_view wg_postup = "/etc/wireguard/{}.postup.sh";
        static constexpr std::string_view wg_postdown = "/etc/wireguard/{}.postdown.sh";
        static constexpr std::string_view wg_public_key = "/etc/wireguard/{}.public.key";
        static constexpr std::string_view wg_private_key = "/etc/wireguard/{}.private.key";
        // A tunnel server's configuration folder is this value followed
        // directly by the tunnel name; its PKI folder is this one's value,
        // "/", the tunnel name and "-pki".
        static constexpr std::string_view edge_vpn_conf = "/etc/openvpn/edge/";
        static constexpr std::string_view edge_pki_dir = "/etc/openvpn/edge-pki";
        // The remote-access server's configuration (the host's openvpn@server).
        static constexpr std::string_view openvpn_client_conf = "/etc/openvpn/server.conf";
    };

    // Policy-rule managers: templates of the rule scripts.
    struct Assets {
        static constexpr std::string_view firewall = "/opt/control.setvesk/templates/firewall/";
        // Network layer: interfaces, uplink init scripts, PPP files, netplug,
        // site address sets, and the LAN services (DHCP relay, dnsmasq,
        // netifyd, arpwatch).
        static constexpr std::string_view network = "/opt/control.setvesk/templates/network/";
        // Intrusion prevention: the engine's configuration.
        static constexpr std::string_view ips = "/opt/control.setvesk/templates/ips/";
        // VPN servers: WireGuard and OpenVPN configurations and scripts.
        static constexpr std::string_view vpn = "/opt/control.setvesk/templates/vpn/";
    };

    struct Configurations {
        static constexpr std::string_view dns_settings = "/etc/vesk/dns_settings.json";
        // One file per branch name, put in place of "{}".
        static constexpr std::string_view extra_routes = "/etc/vesk/extra_routes/{}.json";
        // Written from the cloud's settings; "log_level" sets how much is logged.
        static constexpr std::string_view log_settings = "/etc/vesk/log_settings.json";

        // Policy-rule base: the runtime configuration folder (other
        // subsystems read it too), the devices configuration and the
        // firewall's rule file inside it.
        static constexpr std::string_view vesk_configs = "/tmp/VESK_CONFIG";
        static constexpr std::string_view devices_config = "/tmp/VESK_CONFIG/devices";
        static constexpr std::string_view firewall_config = "/tmp/VESK_CONFIG/firewall_rules.json";
        // Antivirus: the settings file the firewall settings write, and the
        // whitelist of file types (one entry a line).
        static constexpr std::string_view antivirus = "/tmp/VESK_CONFIG/antivirus_settings";
        static constexpr std::string_view antivirus_whitelist = "/tmp/VESK_CONFIG/antivirus_whitelist";

        // Firewall: the site's settings from the cloud, one file per program.
        // The IPS and antivirus controls read their files at these fixed
        // places; the antivirus file lies in the runtime folder above.
        static constexpr std::string_view persistent_configs = "/etc/vesk";
        static constexpr std::string_view log_files = "/etc/vesk/log_files";
        static constexpr std::string_view objcache = "/etc/vesk/objcache_settings";
        static constexpr std::string_view firewall_settings = "/etc/vesk/firewall_settings";
        static constexpr std::string_view proxy_settings = "/etc/vesk/proxy_settings";
        static constexpr std::string_view ips_settings = "/etc/vesk/ips_settings";

        // Network layer: the DHCP host bindings fetched from the cloud.
        static constexpr std::string_view dhcp_settings = "/etc/vesk/dhcp_settings.json";

        // Address sets: the addresses of host names, written by the
        // maintenance tasks (a JSON array; the logo file {"logo_ips": [...]}).
        static constexpr std::string_view captive_domain_translation = "/etc/vesk/captive_domain_ips.json";
        static constexpr std::string_view service_domain_translation = "/etc/vesk/service_domain_ips.json";
        static constexpr std::string_view logo_ips_file = "/etc/vesk/logo_ips.json";

        // System administration: the controller nodes of the SDN as the
        // cloud last reported them (its answer as received).
        static constexpr std::string_view node_states = "/etc/vesk/node_states.json";

        // Intrusion prevention: the folder the signature mirror is copied
        // into (the copy deletes what the mirror does not hold), the
        // community rules file in it, and the enabled signatures, kept
        // outside it.
        static constexpr std::string_view ips_data_dir = "/etc/vesk/ips/";
        static constexpr std::string_view ips_community_rules = "/etc/vesk/ips/community.rules";
        static constexpr std::string_view ips_rule_json = "/etc/vesk/ips_rules.json";
    };

    struct Templates {
        static constexpr std::string_view root = "/opt/control.setvesk/templates/";
    };

    struct Scripts {
        static constexpr std::string_view root = "/opt/control.setvesk/scripts/";

        // Policy-rule managers: scripts that remove the rules in force.
        static constexpr std::string_view qos_rules_flush = "/opt/control.setvesk/scripts/qos_rules_flush.sh";
        static constexpr std::string_view route_rules_flush =
            "/opt/control.setvesk/scripts/route_rules_flush.sh";

        // Network layer: an uplink's init script (its interface name in
        // place of "{}"), a site's address-set script (its site id) and the
        // script that runs every site script.
        static constexpr std::string_view wan_init = "/opt/control.setvesk/scripts/wan_init/{}.sh";
        static constexpr std::string_view site_ipset = "/etc/vesk/sites/{}.sh";
        static constexpr std::string_view apply_all_site_ipset =
            "/opt/control.setvesk/scripts/apply_all_site_ipset.sh";
        // Empties the address sets the ipset template makes before a load.
        static constexpr std::string_view ipset_flush = "/opt/control.setvesk/scripts/ipset_flush.sh";
        // Web proxy: puts a fetched proxy CA in force.
        static constexpr std::string_view squid_activate_new_ca =
            "/opt/control.setvesk/scripts/squid_activate_new_ca.sh";
        // High availability: what ucarp runs when this node takes over the
        // shared gateway address of an HA link, and when it gives it up.
        static constexpr std::string_view ucarp_vip_up = "/opt/control.setvesk/scripts/ucarp_vip_up.sh";
        static constexpr std::string_view ucarp_vip_down = "/opt/control.setvesk/scripts/ucarp_vip_down.sh";
        // The static base iptables rule sets, one per choice of redirection:
        // to the intrusion prevention and the proxy, to neither, to the
        // proxy only, to the intrusion prevention only.
        static constexpr std::string_view all_static_firewall_rules =
            "/opt/control.setvesk/scripts/all_static_firewall_rules.rules";
        static constexpr std::string_view basic_static_firewall_rules =
            "/opt/control.setvesk/scripts/basic_static_firewall_rules.rules";
        static constexpr std::string_view noips_static_firewall_rules =
            "/opt/control.setvesk/scripts/noips_static_firewall_rules.rules";
        static constexpr std::string_view no_proxy_static_firewall_rules =
            "/opt/control.setvesk/scripts/no_proxy_static_firewall_rules.rules";
        // The IPv6 rule set loaded with each of them: the node uses no IPv6,
        // so nothing but loopback, replies and neighbour discovery gets in
        // or through.
        static constexpr std::string_view ipv6_static_firewall_rules =
            "/opt/control.setvesk/scripts/ipv6_static_firewall_rules.rules";
        // Device registry: removes the tracked connections of one address.
        static constexpr std::string_view rmtrack = "/opt/control.setvesk/scripts/rmtrack.sh";
        // VPN servers: removes a tunnel server's interface (the tunnel name
        // as its one argument).
        static constexpr std::string_view delete_tunnel_interface =
            "/opt/control.setvesk/scripts/delete_tunnel_interface.sh";
    };

    struct Logs {
        struct Files {
            static constexpr std::string_view vesk_log_dir = "/var/log/VESK/";
            static constexpr std::string_view main_log = "/var/log/VESK/main.log";
            static constexpr std::string_view uncaught_exceptions_log = "/var/log/VESK/uncaught_exceptions.log";
            static constexpr std::string_view diagnostics_log = "/var/log/VESK/diagnostics.log";
            // The health monitor's retry queues, their journals and the
            // diagnostics marker: a folder of root's own, since the log
            // folder belongs to the proxy user.
            static constexpr std::string_view monitor_dir = "/var/lib/vesk/monitor/";
            static constexpr std::string_view heartbeat_queue = "/var/lib/vesk/monitor/heartbeat_queue.json";
            static constexpr std::string_view diagnostics_queue =
                "/var/lib/vesk/monitor/diagnostics_queue.json";
            static constexpr std::string_view diagnostics_last = "/var/lib/vesk/monitor/diagnostics_last";
            // What the last software update's package installation wrote.
            static constexpr std::string_view update_log = "/var/log/VESK/update.log";
            // The setup site's own lines (its sign-ins, edits and their
            // failures), beside the system log, for its Logs page.
            static constexpr std::string_view setup_site_log = "/var/log/VESK/setup/info.log";
        };

        // Every log tag, in the order the logging set-up creates them; each
        // tag's text is its own name.
        struct Tags {
            static constexpr std::string_view worker = "worker";
            static constexpr std::string_view communication = "communication";
            static constexpr std::string_view tolvar = "tolvar";
            static constexpr std::string_view cron = "cron";
            static constexpr std::string_view arp_log = "arp_log";
            static constexpr std::string_view interface_log = "interface_log";
            static constexpr std::string_view alert_log = "alert_log";
            static constexpr std::string_view http_log = "http_log";
            static constexpr std::string_view dpi_flow_log = "dpi_flow_log";
            static constexpr std::string_view dhcrelay_log = "dhcrelay_log";

            static constexpr std::array<std::string_view, 10> all = {
                worker,        communication, tolvar,   cron,         arp_log,
                interface_log, alert_log,     http_log, dpi_flow_log, dhcrelay_log};
        };
    };
};

// Puts `value` in place of the single "{}" of a path template.
std::string fill(std::string_view path_template, std::string_view value);

}  // namespace library::helper::settings
