// The SSL-exemption helper with some libipset calls or the prefix table's
// allocations replaced, as VESK_ACL_FAULT chooses:
//   init-fails         the library cannot be initialised
//   listing-fails      every listing after the first fails after handing over
//                      a header and one member, without an error report
//   listing            the listing holds the members in VESK_ACL_MEMBERS
//                      (comma-separated), handed over in pieces of 5 bytes
//   signals-in-init    USR1 and USR2 arrive while the library is initialised
//   no-table           no prefix table can be allocated

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "acl_helper/ipset_calls.hpp"
#include "acl_helper/lpm.hpp"
#include "acl_helper/ssl_users_acl.hpp"

namespace {

using acl_helper::ipset_calls;

ipset_print_outfn listing_output = nullptr;
int listings = 0;

std::string header() {
    return "Name: noinspection\nType: hash:net\nRevision: 7\n"
           "Header: family inet hashsize 1024 maxelem 65536 bucketsize 12 initval 0x1\n"
           "Size in memory: 504\nReferences: 0\nNumber of entries: 1\nMembers:\n";
}

void hand_over(struct ipset_session* session, const std::string& text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece)
        listing_output(session, nullptr, "%s", text.substr(at, piece).c_str());
}

int remember_output(struct ipset* handle, ipset_custom_errorfn custom_error,
                    ipset_standard_errorfn standard_error, ipset_print_outfn output, void* data) {
    listing_output = output;
    return ipset_custom_printf(handle, custom_error, standard_error, output, data);
}

int failing_after_first(struct ipset_session* session, enum ipset_cmd command, uint32_t line_number) {
    if (listings++ == 0) return ipset_cmd(session, command, line_number);
    hand_over(session, header() + "10.9.9.9\n", 8192);
    return -1;
}

int fixed_listing(struct ipset_session* session, enum ipset_cmd, uint32_t) {
    std::string members;
    std::istringstream list(std::getenv("VESK_ACL_MEMBERS") ? std::getenv("VESK_ACL_MEMBERS") : "");
    for (std::string member; std::getline(list, member, ',');) members += member + "\n";
    hand_over(session, header() + members, 5);
    return 0;
}

struct ipset* init_with_signals() {
    raise(SIGUSR1);
    raise(SIGUSR2);
    return ipset_init();
}

}  // namespace

int main() {
    const std::string fault = std::getenv("VESK_ACL_FAULT") ? std::getenv("VESK_ACL_FAULT") : "";
    ipset_calls.custom_printf = &remember_output;
    if (fault == "init-fails") ipset_calls.init = []() -> struct ipset* {
            return nullptr;
        };
    if (fault == "listing-fails") ipset_calls.cmd = &failing_after_first;
    if (fault == "listing") ipset_calls.cmd = &fixed_listing;
    if (fault == "signals-in-init") ipset_calls.init = &init_with_signals;
    if (fault == "no-table")
        acl_helper::lpm_allocator.zeroed = [](std::size_t, std::size_t) -> void* { return nullptr; };
    return acl_helper::run();
}
