/*
 * Follows a VPN user's device from sign-in to departure. A sign-in at the auth service stores the
 * user's token in Redis; learning the client's address then picks a MAC, checks who owns its
 * record, stores the row, counts the client and logs the device in with that token; a disconnect
 * logs it out, drops the token and removes the row. Two credentials are kept apart: device calls
 * carry the user's token, and the node's own requests carry a node token, renewed when it is
 * refused. One deadline, fixed at construction, is shared by the HTTP calls. Once an address is
 * stored, failures at the remote services are only logged.
 */
#include "library/vpn/vpnauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/errors.hpp"
#include "library/system/system.hpp"
#include "platform/http.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/write_all.hpp"
#include "service/services.hpp"

namespace library::vpn::vpnauth {
namespace {

using library::helper::errors::ErrorText;
using std::chrono::milliseconds;

// Limit for the loops in this file, tested before each send: a count that starts at 0 and rises by
// one allows 15 sends. What a retry session repeats inside a single send is not counted here.
constexpr int kMaxTries = 15;
// Upper limit only: what is left of the overall deadline shortens it further.
constexpr auto kUserSignInTimeout = std::chrono::seconds(10);
// Longest user string field the worker takes (an e-mail address has at most
// 254 characters; a uuid far fewer).
constexpr std::size_t kMaxFieldLength = 254;
// The device tag that names the user a VPN client's record belongs to.
constexpr const char* kOwnerTag = "vpn_user";
// Sign-ins a user's token document keeps (connected devices of one user,
// and sign-ins whose client has not connected yet or never will).
constexpr std::size_t kMostSessions = 16;
// How long after its first packet a client's sign-in may come (OpenVPN's
// hand-window, 60 s): a token stored later under the same session name is a
// later client's that reconnected from the same address and port.
constexpr long long kSessionComesUpWithin = 60;

// Returns at least one field, even for empty text, so callers may read the first without checking.
// Empty fields are kept: "a||b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// Without a bar `find` gives npos and the whole text is the user name; "ann|x|y" gives "ann".
std::string before_bar(const std::string& user) {
    return user.substr(0, user.find('|'));
}

bool has_control_character(std::string_view text) {
    // Read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be negative,
    // fall below 0x20 and be taken for control characters.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The code points of UTF-8 text; a byte that starts no valid sequence
// counts as itself.
std::vector<std::uint32_t> code_points(const std::string& text) {
    std::vector<std::uint32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length of the sequence. A continuation byte in this
        // place matches no pattern and gets length 0, which marks it as invalid.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        // The length is compared with the text's end first, so a sequence cut off at the end is
        // never read beyond it.
        bool valid = length > 0 && i + length <= text.size();
        std::uint32_t point = length == 1   ? lead
                              : length == 2 ? lead & 0x1f
                              : length == 3 ? lead & 0x0f
                                            : lead & 0x07;
        // Each following byte must start with the bits 10 and adds six bits. For the bytes c3 a9
        // the lead leaves 3, and (3 << 6) | 0x29 = 0xe9.
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next >> 6) == 0x2;
            point = (point << 6) | (next & 0x3f);
        }
        // Moves on by one byte only, so the bytes after a bad lead get their own chance to start a
        // sequence.
        if (!valid) {
            points.push_back(lead);
            ++i;
            continue;
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

// An id that is not known is sent and stored as null, so it cannot be mistaken for a site or node
// numbered 0.
json id_value(const std::optional<long long>& id) {
    return id ? json(*id) : json(nullptr);
}

// Negative once the deadline has passed. The cast cuts towards zero, so less than one millisecond
// counts as no time left.
milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Local time without an offset, to the second. `localtime_r` fills a local structure instead of
// the library's shared one.
std::string local_iso_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

// ------------------------------------------------------------ module level

RetrySession request_retry_session(int retries, double back_off, std::optional<RetrySession> session_obj,
                                   std::optional<Clock::time_point> deadline) {
    RetrySession session = library::system::settings::request_retry_session(retries, back_off, session_obj);
    // Replaces any deadline that a session passed in already had; without a deadline argument it
    // is cleared.
    session.deadline = deadline;
    return session;
}

std::string _get_version() {
    return library::helper::helper::Helper::get_version();
}

// ------------------------------------------------------------------ Cloud

Cloud::Cloud() : services(std::make_unique<service::services::Services>()) {
    // The lookup captures `this`, so the object has to stay where it was built for as long as the
    // lookup may run.
    endpoints = [this](const std::string& tag) { return services->get_endpoints(tag); };
    start();
}

// Takes the caller's lookup in place of the services object, which stays unset here.
Cloud::Cloud(Endpoints lookup) : endpoints(std::move(lookup)) {
    start();
}

// Loads what later requests need without sending one. A missing id or secret raises at once. The
// answer of the last call is not looked at: a node with no stored token is normal, and
// `communicate` signs it in on first use.
void Cloud::start() {
    id = endpoints("id");
    secret = endpoints("key");
    auth_domain = endpoints("auth");
    log_domain = endpoints("log");
    if (!get_client_id()) throw ErrorText("apilib.001", "Client id not set");
    if (!get_client_secret()) throw ErrorText("apilib.002", "Client secret not set");
    get_node_authtok();
}

Cloud::~Cloud() = default;

// Refreshes the member as well as testing it, so a call after the id was set in the database picks
// it up.
bool Cloud::get_client_id() {
    id = endpoints("id");
    return !id.empty();
}

bool Cloud::get_client_secret() {
    secret = endpoints("key");
    return !secret.empty();
}

// Keeps three copies in step: the member, the Redis document and this process's environment
// variable. A missing token is null in the document and an empty string in the environment.
bool Cloud::set_node_authtok() {
    library::database::kvlink::RedisClient("config").connection().json_set(
        token_document, ".", json{{"token", node_token ? json(*node_token) : json(nullptr)}});
    ::setenv(token_variable, node_token.value_or("").c_str(), 1);
    return true;
}

// On false the member keeps its earlier value. A single space in the stored document counts as no
// token, like an empty string.
bool Cloud::get_node_authtok() {
    const json document =
        library::database::kvlink::RedisClient("config").connection().json_get(token_document);
    if (!document.is_object()) return false;
    const auto token = document.find("token");
    if (token == document.end() || !token->is_string()) return false;
    const auto& text = token->get_ref<const std::string&>();
    if (text.empty() || text == " ") return false;
    node_token = text;
    return true;
}

json Cloud::fixpayloadtype(const json& payload) {
    return library::helper::api::Cloud::fixpayloadtype(payload);
}

// Built anew for each attempt, so it takes the deadline and the sleep function as they are set at
// that moment.
RetrySession Cloud::session() const {
    RetrySession retrying = request_retry_session(20, 3, std::nullopt, deadline);
    retrying.sleep = sleep;
    return retrying;
}

// Without a deadline the answer is false, and the try counter alone ends the loops.
bool Cloud::past_deadline() const {
    return deadline && Clock::now() >= *deadline;
}

// Exchanges the client id and secret for a node token and stores it. A transport error or an
// unexpected status is tried again until the counter or the deadline ends the loop; 400 and 408
// end it at once.
bool Cloud::authenticate_node(int try_count) {
    for (;;) {
        const std::string version = _get_version();
        // Read again only when one of them is empty; if it is still missing then, no retry can
        // help, so this raises instead of returning false.
        if (id.empty() || secret.empty()) {
            if (!get_client_id()) throw ErrorText("apilib001", "Client id not set in db");
            if (!get_client_secret()) throw ErrorText("apilib002", "Client secret not set in db");
        }
        platform::http::Request request;
        request.method = "POST";
        request.url = auth_domain + "/node";
        request.headers = {
            {"content-type", "application/json"}, {"User-Agent", "VESK-CONTROL"}, {"OS", version}};
        request.body =
            platform::json_text::compact(fixpayloadtype(json{{"client_id", id}, {"client_secret", secret}}));
        request.connect_timeout = connect_timeout;
        request.timeout = timeout;
        const RetrySession http = session();
        // Checked after the request is prepared and right before sending, so an expired deadline
        // or a used-up counter costs no traffic.
        if (try_count >= kMaxTries || past_deadline()) return false;

        platform::http::Response response;
        try {
            response = http.send(request);
        } catch (const platform::http::TransportError&) {
            ++try_count;
            continue;
        }
        const json answer = json::parse(response.body);
        ++try_count;
        if (response.status == 400 || response.status == 408) return false;
        if (response.status != 200) continue;
        if (!platform::json_text::truthy(answer.at("status"))) return false;
        node_token = answer.at("results").at("token").get<std::string>();
        return set_node_authtok();
    }
}

// Returns the answer's `results`, or false once it gives up. A payload is sent as the body
// whenever it is not null, for GET as well as POST.
json Cloud::communicate(const std::string& endpoint, const json& payload, int try_count, bool post) {
    for (;;) {
        const std::string version = _get_version();
        // The stored token is read on each round, so one that another process or the renewal below
        // has stored is used for the next send.
        get_node_authtok();
        if (!node_token || node_token->empty()) {
            if (!authenticate_node(0)) return false;
        }
        platform::http::Request request;
        request.method = post ? "POST" : "GET";
        request.url = endpoint;
        request.headers = {{"content-type", "application/json"},
                           {"User-Agent", "VESK-CONTROL"},
                           {"OS", version},
                           {"Authorization", "Bearer " + node_token.value_or("")}};
        if (!payload.is_null()) request.body = platform::json_text::compact(fixpayloadtype(payload));
        request.connect_timeout = connect_timeout;
        request.timeout = timeout;
        const RetrySession http = session();
        if (try_count >= kMaxTries || past_deadline()) return false;

        platform::http::Response response;
        try {
            response = http.send(request);
        } catch (const platform::http::TransportError&) {
            ++try_count;
            continue;
        }
        const json answer = json::parse(response.body);
        const int next = try_count + 1;
        switch (response.status) {
            case 401:
                // The node token was refused: a new one is fetched and stored, and the next round
                // reads it back. The sign-in runs with a counter of its own, starting from 0.
                if (!authenticate_node(0)) return false;
                // Counts a refused token twice. If each answer is 401, the sends happen at counts
                // 0, 2, 4 and so on to 14, which makes eight, and 16 ends the loop.
                try_count = next + 1;
                continue;
            case 400:
            case 408:
            // Statuses for which a repeat is not tried: the caller gets false at once, however
            // many tries are left.
            case 501: return false;
            case 200: return answer.at("results");
            // Other statuses are tried again with the same request. `continue` here goes on with
            // the surrounding loop, not with the switch.
            default: try_count = next; continue;
        }
    }
}

// Reads the record in memory and not the table, so it can also report a device whose row was
// deleted a moment earlier. What the log service answers is not passed back.
void Cloud::send_arp_event(const std::string& event, const DeviceRecord& device, const json& user_id,
                           const json& public_ip) {
    using library::system::system::System;
    // On a node that is neither master nor active this returns quietly, and no event is sent.
    if (!System::is_master() && !System::is_active()) return;
    json record = json::object();
    record["ip"] = device.ip;
    record["mac"] = device.mac;
    record["time"] = local_iso_time();
    record["name"] = device.name;
    // Null is kept as it is, since an event without a user is allowed; other values are converted
    // to an integer.
    record["user_id"] = user_id.is_null() ? json(nullptr) : json(platform::json_text::to_integer(user_id));
    record["event"] = event;
    record["public_ip"] = public_ip;
    record["site_id"] = platform::json_text::to_integer(device.site_id);
    record["node_id"] = platform::json_text::to_integer(device.node_id);
    communicate(log_domain + "/event", fixpayloadtype(record), 0, true);
}

// ---------------------------------------------------------------- VPNAuth

VPNAuth::VPNAuth() {
    // Taken before the cloud object is built, so the time its lookups need counts against the
    // deadline too.
    const auto started = Clock::now();
    cloud = std::make_unique<Cloud>();
    site_id = library::helper::helper::Helper().get_site_id();
    node_id = library::helper::helper::Helper().get_node_id();
    sdn_id = library::helper::helper::Helper().get_sdn_id();
    services = std::make_unique<service::services::Services>();
    device_domain = services->get_endpoints("device");
    auth_domain = services->get_endpoints("auth");

    // The default stands unless the settings file holds a positive number. A missing file, text
    // that is no JSON (parsed without exceptions), another type, zero or a negative value all
    // leave it. The value is in seconds: 2.5 becomes 2500 ms.
    std::chrono::milliseconds bound = default_deadline;
    std::ifstream settings(deadline_settings_file);
    if (settings) {
        const json document = json::parse(settings, nullptr, false);
        if (document.is_object() && document.contains("cloud_deadline") &&
            document["cloud_deadline"].is_number() && document["cloud_deadline"].get<double>() > 0)
            bound = milliseconds(static_cast<long long>(document["cloud_deadline"].get<double>() * 1000));
    }
    deadline = started + bound;
    // The same point in time and not a fresh allowance, so node requests and device calls draw on
    // one budget.
    cloud->deadline = deadline;
}

VPNAuth::~VPNAuth() = default;

// Signs the user in with the name before the first bar. A refusal, a transport error or an expired
// deadline gives false; an answer without the expected JSON shape raises.
json VPNAuth::authenticate(const std::string& user, const std::string& passwd) {
    const std::string username = before_bar(user);
    json body = json::object();
    body["email"] = username;
    body["password"] = passwd;
    body["sdn_id"] = sdn_id ? std::to_string(*sdn_id) : std::string();

    const milliseconds left = left_until(deadline);
    if (left <= milliseconds(0)) return false;
    platform::http::Request request;
    request.method = "POST";
    request.url = auth_domain + "/user";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = platform::json_text::compact(body);
    request.follow_redirects = true;
    // The body carries the password: it goes to no other server.
    request.same_origin_redirects_only = true;
    // The shorter of the two applies: with 4 s left the request gets 4 s, with 30 s left it gets
    // 10 s.
    request.timeout = std::min<milliseconds>(kUserSignInTimeout, left);
    request.connect_timeout = request.timeout;
    platform::http::Response response;
    try {
        response = platform::http::send(request);
    } catch (const platform::http::TransportError&) {
        return false;
    }
    const json answer = json::parse(response.body);
    if (!answer.is_object()) throw std::runtime_error("the auth service answered with no JSON object");
    const json& results = answer.at("results");
    if (!results.is_object()) throw std::runtime_error("the auth service's results are no JSON object");
    // Only a plain yes lets the user in: an error page's "status" ("error",
    // 401) or the text "false" is no yes, and neither is any answer but 200.
    // A refused sign-in keeps no token, so it can never stand in for the
    // token of a session that is signed in.
    const auto status = answer.find("status");
    if (response.status != 200 || status == answer.end() || *status != json(true)) return false;
    // A yes without a token still lets the user in. Nothing is stored then, so the later device
    // login has no new token to use and is logged as not done.
    const auto token = results.find("token");
    if (token != results.end() && token->is_string() && !token->get_ref<const std::string&>().empty())
        set_user_auth(username, token->get<std::string>());
    return true;
}

// Handles the address hook in a fixed order: check the input, settle the MAC, check who owns the
// record, and only then change anything. The user data is "user", or "user|mac|uuid" with the MAC
// possibly blank. Repeating an "add" for the same client stores the row again but does not count
// it twice.
bool VPNAuth::learn_address(const std::string& option, const std::string& username_data,
                            const std::string& ip_address) {
    if (username_data.empty() || ip_address.empty()) return false;
    if (option != "add" && option != "update" && option != "delete") return false;
    // From here on one canonical spelling is used, so comparisons with stored addresses and the
    // SQL match do not depend on how the caller wrote it.
    const auto ip = platform::ipaddr::canonical_address(ip_address);
    if (!ip) return false;
    const std::vector<std::string> fields = split(username_data, '|');
    if (fields.size() > 3 || fields[0].empty()) return false;
    // Each field is checked, not just the name, because they go on into log lines, Redis keys and
    // the device record.
    for (const std::string& field : fields)
        if (field.size() > kMaxFieldLength || has_control_character(field)) return false;
    const std::string& username = fields[0];

    json mac;
    if (fields.size() == 3) {
        const std::string& given = fields[1];
        if (given.empty() || given == " " || given == "null") {
            // The MAC is derived from the uuid, so a device that reconnects gets the same one and
            // finds its own record again.
            mac = integer_to_mac(hashcode(fields[2]));
        } else {
            // A client's own word for its MAC is taken only in MAC form.
            try {
                mac = DeviceRecord::format_mac(given);
            } catch (const library::device::device::MacAddressError&) {
                return false;
            }
        }
    } else if (option == "delete") {
        // A random address would never meet the record that "add" stored:
        // the record is found by its address at this site and node.
        mac = get_mac_by_ip_from_db(*ip);
        if (!mac.is_string()) return false;
    } else {
        // Neither MAC nor uuid was given, so nothing stable can be derived and the client gets a
        // new address each time.
        mac = randomize_mac();
    }

    const std::optional<std::string> token = get_user_token(username);
    DeviceRecord record(mac.get<std::string>(), id_value(site_id), id_value(node_id));
    // Guards both directions. Adding must not take over a device that is no VPN client or belongs
    // to another user; deleting also needs the record to hold this very address, so a late
    // "delete" cannot remove a device that has since moved to another.
    if (!may_take(record, *ip, username) || (option == "delete" && record.exists && record.ip != json(*ip))) {
        writelog(option + " " + *ip + ": " + mac.get<std::string>() +
                 " is the MAC of a device that is no VPN client of this user at this server; left alone");
        return false;
    }

    // The logout comes first but cannot hold up the removal. The counter goes down only after the
    // row is gone.
    if (option == "delete") {
        // The device service's answer never keeps a record that its
        // session has ended.
        without_failing("the logout at the device service", [&] { logout_device(mac, *ip, token); });
        if (!record.delete_()) return false;
        without_failing("the device event at the log service",
                        [&] { cloud->send_arp_event("remove", record); });
        decrement_remote_client_counter();
        check_remote_client_counter();
        return true;
    }
    // Remembered before the upsert, after which the record would no longer show whether this
    // client is new.
    const bool stored_before = record.exists;
    record.ip = *ip;
    record.site_id = id_value(site_id);
    record.node_id = id_value(node_id);
    if (!record.upsert()) return false;
    // The user the record belongs to, so that no other user's client can
    // take it over. Without it the record is anyone's, as a record stored
    // before owners were kept.
    if (!record.add_tag(kOwnerTag, json{{"user", username}}, id_value(site_id), id_value(node_id), true))
        writelog(option + " " + *ip + ": the user of " + mac.get<std::string>() + " could not be recorded");
    // One client holds an address at a time: a record another client left
    // there (no disconnect ran) would take this one's place at its end.
    remove_stale_records(*ip, mac);
    // From here on the address stands: what the cloud's services answer is
    // logged, and never cuts the client off.
    without_failing("the device event at the log service", [&] { cloud->send_arp_event("new", record); });
    // A client is counted when its record is stored: an address learnt
    // again, or another MAC a TAP server learns behind the same client,
    // finds the record stored and counted; a client that reconnected finds
    // it removed by its old session, which uncounted it.
    if (!stored_before) {
        // Clears a counter that has slipped below zero before adding: with -1 stored, the key is
        // deleted and INCR then starts from nothing and gives 1, where it would otherwise give 0.
        check_remote_client_counter();
        increment_remote_client_counter();
    }
    // Used for the log line only. A refused login does not undo the stored address, so the hook
    // still answers true.
    bool logged_in = false;
    without_failing("the login at the device service", [&] { logged_in = login_device(mac, *ip, token); });
    if (!logged_in)
        writelog(option + " " + *ip + ": " +
                 (token ? "the device service refused the login of " : "no token of the user to log in ") +
                 mac.get<std::string>());
    return true;
}

// Ends one session: log the device out, drop its token, remove its row. The result tells whether a
// record was found; the token is dropped even when there was none.
bool VPNAuth::disconnect(const std::string& ip_address, const std::string& username_data) {
    const std::vector<std::string> fields = split(username_data, '|');
    const std::string& username = fields[0];
    const std::string uuid = fields.size() == 3 ? fields[2] : "";
    // Its own session's record only: a record at the address that another
    // client left (no disconnect ran) is no device of this one.
    std::optional<DeviceRecord> record = own_record(ip_address, username, uuid);
    if (!username.empty()) {
        // The device logs out with the token its session signed in with,
        // also while another device of the user holds a newer sign-in.
        // OpenVPN runs its hooks one at a time, so no sign-in comes between
        // this look and the removal.
        const json document = user_auth_rc.connection().json_get(username);
        if (const std::optional<std::string> token = session_token(document)) {
            if (record)
                without_failing("the logout at the device service",
                                [&] { logout_device(record->mac, ip_address, token); });
            drop_session_token(username, document);
        }
    }
    if (!record) return false;
    remove_record(*record);
    return true;
}

// Tries the MAC derived from the uuid first, since that names the device itself. Where that fails,
// it looks for a record at the address that is tagged with this user. A record without an owner
// can be accepted in the first way only.
std::optional<DeviceRecord> VPNAuth::own_record(const std::string& address, const std::string& username,
                                                const std::string& uuid) const {
    const auto ip = platform::ipaddr::canonical_address(address);
    if (!ip || username.empty()) return std::nullopt;
    if (!uuid.empty()) {
        DeviceRecord derived(integer_to_mac(hashcode(uuid)), id_value(site_id), id_value(node_id));
        if (derived.exists && derived.ip == json(*ip) && may_take(derived, *ip, username)) return derived;
    }
    std::optional<DeviceRecord> own;
    // Rows come in rising id order and each match replaces the one before, so of several the one
    // with the highest id is returned.
    for (DeviceRecord& record : records_at(*ip))
        if (owner_of(record) == json(username)) own = std::move(record);
    return own;
}

// Fetches the ids first and loads each record by its id; one that can no longer be loaded is left
// out of the result.
std::vector<DeviceRecord> VPNAuth::records_at(const std::string& address) const {
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT `id` FROM `device` WHERE `ip` = %s AND `site_id` = %s AND `node_id` = %s ORDER BY `id`",
        json::array({address, id_value(site_id), id_value(node_id)}));
    std::vector<DeviceRecord> records;
    for (const json& row : block.cursor().json())
        if (auto record = DeviceRecord::stored(row.at("id").get<long long>()))
            records.push_back(std::move(*record));
    return records;
}

// Null stands for "no known owner", whether the tag is missing or has another shape. It never
// equals a user name, so such a record is not taken for anyone's own.
json VPNAuth::owner_of(const DeviceRecord& record) {
    const json tags = record.tags();
    if (!tags.is_object() || !tags.contains(kOwnerTag)) return nullptr;
    const json& owner = tags[kOwnerTag];
    return owner.is_object() && owner.contains("user") ? owner["user"] : json(nullptr);
}

// The event goes out whatever the deletion answers, but the counter moves only if the row was
// really removed.
void VPNAuth::remove_record(DeviceRecord& record) {
    const bool removed = record.delete_();
    without_failing("the device event at the log service", [&] { cloud->send_arp_event("remove", record); });
    // OpenVPN reports no "delete" of the address when a client goes, so
    // the client is uncounted here, once, by whoever removes its record.
    if (removed) {
        // The order matters: counting down first and checking second lets a counter that drops
        // from 0 to -1 be cleared in the same call.
        decrement_remote_client_counter();
        check_remote_client_counter();
    }
}

// Each removal also uncounts the client that left the record, so the one arriving now can be
// counted without inflating the total.
void VPNAuth::remove_stale_records(const std::string& address, const json& kept_mac) {
    for (DeviceRecord& record : records_at(address)) {
        // Only another VPN client's record: one without an owner may be no
        // client's at all.
        if (record.mac == kept_mac || owner_of(record).is_null()) continue;
        writelog("add " + address + ": the record of " + record.mac.get<std::string>() +
                 ", left at the address by a client gone, is removed");
        remove_record(record);
    }
}

// Removes this node's records whose address lies in one of the server's networks and returns how
// many it handled. It looks at neither owner nor session, so a client still connected would lose
// its record as well.
int VPNAuth::clear_pool() {
    // Without networks nothing tells a VPN client's address from that of another device, so no
    // record is touched.
    if (server_networks.empty()) return 0;
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT `id`, `ip` FROM `device` WHERE `site_id` = %s AND `node_id` = %s ORDER BY `id`",
        json::array({id_value(site_id), id_value(node_id)}));
    const json rows = block.cursor().json();
    int cleared = 0;
    for (const json& row : rows) {
        // A row without a usable address cannot be placed in a network; it is skipped here or
        // fails the test below.
        if (!row.at("ip").is_string()) continue;
        const auto stored = platform::ipaddr::address_of(row["ip"].get<std::string>());
        bool in_pool = false;
        for (const auto& network : server_networks)
            in_pool = in_pool || (stored && network.contains(*stored));
        if (!in_pool) continue;
        if (auto record = DeviceRecord::stored(row.at("id").get<long long>())) {
            remove_record(*record);
            ++cleared;
        }
    }
    return cleared;
}

// Decides whether this user's client may use a record. A record not stored yet is free. A stored
// one must first prove to be a VPN device by its address and then must not carry another user's
// tag.
bool VPNAuth::may_take(const DeviceRecord& record, const std::string& address,
                       const std::string& username) const {
    if (!record.exists) return true;
    if (!record.ip.is_string()) return false;
    const auto stored = platform::ipaddr::address_of(record.ip.get_ref<const std::string&>());
    if (!stored) return false;
    // Without known networks the only proof is that the record already holds the address now being
    // learnt. With networks, any stored address inside one of them will do, so a client may move
    // within the pool.
    bool vpn_device = server_networks.empty() && *stored == platform::ipaddr::address_of(address);
    for (const auto& network : server_networks) vpn_device = vpn_device || network.contains(*stored);
    if (!vpn_device) return false;
    // A uuid is the client's own word: one user naming another's device
    // must not take its record.
    const json tags = record.tags();
    // A missing tag leaves the record open to any user, whereas a tag of an unexpected shape
    // refuses them all.
    if (!tags.is_object() || !tags.contains(kOwnerTag)) return true;
    const json& owner = tags[kOwnerTag];
    return owner.is_object() && owner.contains("user") && owner["user"] == json(username);
}

// For calls to remote services whose failure must not change the outcome. The log is written from
// the handler, outside the try block, so an error from writing it still reaches the caller.
void VPNAuth::without_failing(const std::string& what, const std::function<void()>& call) const {
    try {
        call();
    } catch (const std::exception& error) {
        writelog(what + " failed: " + error.what());
    }
}

// Tells whether an entry may be this session's own. Where the start or the sign-in time is
// unknown, the answer is yes. With a session that started at 1000, an entry signed in at 1060
// still counts and one at 1061 belongs to a later client.
bool VPNAuth::stored_before_this_session(const json& entry) const {
    if (!session_started || !entry.is_object()) return true;
    const auto at = entry.find("signed_in");
    // The server names when the client's first packet came: its sign-in
    // follows within the handshake's window.
    return at == entry.end() || !at->is_number_integer() ||
           at->get<long long>() <= *session_started + kSessionComesUpWithin;
}

// The name alone is not enough, because a later client can get the same one, so the time is
// checked as well. A document that names no session counts as this one's.
bool VPNAuth::stored_by_this_session(const json& document) const {
    if (session.empty() || !document.is_object()) return true;
    const auto stored = document.find("session");
    return stored == document.end() || (*stored == json(session) && stored_before_this_session(document));
}

// Prefers the token stored under this session's name and falls back on the user's latest one when
// there is no such entry or its token is empty.
std::optional<std::string> VPNAuth::session_token(const json& document) const {
    if (!document.is_object()) return std::nullopt;
    const auto nonempty_text = [](const json& value) {
        return value.is_string() && !value.get_ref<const std::string&>().empty();
    };
    const auto sessions = document.find("sessions");
    if (!session.empty() && sessions != document.end() && sessions->is_object()) {
        const auto own = sessions->find(session);
        if (own != sessions->end()) {
            // An entry may be an object with a `token` member or the bare token itself; both are
            // read.
            const json& token = own->is_object() ? own->value("token", json()) : *own;
            if (nonempty_text(token)) return token.get<std::string>();
        }
    }
    const auto token = document.find("token");
    if (token == document.end() || !nonempty_text(*token)) return std::nullopt;
    return token->get<std::string>();
}

// Works on a copy and writes at most once. With sessions A and B stored and the latest token from
// B, ending A removes only A's entry. Ending B then removes the latest token too, the session map
// is empty and goes, and with nothing left the whole key is deleted.
void VPNAuth::drop_session_token(const std::string& username, const json& document) {
    if (!document.is_object()) return;
    json kept = document;
    // The user's latest token goes with the session that stored it; the
    // tokens of the user's other sessions stay for their own ends, and so
    // does one a later session stored under the same address and port.
    if (stored_by_this_session(document)) {
        kept.erase("token");
        kept.erase("session");
        kept.erase("signed_in");
    }
    const auto sessions = kept.find("sessions");
    if (sessions != kept.end()) {
        if (sessions->is_object() && !session.empty()) {
            const auto own = sessions->find(session);
            if (own != sessions->end() && stored_before_this_session(*own)) sessions->erase(own);
        }
        // An empty map is dropped so that it does not keep an otherwise empty document alive.
        if (!sessions->is_object() || sessions->empty()) kept.erase("sessions");
    }
    // Three outcomes: delete the key when nothing is left, write when something changed, and leave
    // the store alone when the copy equals the original.
    auto store = user_auth_rc.connection();
    if (kept.empty())
        store.json_del(username);
    else if (kept != document)
        store.json_set(username, ".", kept);
}

bool VPNAuth::login_device(const json& mac, const std::string& ip,
                           const std::optional<std::string>& user_token) {
    return device_call("/login", mac, ip, user_token);
}

bool VPNAuth::logout_device(const json& mac, const std::string& ip,
                            const std::optional<std::string>& user_token) {
    return device_call("/logout", mac, ip, user_token);
}

// Without a user token no request is made, as the service is called in the user's name and not the
// node's. Transport errors are not caught here; the callers above wrap the call so that they end
// up in the log.
bool VPNAuth::device_call(const std::string& path, const json& mac, const std::string& ip,
                          const std::optional<std::string>& user_token) {
    if (!user_token || user_token->empty()) return false;
    // Has a smaller retry allowance than the node's requests but the same deadline, and borrows
    // the cloud object's sleep function and timeouts.
    RetrySession http = request_retry_session(2, 2, std::nullopt, deadline);
    http.sleep = cloud->sleep;
    json body = json::object();
    body["ip"] = ip;
    body["mac"] = mac;
    body["os"] = nullptr;
    body["hostname"] = nullptr;
    body["private_key"] = nullptr;
    body["connection_type"] = "openvpn";
    body["site_id"] = id_value(site_id);
    body["node_id"] = id_value(node_id);
    platform::http::Request request;
    request.method = "POST";
    request.url = device_domain + path;
    request.headers = {{"content-type", "application/json"}, {"Authorization", "Bearer " + *user_token}};
    request.body = platform::json_text::compact(body);
    request.connect_timeout = cloud->connect_timeout;
    request.timeout = cloud->timeout;
    return http.send(request).status == 200;
}

bool VPNAuth::edge_connect(const json& tunnel_id) {
    return edge_status(tunnel_id, true);
}

bool VPNAuth::edge_disconnect(const json& tunnel_id) {
    return edge_status(tunnel_id, false);
}

// Keeps two keys per tunnel. Connecting tunnel 7 sets `7_status` to "1" and `7_connected_at` to
// the current time in seconds; disconnecting sets both to "0".
bool VPNAuth::edge_status(const json& tunnel_id, bool connected) {
    // Null, 0 and an empty string name no tunnel. Without this check they would end up as keys
    // made of a bare suffix or a zero.
    if (!platform::json_text::truthy(tunnel_id)) return false;
    std::string name;
    if (tunnel_id.is_string())
        name = tunnel_id.get<std::string>();
    else if (tunnel_id.is_number_integer())
        name = std::to_string(tunnel_id.get<long long>());
    else
        return false;
    auto store = config_rc.connection();
    store.set(name + "_status", connected ? "1" : "0");
    store.set(name + "_connected_at", connected ? std::to_string(std::time(nullptr)) : "0");
    return true;
}

// ------------------------------------------------------ stable MAC address

std::uint64_t VPNAuth::hashcode(const std::string& uuid) {
    // Two 32-bit hashes run over the code points from last to first and wrap on overflow by
    // design. Stored records are found again through this value, so a change to a seed, the order
    // or the padding would give returning devices another MAC.
    std::uint32_t hash1 = 5381;
    std::uint32_t hash2 = 52711;
    const std::vector<std::uint32_t> points = code_points(uuid);
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        hash1 = (hash1 * 33u) ^ *it;
        hash2 = (hash2 * 33u) ^ *it;
    }
    // Joins the two as hash1 * 4096 + hash2. For "a" (97) they are 177604 and 1739430, which gives
    // 729205414.
    const std::uint64_t combined = static_cast<std::uint64_t>(zero_fill_right_shift(hash1)) * 4096 +
                                   static_cast<std::uint64_t>(zero_fill_right_shift(hash2));
    // Pads on the right, which changes the number: 729205414 becomes 72920541400000. The result
    // stays below 10^14 and so below 2^48, which means it fits the twelve hex digits of a MAC.
    std::string result = std::to_string(combined);
    while (result.size() < 14) result += "0";
    return std::stoull(result);
}

// Reads a negative 32-bit value as unsigned by adding 2^32: -1 becomes 4294967295. The hashes
// passed in above are unsigned already and come back unchanged.
long long VPNAuth::zero_fill_right_shift(long long val) {
    return val >= 0 ? val : val + 4294967296LL;
}

// Writes the number in hex, fills up with zeros on the right and cuts it into pairs: 0xabc becomes
// ab:c0:00:00:00:00, and 72920541400000 becomes 42:52:22:f7:8b:c0.
std::string VPNAuth::integer_to_mac(std::uint64_t hashcode) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hashcode));
    std::string digits = hex;
    while (digits.size() < 12) digits += "0";
    std::string mac;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (!mac.empty()) mac += ":";
        mac += digits.substr(i, 2);
    }
    return mac;
}

std::string VPNAuth::randomize_mac() {
    // Seeded once per thread and then reused, so threads neither share the generator's state nor
    // need a lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> octet(0, 255);
    const int first = octet(generator);
    const int second = octet(generator);
    const int third = octet(generator);
    // Seventeen characters and the terminating zero.
    char mac[18];
    std::snprintf(mac, sizeof mac, "05:00:00:%02x:%02x:%02x", first, second, third);
    return mac;
}

// ------------------------------------------------------------------ state

void VPNAuth::increment_remote_client_counter() {
    // INCR is one atomic step in Redis, so hooks running at the same time do not lose a count as a
    // read followed by a write could.
    config_rc.connection().execute_command({"INCR", counter_key});
}

void VPNAuth::decrement_remote_client_counter() {
    config_rc.connection().execute_command({"DECR", counter_key});
}

// Deletes a counter below zero, so that the next INCR starts from 0. A missing or empty value is
// left as it is.
void VPNAuth::check_remote_client_counter() {
    auto store = config_rc.connection();
    const json client_count = store.get(counter_key);
    if (!client_count.is_string() || client_count.get_ref<const std::string&>().empty()) return;
    if (platform::json_text::decimal(client_count.get<std::string>()) < 0) store.del({counter_key});
}

// Writes the whole document anew: the latest token at the top and, when the session has a name, an
// entry of its own beside those of the user's other sessions. The old document is read first
// because of those others.
bool VPNAuth::set_user_auth(const std::string& username, const std::string& token) {
    auto store = user_auth_rc.connection();
    const long long now = static_cast<long long>(std::time(nullptr));
    json document = {{"token", token}};
    // Each connected device of the user keeps the token its session signed
    // in with, and when, to log out with it when it leaves.
    json sessions = json::object();
    const json stored = store.json_get(username);
    if (stored.is_object() && stored.contains("sessions") && stored["sessions"].is_object())
        sessions = stored["sessions"];
    // Without a session name only the top-level token is replaced. A client that comes back under
    // the same name overwrites its earlier entry.
    if (!session.empty()) {
        document["session"] = session;
        document["signed_in"] = now;
        sessions[session] = {{"token", token}, {"signed_in", now}};
    }
    // Sign-ins whose client never connected would pile up: the oldest go.
    while (sessions.size() > kMostSessions) {
        // Finds the entry with the smallest sign-in time, the first one on a tie. Entries without
        // a time count as 0 and so go before any that has one.
        auto oldest = sessions.begin();
        const auto at = [](const json& entry) {
            return entry.is_object() && entry.contains("signed_in") && entry["signed_in"].is_number_integer()
                       ? entry["signed_in"].get<long long>()
                       : 0;
        };
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (at(*it) < at(*oldest)) oldest = it;
        sessions.erase(oldest);
    }
    if (!sessions.empty()) document["sessions"] = std::move(sessions);
    const json answer = store.json_set(username, ".", document);
    return platform::json_text::truthy(answer);
}

// Reads the document afresh, so a token stored by the sign-in just before is seen.
std::optional<std::string> VPNAuth::get_user_token(const std::string& username) {
    return session_token(user_auth_rc.connection().json_get(username));
}

json VPNAuth::get_mac_by_ip_from_db(const json& ip) {
    return helper.get_mac_by_ip_from_db(ip, id_value(site_id), id_value(node_id));
}

std::string VPNAuth::format_key(const std::string& key) {
    return "['" + key + "']";
}

// Appends one record, built as a single text beforehand. A failure to open or write raises, so a
// lost line does not go unnoticed.
void VPNAuth::writelog(const std::string& logline) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string record =
        "Learn Address: \n" + platform::json_text::format_double(now) + " : " + logline + "\n";
    // The log names users and their addresses: readable by its group (the
    // log readers) and nobody else, whatever the umask of the server.
    const int fd = ::open(event_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + event_log.string());
    struct stat status {};
    // The checks run from left to right and stop at the first failure. Only a regular file is
    // written to. The mode is changed only when it differs, since a process that does not own the
    // file may not change it; nothing is written until it is right.
    const bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                         ((status.st_mode & 07777) == 0640 || ::fchmod(fd, 0640) == 0) &&
                         platform::write_all(fd, record);
    // Saved before the close, which may set errno itself and hide the reason the write failed.
    const int error = errno;
    ::close(fd);
    if (!written)
        throw std::system_error(error, std::generic_category(), "cannot write " + event_log.string());
}

}  // namespace library::vpn::vpnauth
