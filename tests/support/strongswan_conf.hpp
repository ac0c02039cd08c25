#pragma once
// The strongswan.conf the IKE tests give each charon: user-space ESP through
// kernel-libipsec, IKE packets marked so they pass around the tunnel's own
// route, and a file log at `log`.

#include <string>

namespace vesk::testing {

inline std::string strongswan_conf(const std::string& log) {
    return "charon {\n"
           "\tload_modular = yes\n"
           "\tplugins {\n"
           "\t\tinclude /etc/strongswan.d/charon/*.conf\n"
           "\t\tkernel-libipsec {\n\t\t\tload = yes\n\t\t\tallow_peer_ts = yes\n\t\t}\n"
           "\t\tkernel-netlink {\n\t\t\tfwmark = !0x42\n\t\t}\n"
           "\t\tsocket-default {\n\t\t\tfwmark = 0x42\n\t\t}\n"
           "\t\tforecast {\n\t\t\tload = no\n\t\t}\n"
           "\t}\n"
           "\tfilelog {\n\t\ttest {\n\t\t\tpath = " + log + "\n\t\t\tdefault = 1\n\t\t\tflush_line = yes\n\t\t}\n\t}\n"
           "}\n";
}

}  // namespace vesk::testing
