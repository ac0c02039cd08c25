#pragma once
// The signature mirror: the host that the antivirus and intrusion-prevention
// signature updates fetch from, and the account they sign in with. Both are
// optional settings in Paths::System::signature_mirror, a JSON object with
// the members `host` and `account`; a missing file or member takes the
// default (account "data", host the product's "mirror" domain), so a node
// needs nothing provisioned. The values end up in command lines, so the file
// must be root's own regular file and every value is checked.

#include <stdexcept>
#include <string>

namespace library::helper::mirror {

// The settings file cannot be used: a link or no regular file, not root's,
// unreadable, no JSON object, or a member that is no valid host or account.
class MirrorSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* default_account = "data";

struct SignatureMirror {
    std::string host;     // a host name or an address (an IPv6 address bare, without brackets)
    std::string account;  // letters, digits, "_" and "-", not starting with "-"
};

// Reads the settings at `path` (the installed file by default).
SignatureMirror read_signature_mirror(const std::string& path);
SignatureMirror read_signature_mirror();

// Whether `host` is a host name or an IPv4/IPv6 address; whether `account`
// is a user name as the mirror takes it.
bool is_mirror_host(const std::string& host);
bool is_mirror_account(const std::string& account);

}  // namespace library::helper::mirror
