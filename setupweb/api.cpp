/*
 * Binds the setup app's HTTP routes to their handlers and holds the handlers for the welcome,
 * sign-in and password routes. The Api constructor walks route_table and registers each row,
 * putting the token check in front of the guarded ones. The handlers that take input read it
 * through json_body and field, work through api.utils and return a Reply, while with_failure_guard
 * turns an exception into a 400. Sign-in and password change share one count of refused attempts
 * per client address: an attempt is reserved before the password is checked and settled when the
 * handler ends.
 */
#include "setupweb/api.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace setupweb::api {
namespace {

using service::setupweb::utils::answer;
using service::setupweb::utils::error_object;

constexpr const char* kSection = "API";
constexpr const char* kSignIn = "Sign-in";
// How much of a client's address a log line carries.
constexpr std::size_t kAddressInLog = 100;

Reply missing(const std::string& description) {
    return answer({.status = false, .messages = error_object("MissingParameter", description)}, 400);
}

json general_error(const std::string& description) {
    return error_object("GeneralError", description);
}

std::string lower(std::string text) {
    // The character goes in as unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// application/json, or application/<anything>+json, parameters aside.
bool sent_as_json(const Request& request) {
    // A missing header becomes empty text, which matches neither form below, so the body is
    // refused.
    const std::string type = lower(request.header("Content-Type").value_or(""));
    // Without a semicolon find gives npos and substr keeps the whole text. "Application/JSON;
    // charset=utf-8" comes out as "application/json".
    const std::string media(platform::json_text::trimmed(std::string_view(type).substr(0, type.find(';'))));
    if (media == "application/json") return true;
    // "application/" has 12 characters and "+json" has 5, so a length above 17 demands at least
    // one character between them: "application/+json" is refused and "application/a+json", with
    // 18, passes.
    return media.rfind("application/", 0) == 0 && media.size() > 17 &&
           media.substr(media.size() - 5) == "+json";
}

}  // namespace

// A row holds path, method, name, whether a token is required, and the handler. The fourth value
// alone decides here whether the token check is put in front, so a new row with false answers
// callers who have not signed in. The login row has to be false, since it is where a token is
// obtained.
const std::vector<RouteRow>& route_table() {
    static const std::vector<RouteRow> table = {
        {"/", "GET", "welcome", false, &welcome},
        {"/auth", "POST", "login", false, &login},
        {"/auth", "GET", "login_check", true, &login_check},
        {"/logout", "POST", "logout", true, &logout},
        {"/password", "GET", "check_password", true, &check_password},
        {"/password", "POST", "update_password", true, &update_password},
        {"/system/information", "GET", "get_system_information", true, &get_system_information},
        {"/system/usage", "GET", "get_system_usage", true, &get_system_usage},
        {"/system/shutdown", "POST", "system_shutdown", true, &system_shutdown},
        {"/system/restart", "POST", "system_restart", true, &system_restart},
        {"/connection", "GET", "check_connection", true, &check_connection},
        {"/connection/internet", "GET", "check_internet_connection", true, &check_internet_connection},
        {"/connection/cloud", "GET", "check_cloud_connection", true, &check_cloud_connection},
        {"/connection/initial", "GET", "check_initial_connection", false, &check_initial_connection},
        {"/interfaces", "GET", "get_interface_information", true, &get_interface_information},
        {"/interfaces/bridge", "GET", "get_bridge_interfaces", true, &get_bridge_interfaces},
        {"/interface/edit/pppoe", "POST", "edit_pppoe_interface", true, &edit_pppoe_interface},
        {"/interface/edit/manual", "POST", "edit_manual_interface", true, &edit_manual_interface},
        {"/interface/edit/dhcp", "POST", "edit_dhcp_interface", true, &edit_dhcp_interface},
        {"/interface/close", "POST", "close_interface", true, &close_interface},
        {"/logs", "GET", "get_logs", true, &get_logs},
        {"/customization", "GET", "check_customization", false, &check_customization},
        {"/device", "GET", "get_device_information", false, &get_device_information},
    };
    return table;
}

Api::Api(service::setupweb::utils::Settings settings)
    : api("api"), utils(std::move(settings)), log(LogHelper::get()) {
    // Runs at each construction, so creating an Api has an effect beyond the object itself; load()
    // keeps to a single shared one.
    utils.add_masquerade_rule();
    for (const RouteRow& row : route_table()) {
        const ApiHandler handler = row.handler;
        // The handler pointer is captured by value because the lambda outlives this loop step.
        // This lambda and the wrapper below also keep `this`, so the Api must stay at its address
        // for as long as its routes are in use.
        platform::http_server::Handler bound = [this, handler](const Request& request) {
            return handler(*this, request);
        };
        std::vector<platform::http_server::Wrapper> wrappers;
        if (row.guarded)
            wrappers.push_back([this](const std::string&, platform::http_server::Handler inner) {
                return utils.token_required(std::move(inner));
            });
        api.add({row.method, row.path, row.name, std::move(bound)}, wrappers);
    }
}

Api& load() {
    static std::mutex mutex;
    static std::unique_ptr<Api> loaded;
    // The lock covers both the test and the construction, so callers arriving together get the
    // same Api. If the constructor throws, `loaded` stays empty and the next call tries again.
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) loaded = std::make_unique<Api>();
    return *loaded;
}

json json_body(const Request& request) {
    json body = json_value(request);
    // An array or a bare value such as 5 is valid JSON but is refused here, so that field can look
    // up names in what this returns.
    if (!body.is_object()) throw BodyError("the body is not a JSON object");
    return body;
}

json json_value(const Request& request) {
    if (!sent_as_json(request)) throw BodyError("the body is not sent as JSON");
    // The depth is tested on the raw text, before the parser builds anything from it, so a body
    // nested too deeply is refused without being parsed.
    if (!platform::json_text::nesting_within(request.body, kBodyNesting))
        throw BodyError("the body nests deeper than " + std::to_string(kBodyNesting) + " levels");
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::parse_error& error) {
        // The library's own text quotes the last bytes read: name only the
        // kind and the place.
        throw BodyError("the body is not valid JSON (parse error " + std::to_string(error.id) + " at byte " +
                        std::to_string(error.byte) + ")");
    }
    return body;
}

// Returns null for an absent name, the same as for a name sent with the value null; callers cannot
// tell the two apart.
json field(const json& body, const std::string& name) {
    const auto found = body.find(name);
    return found == body.end() ? json() : *found;
}

bool given(const json& value) {
    return platform::json_text::truthy(value);
}

// Gives the forwarded header's text whole and unchecked, which may be a list of addresses. The
// count of sign-in attempts goes by sign_in_address instead.
std::string client_address(const Request& request) {
    if (auto forwarded = request.header("X-Forwarded-For")) return *forwarded;
    return request.remote_address;
}

std::string sign_in_address(const Request& request) {
    const auto forwarded = request.header_values("X-Forwarded-For");
    if (forwarded.empty()) return request.remote_address;
    const std::string& line = forwarded.back();
    const auto comma = line.rfind(',');
    const std::string_view last = platform::json_text::trimmed(
        std::string_view(line).substr(comma == std::string::npos ? 0 : comma + 1));
    // Only an address counts: any other text a caller sends would make a
    // new client of each of its tries and fill the shared refusal state.
    if (auto address = platform::ipaddr::canonical_address(last)) return *address;
    return request.remote_address;
}

// Passes on whatever Reply the body returns, refusals such as 401 and 429 included; only an
// exception is replaced by the caller's `failure` with status 400. The exception's text goes to
// the log and not to the client, so a BodyError also reaches the client as the general message.
Reply with_failure_guard(Api& api, const std::string& warning, const json& failure,
                         const std::function<Reply()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        api.log.warning(warning, kSection);
        api.log.error(std::string("Exception: ") + error.what(), kSection);
    } catch (...) {
        api.log.warning(warning, kSection);
        api.log.error("Exception: unknown error", kSection);
    }
    return answer({.status = false, .messages = failure}, 400);
}

Reply welcome(Api&, const Request&) {
    return answer({.status = true, .messages = json::array({"Welcome to Setup App API."})}, 200);
}

namespace {

// A reserved sign-in attempt, settled once whatever way the handler ends:
// as refused when it was, else as not counting.
class SignInAttempt {
public:
    SignInAttempt(Utils& utils, std::string address) : utils_(utils), address_(std::move(address)) {}
    // A copy would have a destructor of its own and settle the same reservation a second time.
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;
    // Runs on a normal return and on an exception alike. Nothing may escape from it, since an
    // exception leaving a destructor ends the program.
    ~SignInAttempt() {
        try {
            utils_.settle_sign_in(address_, refused_);
        } catch (...) {
            // An attempt left unsettled stops counting after the window.
        }
    }
    void refused() { refused_ = true; }

private:
    Utils& utils_;
    std::string address_;
    bool refused_ = false;
};

Reply turned_away(const service::setupweb::utils::SignInTurn& turn) {
    Reply refused = answer(
        {.status = false,
         .messages = error_object("TooManyRequests", "Too many refused sign-ins. Please try again later.")},
        429);
    refused.headers.emplace_back("Retry-After", std::to_string(turn.retry_after.count()));
    return refused;
}

}  // namespace

Reply login(Api& api, const Request& request) {
    return with_failure_guard(api, "Failed to login", general_error("Failed to login."), [&] {
        // Answered before the reservation, so an empty body uses up no attempt.
        if (request.body.empty()) return missing("Password is missing.");
        const std::string client = sign_in_address(request);
        // The attempt is counted before the slow password check, so that
        // many sign-ins at once cannot all pass the count together.
        const auto turn = api.utils.reserve_sign_in(client);
        if (!turn) return turned_away(turn);
        // Created only once a turn is granted: a client that was turned away has nothing to
        // settle. From here on each way out settles the reservation through the destructor.
        SignInAttempt attempt(api.utils, client);
        // A body that is not acceptable JSON throws here, and the attempt is settled as not
        // counting. An object without "password" goes on with null and is left to
        // validate_password.
        const json password = field(json_body(request), "password");
        if (!api.utils.validate_password(password)) {
            attempt.refused();
            api.log.warning("Login refused for client " + client.substr(0, kAddressInLog), kSignIn);
            return answer({.status = false,
                           .messages = error_object("UnauthorizedAccess",
                                                    "Wrong credentials. Please check your password.")},
                          401);
        }
        api.log.info("Login successful", kSignIn);
        const std::string token = api.utils.generate_token();
        return answer({.status = true, .results = json{{"token", token}}}, 200);
    });
}

// Makes no check of its own: its row in route_table is guarded, so the token check stands in front
// of it and getting here is already the answer.
Reply login_check(Api& api, const Request&) {
    return with_failure_guard(api, "Failed to login", general_error("Failed to check login."),
                              [] { return answer({.status = true}, 200); });
}

Reply logout(Api& api, const Request&) {
    return with_failure_guard(api, "Failed to logout", general_error("Failed to logout."), [&] {
        api.utils.destroy_token();
        api.log.info("Logout successful", kSignIn);
        return answer({.status = true}, 200);
    });
}

Reply check_password(Api& api, const Request&) {
    return with_failure_guard(
        api, "Failed to check password", general_error("Failed to check password."), [&] {
            const bool is_default = api.utils.check_password();
            return answer({.status = true, .results = json{{"is_default_password", is_default}}}, 200);
        });
}

Reply update_password(Api& api, const Request& request) {
    return with_failure_guard(api, "Failed to update password", general_error("Failed to update password."),
                              [&] {
                                  constexpr const char* kAll =
                                      "Required parameters are missing: current_password, new_password, "
                                      "confirm_password.";
                                  if (request.body.empty()) return missing(kAll);
                                  const json body = json_body(request);
                                  const json current = field(body, "current_password");
                                  const json next = field(body, "new_password");
                                  const json confirm = field(body, "confirm_password");
                                  std::string names;
                                  // Goes through pointers to avoid copying the values, and gathers
                                  // the names of all that are missing so that one reply lists
                                  // them. If only current_password is given, `names` becomes
                                  // "new_password, confirm_password". A value that is present but
                                  // not truthy counts as missing too.
                                  for (const auto& [name, value] :
                                       {std::pair<const char*, const json*>{"current_password", &current},
                                        {"new_password", &next},
                                        {"confirm_password", &confirm}})
                                      if (!given(*value))
                                          names += (names.empty() ? "" : ", ") + std::string(name);
                                  if (!names.empty())
                                      return missing("Required parameters are missing: " + names + ".");
                                  // A wrong current password counts as a
                                  // wrong sign-in: a session left open is no
                                  // way to guess without a limit.
                                  const std::string client = sign_in_address(request);
                                  // Reserved after the check for missing fields, so an incomplete
                                  // form does not use up an attempt. The count is the one login
                                  // uses, so refusals on either route add up for the same address.
                                  const auto turn = api.utils.reserve_sign_in(client);
                                  if (!turn) return turned_away(turn);
                                  SignInAttempt attempt(api.utils, client);
                                  Reply reply = api.utils.update_password(current, next, confirm);
                                  // Only a 403 marks the attempt as refused; any other status, or
                                  // an exception, settles it as not counting. The status
                                  // utils.update_password gives for a wrong current password and
                                  // this test must therefore change together.
                                  if (reply.status == 403) attempt.refused();
                                  return reply;
                              });
}

}  // namespace setupweb::api
