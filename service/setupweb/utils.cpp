/*
 * Guards the setup site: it checks the password, keeps the one signed-in session and slows down
 * password guessing, and it also builds the JSON replies and adds the uplinks' NAT rules. The
 * session token and the noted refusals live together in one session file, which with_state reads,
 * changes and writes back under a mutex and a file lock, so that threads and processes see the
 * same state. A sign-in goes through reserve_sign_in before its password is checked and through
 * settle_sign_in afterwards, with the outcome. Each granted reservation needs its settling, or it
 * counts against the address and the site until it falls out of the window. After sign-in,
 * token_required lets a request through to its handler only with the stored token.
 */
#include "service/setupweb/utils.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/helper/product.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace service::setupweb::utils {
namespace {

namespace fs = std::filesystem;
using detail::crypt_of;
using detail::random_bytes;
using detail::read_hash;
using detail::same_text;

// Written as two hex digits a byte, a token is 32 characters long.
constexpr std::size_t kTokenBytes = 16;
constexpr double kIptablesTimeout = 30;
// Addresses noted for throttling, before expired ones are swept; beyond it
// the addresses seen longest ago are dropped, so that the file stays far
// below its cap (an entry holds at most twice `refusals_allowed` times).
constexpr std::size_t kRefusalSweep = 1024;
// The session file is small (one token, the refusals of a few addresses);
// anything larger was not written by us.
constexpr std::size_t kSessionFileCap = 1 << 20;
// The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
// byte above 127 may be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host part of "scheme://host[:port]" for the schemes http and https.
std::optional<std::string> origin_host(const std::string& origin) {
    // Stays empty when neither scheme matches, so an origin such as "null" is turned away by the
    // next check.
    std::string rest;
    for (const char* scheme : {"https://", "http://"})
        if (origin.rfind(scheme, 0) == 0) rest = origin.substr(std::string_view(scheme).size());
    if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) return std::nullopt;
    std::string host;
    std::string port;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return std::nullopt;
    } else {
        // Without a colon find gives npos, and substr then takes the whole rest as the host. A
        // colon with nothing after it is refused, as in the bracketed form.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    // The port only has to be a valid one; it is not part of the result, so callers compare hosts
    // alone.
    if (!port.empty() && !platform::json_text::canonical_decimal(port, 1, 65535)) return std::nullopt;
    if (host.empty()) return std::nullopt;
    return lower(host);
}

// The IPv4 and IPv6 addresses of the node's interfaces as text. When the system cannot list them
// the result is empty, and allowed_origin then accepts the setup domain only.
std::vector<std::string> local_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null pointer here.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) out.emplace_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) out.emplace_back(text);
        }
    }
    // The list belongs to the caller of getifaddrs; the texts were copied out, so it can go.
    freeifaddrs(list);
    return out;
}

// The one reply for a missing, malformed, wrong or expired token, so the caller does not learn
// which of them it was.
Reply unauthorized() {
    return answer({.status = false, .messages = error_object("UnauthorizedAccess", "Sign-in required.")},
                  401);
}

}  // namespace

// The session and the refusals as the session file keeps them; times are
// the steady clock's counts, which every process of the node shares.
struct SessionState {
    // One address's record. The times stand oldest first, which prune relies on when it drops from
    // the front, and a blocked_until of 0 means no block.
    struct Refusals {
        std::deque<Clock::rep> times;    // refused sign-ins in the window
        std::deque<Clock::rep> pending;  // attempts reserved, not settled yet
        Clock::rep blocked_until = 0;
    };
    // The refusals of all addresses together.
    struct SiteRefusals {
        std::deque<Clock::rep> times;    // the latest, at most site_refusals_allowed
        std::deque<Clock::rep> pending;  // attempts reserved, not settled yet
        bool slowed = false;             // one sign-in at a time, spaced
    };
    std::string token;  // empty: nobody signed in
    // When the token was last used, as far as it was written: token_accepted moves it on at most
    // once a second.
    Clock::rep last_seen = 0;
    std::map<std::string, Refusals> refusals;
    SiteRefusals site;
};

namespace {

// Reads a list of times leniently: anything but a list gives none, and entries that are no
// integers are skipped, so one bad entry does not cost the others.
std::deque<Clock::rep> counts_of(const json& list, Clock::rep now) {
    std::deque<Clock::rep> out;
    if (!list.is_array()) return out;
    for (const json& value : list)
        // A time after now comes from before the node started again.
        if (value.is_number_integer() && value.get<Clock::rep>() <= now)
            out.push_back(value.get<Clock::rep>());
    return out;
}

// The stored state; a missing file is the state of a node nobody signed in
// to yet, a damaged one (too large, not the state's JSON) none.
std::optional<SessionState> load_state(const fs::path& file, Clock::rep now, Clock::rep longest_block,
                                       std::size_t site_kept) {
    SessionState state;
    std::error_code error;
    // Only a clear "not there" counts as a missing file. When the check itself fails, the code
    // goes on to open the file, and a failure there is reported as damage instead of as an empty
    // state.
    if (!fs::exists(file, error) && !error) return state;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the cap is asked for: that tells a file of exactly the cap, which is
    // accepted, from a larger one, without reading all of it.
    std::string text(kSessionFileCap + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kSessionFileCap) return std::nullopt;
    // With exceptions switched off, broken JSON yields a discarded value, which is no object and
    // so fails the next check.
    const json stored = json::parse(text, nullptr, false);
    if (!stored.is_object()) return std::nullopt;
    const json token = stored.value("token", json());
    const json last_seen = stored.value("last_seen", json());
    // The steady clock starts anew with the node, so a last_seen after now belongs to an earlier
    // run. The token is then left out and the user has to sign in again.
    if (token.is_string() && last_seen.is_number_integer() && last_seen.get<Clock::rep>() <= now) {
        state.token = token.get<std::string>();
        state.last_seen = last_seen.get<Clock::rep>();
    }
    const json site = stored.value("site", json());
    if (site.is_object()) {
        state.site.times = counts_of(site.value("times", json()), now);
        state.site.pending = counts_of(site.value("pending", json()), now);
        while (state.site.times.size() > site_kept) state.site.times.pop_front();
        while (state.site.pending.size() > site_kept) state.site.pending.pop_front();
        // Only a JSON true counts; a missing or differently typed value leaves the site unslowed.
        state.site.slowed = site.value("slowed", json()) == true;
    }
    const json refusals = stored.value("refusals", json());
    // The session and the site's record read so far are kept even when the addresses' part is
    // unusable.
    if (!refusals.is_object()) return state;
    for (const auto& [address, entry] : refusals.items()) {
        if (!entry.is_object()) continue;
        SessionState::Refusals& r = state.refusals[address];
        r.times = counts_of(entry.value("times", json()), now);
        r.pending = counts_of(entry.value("pending", json()), now);
        const json until = entry.value("blocked_until", json());
        // Unlike the other times, this one may lie ahead of now, but by no more than one block.
        // With a block of 300 seconds and now at 1000, an end of 1300 is kept, while 5000 must
        // come from before a restart and would lock the address out far too long.
        if (until.is_number_integer() && until.get<Clock::rep>() <= now + longest_block)
            r.blocked_until = until.get<Clock::rep>();
    }
    return state;
}

// The counterpart of load_state: both must use the same keys, since a key load_state does not find
// silently falls back to its default.
std::string state_text(const SessionState& state) {
    json refusals = json::object();
    for (const auto& [address, r] : state.refusals)
        refusals[address] =
            json{{"times", r.times}, {"pending", r.pending}, {"blocked_until", r.blocked_until}};
    const json site = {
        {"times", state.site.times}, {"pending", state.site.pending}, {"slowed", state.site.slowed}};
    return json{
               {"token", state.token}, {"last_seen", state.last_seen}, {"refusals", refusals}, {"site", site}}
               .dump() +
           "\n";
}

}  // namespace

// Fields that are not set are left out of the body altogether, not sent as null.
json response(const Fields& fields) {
    json body = json::object();
    if (fields.status) body["status"] = *fields.status;
    if (fields.messages) body["messages"] = *fields.messages;
    if (fields.results) body["results"] = *fields.results;
    return body;
}

json error_object(const std::string& code, const std::string& description) {
    return json{{"code", code}, {"description", description}};
}

Reply answer(const Fields& fields, int status_code) {
    return platform::http_server::json_reply(response(fields), status_code);
}

std::string get_url(const std::string& service) {
    return library::helper::product::get_url(service);
}

Settings Settings::from_environment(const fs::path& installation_settings) {
    Settings settings;
    std::optional<std::string> minutes;
    // The environment goes before the settings file, even when its value turns out to be unusable:
    // the file is not asked then.
    if (const char* given = std::getenv("VESK_SETUP_IDLE_MINUTES")) {
        minutes = given;
    } else {
        try {
            minutes = installation_setting(installation_settings, "VESK_SETUP_IDLE_MINUTES");
        } catch (const std::runtime_error&) {
            // A missing or unreadable settings file leaves the default.
        }
    }
    // Accepts 1 to 10080 minutes, which is one week. Anything else leaves the default timeout in
    // place.
    if (minutes)
        if (const auto value = platform::json_text::canonical_decimal(*minutes, 1, 7 * 24 * 60))
            settings.idle_timeout = std::chrono::minutes(*value);
    return settings;
}

Utils::Utils() : Utils(Settings::from_environment()) {}

Utils::Utils(Settings settings) : settings_(std::move(settings)) {}

// Defined here, where SessionState is complete: a std::unique_ptr cannot destroy a type that is
// only declared.
Utils::~Utils() = default;

// Makes sure that each WAN and PPPoE uplink has its masquerade rule. It asks iptables for the rule
// before appending it, so repeated calls do not pile up duplicates.
void Utils::add_masquerade_rule() {
    library::database::sqllink::SQLClient client;
    json rows;
    {
        // The inner scope ends the use of the database before iptables is run, which may take a
        // while for each uplink.
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT `name` FROM `network_interfaces` WHERE `type`='wan' OR `type`='pppoe'");
        rows = block.cursor().json();
    }
    if (!rows.is_array()) throw std::runtime_error("cannot read the uplink rows");
    for (const json& row : rows) {
        const json name_value = row.value("name", json());
        const auto name = platform::json_text::text_view(name_value);
        // Rows without a usable interface name are skipped, so they neither reach the iptables
        // arguments nor stop the other uplinks.
        if (!name || !platform::ipaddr::is_interface_name(*name)) continue;
        const std::vector<std::string> rule = {"POSTROUTING", "-o", std::string(*name), "-j", "MASQUERADE"};
        // The check and the append share one rule, so that they cannot drift apart: for eth0 both
        // end in "POSTROUTING -o eth0 -j MASQUERADE".
        auto command = [&](const char* action) {
            std::vector<std::string> argv = {"iptables", "-t", "nat", action};
            argv.insert(argv.end(), rule.begin(), rule.end());
            return platform::process::run_args(argv, kIptablesTimeout);
        };
        // "-C" exits with 0 when the rule exists. Any other outcome, a timeout included, leads to
        // the append below.
        const auto check = command("-C");
        if (!check.timed_out && check.status == 0) continue;
        const auto added = command("-A");
        // The first failure ends the loop: rules added for earlier uplinks stay, later uplinks are
        // not reached.
        if (added.timed_out || added.status != 0)
            throw std::runtime_error("cannot add the masquerade rule for " + std::string(*name) + ": " +
                                     std::string(platform::json_text::trimmed(added.err)));
    }
}

// Runs `change` on the current state and returns its result. The mutex covers the threads using
// this object, the file lock the other processes. `change` must not call with_state or anything
// else that takes mutex_, since std::mutex cannot be locked twice by one thread. The return type
// is deduced, so callers have to stand below this definition.
template <typename Change>
auto Utils::with_state(Change&& change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const platform::apply::FileLock file_lock(settings_.session_file);
    // Read only once the locks are held, so that times appended by competing sign-ins stay in
    // order, oldest first.
    const Clock::rep now = settings_.clock().time_since_epoch().count();
    std::optional<SessionState> loaded =
        load_state(settings_.session_file, now,
                   std::chrono::duration_cast<Clock::duration>(settings_.refusal_block).count(),
                   settings_.site_refusals_allowed);
    // A damaged file neither signs the session out nor lifts the blocks:
    // the state this process last read or wrote stands, and is written over it.
    bool changed = !loaded;
    SessionState state = loaded ? std::move(*loaded) : (last_good_ ? *last_good_ : SessionState{});
    auto result = change(state, now, changed);
    if (changed) platform::apply::replace_file(settings_.session_file, state_text(state), 0600);
    // Reached only after the write succeeded: when it throws, the remembered state stays the
    // previous one.
    last_good_ = std::make_unique<SessionState>(std::move(state));
    return result;
}

// Wraps a handler so that it runs only for a signed-in request. The wrapper holds `this`, so the
// Utils object has to outlive it.
Handler Utils::token_required(Handler handler) {
    return [this, handler = std::move(handler)](const Request& request) -> Reply {
        const auto authorization = request.header("Authorization");
        // The scheme's name counts in any case. The length check also makes sure that cutting off
        // the 7 characters of "Bearer " below stays within the text.
        if (!authorization || authorization->size() < 7 || lower(authorization->substr(0, 7)) != "bearer ")
            return unauthorized();
        const std::string token(platform::json_text::trimmed(std::string_view(*authorization).substr(7)));
        if (!token_accepted(token)) return unauthorized();
        return handler(request);
    };
}

bool Utils::token_accepted(const std::string& token) {
    return with_state([&](SessionState& state, Clock::rep now, bool& changed) {
        // An empty stored token means that nobody is signed in. It is checked first because an
        // empty token sent by a client would otherwise equal it.
        if (state.token.empty() || !same_text(token, state.token)) return false;
        const Clock::duration idle(now - state.last_seen);
        // An expired token is erased, not just refused, so it stays invalid whatever the timeout
        // is set to later.
        if (idle > settings_.idle_timeout) {
            state.token.clear();
            changed = true;
            return false;
        }
        // The idle time counts in whole seconds: no write for each request
        // of a page that asks several at once.
        if (idle >= std::chrono::seconds(1)) {
            state.last_seen = now;
            changed = true;
        }
        return true;
    });
}

// The changed password goes before the initial one. A missing file and an empty first line both
// count as no hash, so either falls back to the initial password.
std::optional<std::string> Utils::hash_in_force() const {
    if (auto stored = read_hash(settings_.password_file)) return stored;
    return read_hash(settings_.default_password_file);
}

// Raises when no hash is stored at all, so a node that was not set up properly is not mistaken for
// a mistyped password.
bool Utils::validate_password(const json& password) {
    const auto hash = hash_in_force();
    if (!hash)
        throw std::runtime_error("no setup password is set: " + settings_.default_password_file.string() +
                                 " holds no hash");
    if (!password.is_string()) return false;
    // The stored hash serves as the setting: it names the method and the salt, so the same
    // password yields the same text again.
    const auto hashed = crypt_of(password.get<std::string>(), *hash);
    return hashed && same_text(*hashed, *hash);
}

// Signs in by storing a fresh random token. It takes the place of an earlier one, so a new sign-in
// ends the session before it.
std::string Utils::generate_token() {
    unsigned char bytes[kTokenBytes];
    random_bytes(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0F];
    }
    with_state([&](SessionState& state, Clock::rep now, bool& changed) {
        state.token = token;
        state.last_seen = now;
        changed = true;
        // The value itself is not used; with_state stores what the change returns, so it cannot
        // return void.
        return true;
    });
    return token;
}

// Signs out by emptying the token; the noted refusals stay, so signing out does not lift a block.
void Utils::destroy_token() {
    with_state([](SessionState& state, Clock::rep, bool& changed) {
        changed = !state.token.empty();
        state.token.clear();
        return true;
    });
}

// True while no changed password is stored, which is when hash_in_force falls back to the initial
// one.
bool Utils::check_password() {
    std::error_code error;
    return !fs::exists(settings_.password_file, error) || !read_hash(settings_.password_file);
}

Reply Utils::update_password(const json& current_password, const json& new_password,
                             const json& confirm_password) {
    // Not 401: the page's session stands, only the current password was
    // mistyped.
    if (!validate_password(current_password))
        return answer(
            {.status = false, .messages = error_object("WrongPassword", "The current password is wrong.")},
            403);
    if (!new_password.is_string() || !confirm_password.is_string())
        throw std::invalid_argument("the new password and its confirmation must be texts");
    if (new_password != confirm_password)
        return answer(
            {.status = false,
             .messages = error_object("PasswordMismatch", "New password and confirmation do not match.")},
            400);
    // "zoë" takes four bytes in UTF-8 but counts as three characters below.
    const std::string& chosen = new_password.get_ref<const std::string&>();
    // Characters, not bytes: UTF-8 continuation bytes do not count.
    const auto length = static_cast<std::size_t>(std::count_if(
        chosen.begin(), chosen.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (length < kMinimumPasswordLength)
        return answer(
            {.status = false,
             .messages = error_object("PasswordTooShort", "The new password must be at least " +
                                                              std::to_string(kMinimumPasswordLength) +
                                                              " characters long.")},
            400);
    // Hashing is slow on purpose, so it is done before the mutex is taken and does not hold up the
    // token checks of other requests. A password holding NUL raises here, before any file is
    // touched.
    const std::string hashed = hash_password(new_password.get<std::string>());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        platform::apply::replace_file(settings_.password_file, hashed + "\n", 0600);
    }
    // The initial password is no longer in force: its clear text goes.
    std::error_code ignored;
    // A failed removal is not reported: the new password is already in force by then.
    fs::remove(settings_.initial_password_file, ignored);
    return answer({.status = true}, 200);
}

namespace {

// Drops what fell out of the window; true when nothing is left to keep.
bool prune(SessionState::Refusals& r, Clock::rep now, Clock::rep window) {
    while (!r.times.empty() && now - r.times.front() > window) r.times.pop_front();
    while (!r.pending.empty() && now - r.pending.front() > window) r.pending.pop_front();
    // A block still running keeps the entry even with both lists empty, as they are right after
    // the block was set.
    return r.times.empty() && r.pending.empty() && r.blocked_until <= now;
}

// The address whose latest refusal, attempt or block lies furthest back.
std::map<std::string, SessionState::Refusals>::iterator seen_longest_ago(SessionState& state) {
    // A running block ranks by its end, which lies ahead of every noted time, so blocked addresses
    // are dropped after the others.
    auto latest = [](const SessionState::Refusals& r) {
        Clock::rep at = r.blocked_until;
        if (!r.times.empty()) at = std::max(at, r.times.back());
        if (!r.pending.empty()) at = std::max(at, r.pending.back());
        return at;
    };
    // For an empty map this is end(), which must not be erased; the caller only asks while the map
    // is full.
    return std::min_element(state.refusals.begin(), state.refusals.end(), [&](const auto& a, const auto& b) {
        return latest(a.second) < latest(b.second);
    });
}

}  // namespace

namespace {

// Stored times are clock counts, so the settings' seconds are converted before the two are
// compared.
Clock::rep ticks(std::chrono::seconds seconds) {
    return std::chrono::duration_cast<Clock::duration>(seconds).count();
}

// Whole seconds until `at`, at least one.
std::chrono::seconds seconds_until(Clock::rep at, Clock::rep now) {
    // Rounded up, so that a client waiting this long does not come back too early: 2.1 seconds
    // left become 3.
    const auto left = std::chrono::ceil<std::chrono::seconds>(Clock::duration(at - now));
    return std::max(left, std::chrono::seconds(1));
}

// Counts without dropping, because older times may still be in the list, which is trimmed by
// number and not by age.
std::size_t refused_within(const SessionState::SiteRefusals& site, Clock::rep now, Clock::rep window) {
    return static_cast<std::size_t>(std::count_if(site.times.begin(), site.times.end(),
                                                  [&](Clock::rep at) { return now - at <= window; }));
}

// Drops the site's attempts that fell out of `pending_window`, and lifts the
// slowing once a whole window passed without a refusal; true when it
// changed anything.
bool prune_site(SessionState::SiteRefusals& site, Clock::rep now, Clock::rep pending_window,
                Clock::rep window) {
    bool changed = false;
    // An attempt that was never settled, for example because the process ended, stops counting
    // here.
    while (!site.pending.empty() && now - site.pending.front() > pending_window) {
        site.pending.pop_front();
        changed = true;
    }
    // An empty list lifts the slowing too. reserve_sign_in relies on this when it reads the last
    // refusal of a slowed site.
    if (site.slowed && (site.times.empty() || now - site.times.back() > window)) {
        site.slowed = false;
        changed = true;
    }
    return changed;
}

}  // namespace

// Decides whether an address may try a password now, and if not, how long to wait. Attempts still
// being checked count like refusals, so parallel requests cannot exceed the limit: with 5 allowed,
// 3 refusals and 2 open attempts leave no room for another.
SignInTurn Utils::reserve_sign_in(const std::string& address) {
    const Clock::rep window = ticks(settings_.refusal_window);
    const Clock::rep site_window = ticks(settings_.site_refusal_window);
    const Clock::rep spacing = ticks(settings_.site_refusal_spacing);
    return with_state([&](SessionState& state, Clock::rep now, bool& changed) -> SignInTurn {
        // Runs only when a new address would exceed the limit. Expired entries go first, then
        // those seen longest ago until 1023 are left, which makes room for this one.
        if (state.refusals.size() >= kRefusalSweep && !state.refusals.contains(address)) {
            for (auto entry = state.refusals.begin(); entry != state.refusals.end();)
                entry = prune(entry->second, now, window) ? state.refusals.erase(entry) : std::next(entry);
            while (state.refusals.size() >= kRefusalSweep) state.refusals.erase(seen_longest_ago(state));
            changed = true;
        }
        auto& site = state.site;
        if (prune_site(site, now, window, site_window)) changed = true;
        auto& r = state.refusals[address];
        // What this drops needs no write of its own, since the next call would drop it again.
        prune(r, now, window);
        if (now < r.blocked_until || r.times.size() + r.pending.size() >= settings_.refusals_allowed)
            return {false, settings_.refusal_block};
        if (site.slowed) {
            // One at a time, the next only the spacing after the last
            // refusal.
            if (!site.pending.empty()) return {false, settings_.site_refusal_spacing};
            // The list is not empty here: prune_site has just lifted the slowing of a site without
            // refusals.
            if (now < site.times.back() + spacing)
                return {false, seconds_until(site.times.back() + spacing, now)};
        } else if (refused_within(site, now, site_window) + site.pending.size() >=
                   settings_.site_refusals_allowed) {
            // The attempts still being checked would reach the budget.
            return {false, settings_.site_refusal_spacing};
        }
        // The attempt is noted for the address and for the site alike; settle_sign_in takes one
        // from each.
        r.pending.push_back(now);
        site.pending.push_back(now);
        changed = true;
        return {true, std::chrono::seconds(0)};
    });
}

// Turns a reservation into its outcome, once for each one granted. A successful sign-in only gives
// its reservation back; refusals noted earlier stay until they expire.
void Utils::settle_sign_in(const std::string& address, bool refused) {
    const Clock::rep window = ticks(settings_.refusal_window);
    const Clock::rep block = ticks(settings_.refusal_block);
    const Clock::rep site_window = ticks(settings_.site_refusal_window);
    with_state([&](SessionState& state, Clock::rep now, bool& changed) {
        changed = true;
        auto& r = state.refusals[address];
        prune(r, now, window);
        // Takes the oldest attempt, which need not be this one, as only their number matters. The
        // list can be empty when the check outlasted the window.
        if (!r.pending.empty()) r.pending.pop_front();
        auto& site = state.site;
        prune_site(site, now, window, site_window);
        if (!site.pending.empty()) site.pending.pop_front();
        if (refused) {
            r.times.push_back(now);
            // With 5 allowed, the fifth refusal within the window starts the block. The list is
            // emptied because the block takes its place, so the address has its full allowance
            // again afterwards.
            if (r.times.size() >= settings_.refusals_allowed) {
                r.blocked_until = now + block;
                r.times.clear();
            }
            // Only the latest refusals up to the limit are kept, which is enough to tell whether
            // the limit was reached within the window.
            site.times.push_back(now);
            while (site.times.size() > settings_.site_refusals_allowed) site.times.pop_front();
            if (refused_within(site, now, site_window) >= settings_.site_refusals_allowed) site.slowed = true;
        }
        // An address with nothing left to remember, such as after a sign-in at the first try, is
        // not kept in the file.
        if (prune(r, now, window)) state.refusals.erase(address);
        return true;
    });
}

// Accepts an origin whose host is the setup domain or one of the node's own addresses, whatever
// its scheme and port.
bool Utils::allowed_origin(const std::string& origin) const {
    const auto host = origin_host(origin);
    if (!host) return false;
    if (*host == lower(library::helper::product::get_domain("setup"))) return true;
    // Read anew for each call, so a changed address counts at once. The comparison is by text:
    // "[::1]" matches the loopback address, the same address written out in full does not.
    const auto addresses = local_addresses();
    return std::find(addresses.begin(), addresses.end(), *host) != addresses.end();
}

}  // namespace service::setupweb::utils
