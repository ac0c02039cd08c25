#pragma once
// The SSL-exemption ACL helper that squid starts: for each request line
// "<channel> <client>" it answers whether the client is a member of the
// kernel address set `noinspection` (ERR: exempt from inspection, OK: not,
// BH: the request or the look-up failed). USR1 reloads the set, USR2
// re-reads the log level and logs the members, TERM stops at the next line.

namespace acl_helper {

// The whole program on standard input and output; gives its exit status
// (0 at the end of input or after TERM, 1 when libipset cannot be
// initialised, 4 when the set does not exist).
int run();

}  // namespace acl_helper
