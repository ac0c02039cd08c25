/*
 * Drives the strongSwan daemon through systemctl and the ipsec command, reducing each outcome to
 * success or failure; start and sync ask systemd first whether to re-read files or launch the
 * daemon.
 */
#include "library/vpn/ipsec.hpp"

#include <exception>
#include <utility>

#include "library/helper/helper.hpp"
#include "platform/process.hpp"

namespace library::vpn::ipsec {

using library::helper::helper::Helper;

namespace {

constexpr const char* unit = "strongswan-starter";

bool succeeded(const std::string& command) {
    return Helper::run_process(command).successful;
}

}  // namespace

IPsec::IPsec(json id) : id(std::move(id)) {}

std::string IPsec::connection_name() const {
    // dump() would put JSON quotes around a text, so text is taken out directly; the number 7
    // becomes "7".
    if (id.is_string()) return id.get<std::string>();
    return id.dump();
}

bool IPsec::is_running() {
    return succeeded(std::string("systemctl is-active --quiet ") + unit);
}

bool IPsec::start() {
    try {
        if (is_running()) return sync();
        return succeeded(std::string("systemctl start ") + unit);
    } catch (const std::exception&) {
        // A command that could not be run at all counts as a plain failure.
        return false;
    }
}

bool IPsec::stop() {
    if (!is_running()) return true;
    return succeeded("ipsec stroke down-nb " + platform::process::shell_quote(connection_name()));
}

bool IPsec::restart() {
    return succeeded(std::string("systemctl restart ") + unit);
}

bool IPsec::sync() {
    if (!is_running()) return restart();
    if (!succeeded("ipsec update")) return false;
    return succeeded("ipsec rereadall");
}

}  // namespace library::vpn::ipsec
