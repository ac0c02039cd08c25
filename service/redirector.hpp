#pragma once
// The block-page redirector as the node runs it: its log lines to the system
// log, the web application on every IPv4 address, port 9999, one request at a
// time, at most 16 waiting (a waiting one whose client left is dropped).

namespace service::redirector {

// Serves until the process is stopped; raises when the service cannot be
// built (no service URLs) or cannot listen.
void start_app();

}  // namespace service::redirector
