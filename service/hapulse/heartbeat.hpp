#pragma once
// The HA heartbeat web service that the peer node of an HA pair polls on
// port 8082 of loopback and of each HA link's own address (the `ip` of its
// record, looked at again every few seconds), and of no other address:
//   GET /heartbeat  whether this node's setup site answers (the probe of
//                   "<setup site>/api/device", named "edge" when it fails);
//   GET /sync_dhcp  the lines of dnsmasq's lease file, unparsed.
// Both answers carry `date`, the local time of the answer.
//
// The lease lines name every LAN client, so both routes answer only
// loopback and the `pair_ip` of an HA link record (read for each connection,
// before its request is read); any other caller gets 403 and a warning line,
// and so does every caller but loopback when the HA store cannot be read or
// no record names a `pair_ip`. A few
// requests are served at a time, each client has a few seconds to send its
// whole request, and connections beyond a short queue get 503 at once; the
// peer's polls and root's on loopback are served apart from the others.
//
// While it serves, the service holds port 8082 on every address (bound,
// listened on only where said above), so that no other account answers in
// its place on a link's address, not even one on no interface yet; when
// another socket has the port at the start it does not serve at all.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http_server.hpp"

namespace service::hapulse::heartbeat {

using json = nlohmann::ordered_json;

inline constexpr int kPort = 8082;
inline constexpr const char* kLoopback = "127.0.0.1";
// Seconds between two looks at the HA links for the addresses to listen on.
inline constexpr double kListenCheck = 5;
inline constexpr const char* kLeaseFile = "/var/lib/misc/dnsmasq.leases";
inline constexpr const char* kStaticFolder = "/opt/control.setvesk/service/hapulse/static";
// The probe's bound, connecting included.
inline constexpr std::chrono::seconds kProbeTimeout{5};
// Seconds a client has to send its whole request (and again to take the answer).
inline constexpr double kRequestDeadline = 5;
// Requests served at the same time, and connections that may wait for them.
inline constexpr std::size_t kWorkers = 4;
inline constexpr std::size_t kQueueLimit = 16;
// Connections of one address waiting or served at the same time.
inline constexpr std::size_t kPerAddressLimit = 2;

// "%Y-%m-%dT%H:%M:%S" in the node's local time, whole seconds.
std::string answer_time(std::time_t when);

// The setup site's device route: get_url("setup") + "/api/device".
std::string probe_url();
// True when the probe answered 200 (after redirects).
bool probe_setup_site();

json heartbeat_answer();
// Raises when the lease file exists but cannot be read as UTF-8 text.
json sync_dhcp_answer(const std::filesystem::path& lease_file = kLeaseFile);

// Whether `remote` (the connection's address) may be answered.
bool caller_allowed(const std::string& remote);
// Whether `remote` is the address of an HA peer (false when the store cannot
// be read): its connections have a worker of their own.
bool is_peer(const std::string& remote);

// The application: the two routes, CORS, the static folder.
platform::http_server::App& hapulse();

// Loopback and the own address (IPv4, never 0.0.0.0) of each HA link record
// that names one; raises when the store cannot be read.
std::vector<std::string> listen_addresses();

// Serves hapulse on port 8082 of listen_addresses(), asked again every
// kListenCheck seconds: a link saved or removed later opens or closes its
// listener, and an address that cannot be listened on yet (not on an
// interface) is told once and tried again at each look; returns only by an
// error (logged when the port cannot be held).
void start_app();

}  // namespace service::hapulse::heartbeat
