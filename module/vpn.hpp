#pragma once
// The VPN facade the VPN tasks call: the remote-access WireGuard peers
// synchronised from the cloud's devices, and the remote-access OpenVPN
// server's certificate authority renewed from the cloud.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "library/vpn/vpn.hpp"
#include "service/services.hpp"

namespace module::vpn {

using json = nlohmann::ordered_json;
using library::vpn::vpn::ClientVPN;

class VPN {
public:
    VPN();
    virtual ~VPN() = default;

    // Services::sync_client_vpn on the one maintenance object of this
    // facade, built at the first sync: whether the server took the peers.
    virtual json sync_client_vpn();
    // The remote-access OpenVPN record's update_certificates: the server's
    // answer (false when nothing was renewed). The event record is not read.
    virtual json renew_ca(json& kwargs);

    // The remote-access OpenVPN record a renewal starts from; tests put a
    // recording one in.
    std::function<std::unique_ptr<ClientVPN>()> new_openvpn_record;

private:
    std::once_flag services_made_;
    std::unique_ptr<service::services::Services> services_;
};

}  // namespace module::vpn
