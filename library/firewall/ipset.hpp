#pragma once
// The node's kernel address sets.
//
// An Ipset turns the devices configuration (with the network inventory added
// under its own keys) into the restore file of the address sets, loads it
// (into temporary sets swapped into place, so no set is ever empty while it
// reloads; a set already in force as the file has it is left alone), and
// keeps the previous file so that a failed load, or a failure later in the
// caller's rebuild, can be rolled back. It also resolves host names to the address lists the maintenance
// tasks store, and reads those lists back.
//
// One rebuild at a time: generate_configuration takes an exclusive lock
// beside the restore file ("<file>.lock") and the object holds it until it is
// destroyed, so the caller's apply_config and restore run under it. The
// static backup and restore take it for their own call when the calling
// thread does not hold it already.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "library/helper/logger.hpp"
#include "library/vpn/connector.hpp"

namespace library::firewall::ipset {

using json = nlohmann::ordered_json;

class Ipset {
public:
    Ipset();
    ~Ipset();
    Ipset(const Ipset&) = delete;
    Ipset& operator=(const Ipset&) = delete;

    // Renders ipset.template with `configuration` as `data` and replaces the
    // restore file in one step. Ids and members that could reach the file
    // unchecked (see checked_data) are left out, each with one error line.
    static void write_configuration(const json& configuration);

    // The IPv4 addresses of the host names, each once; empty for none, for
    // names that do not resolve or a look-up that outlives 120 s. A name
    // that is not a plain host name is left out. An element that is not a
    // text raises; a runner that fails to start raises "dig command failed".
    static json translate_domains(const json& domain_list);

    // The stored lists: the file's value as it is, or an empty list when the
    // file is missing or not JSON (the logo list: its `logo_ips` member).
    json get_captive_domain_ips();
    json get_service_domain_ips();

    // Takes the lock, the backup, builds the template data and writes it.
    void generate_configuration();
    // The template data of `configuration` (no file is touched).
    json template_data();

    // Loads the file: each set that changed is filled under a temporary
    // name, then swapped into place, so no set is ever empty meanwhile; the
    // sets of the file's kinds that it no longer makes are emptied. True, or raises
    // {"code": "l_ipset001", ...} after the failed file is kept in
    // /tmp/ipset.fail (a copy that cannot be kept is logged) and the backup
    // reloaded.
    bool apply_config();
    // The backup back in place and loaded as apply_config loads; false
    // without a backup or when the load failed.
    static bool restore();
    // The restore file copied to the backup; false when there is none.
    static bool backup();
    // Destroys the users', groups' and tags' sets the restore file no longer
    // makes, once the iptables rules that named them are gone (the kernel
    // keeps a set a rule still names). The number destroyed.
    static int destroy_stale_sets();

    json get_logo_ips();
    json get_cloud_communication_ips();

    // The template data with every id and member checked: what is written.
    static json checked_data(const json& data, helper::logger::Log& log);
    // The restore file's text from checked data (ipset.template).
    static std::string render(const json& checked);

    json configuration;
    helper::logger::Log log;
    std::string cloud_communication_ips_file = "/etc/vesk/cloud_communication_ips.json";
    vpn::connector::ConnectorHelper connector_helper;

private:
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

}  // namespace library::firewall::ipset
