#pragma once
// Control of the node's one IKE daemon (strongSwan, systemd unit
// "strongswan-starter"), shared by every kind of IPsec tunnel: whether it
// runs, start, restart, making a running daemon take up the configuration
// files as they are on disk, and taking down one connection by name.
//
// The object holds no configuration: a tunnel writes its files first and
// then calls sync. Whether the daemon runs is asked of systemd each time.

#include <nlohmann/json.hpp>

#include <string>

namespace library::vpn::ipsec {

using json = nlohmann::ordered_json;

class IPsec {
public:
    // Stores `id` (text or number) as it is; validates and runs nothing.
    explicit IPsec(json id);
    virtual ~IPsec() = default;

    // True when the daemon's unit is active. Needs no object.
    static bool is_running();
    // Syncs a running daemon, starts a stopped one. Never raises: any
    // failure, even one to run a command at all, gives false.
    bool start();
    // Takes down the connection named by `id` (one word for strongSwan,
    // whatever it holds); true at once when the daemon does not run.
    bool stop();
    // Restarts the daemon's unit.
    bool restart();
    // A running daemon re-reads its connections, secrets and certificates
    // ("ipsec update", then "ipsec rereadall"); a stopped one is restarted.
    // Brings no connection up.
    bool sync();

    // The tunnel's interface id; also the name of its strongSwan connection.
    json id;

    // `id` as strongSwan's connection name: text as it is, numbers in
    // decimal.
    std::string connection_name() const;
};

}  // namespace library::vpn::ipsec
