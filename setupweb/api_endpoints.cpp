// The setup API's routes for the node: system information and usage,
// shutdown and restart, the connection checks, the interfaces and uplink
// edits, the logs, the customization and the asking device.

#include <optional>
#include <stdexcept>

#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/masking.hpp"
#include "platform/value_checks.hpp"
#include "setupweb/api.hpp"

namespace setupweb::api {
namespace {

using service::setupweb::utils::answer;
using service::setupweb::utils::error_object;

constexpr const char* kSection = "API";
constexpr const char* kMissing = "Required parameters are missing: ";

// The refusal naming the fields of `required` that are not given.
Reply missing(const json& fields, std::initializer_list<const char*> required) {
    std::string names;
    // A field counts as missing by given(), so one sent as "" or null is named just like an absent
    // one. When `fields` is no object, as with the json() passed for an empty body, every required
    // name is listed. An empty interface and no password give "Required parameters are missing:
    // interface, password."
    for (const char* name : required)
        if (!given(fields.is_object() ? field(fields, name) : json()))
            names += (names.empty() ? "" : ", ") + std::string(name);
    return answer({.status = false, .messages = error_object("MissingParameter", kMissing + names + ".")},
                  400);
}

// An edit's route: a value the checks refuse is answered with the check's
// own text (the person at the form needs it to mend the value), anything
// else as `failure`, as every route does.
Reply edit_route(Api& api, const std::string& warning, const json& failure,
                 const std::function<Reply()>& body) {
    // Carries the check's text out of the guarded call, because with_failure_guard swallows the
    // error and hands back only the general failure reply.
    std::optional<std::string> refused;
    Reply reply = with_failure_guard(api, warning, failure, [&]() -> Reply {
        try {
            // Only std::invalid_argument is picked out here. A BodyError is a std::runtime_error,
            // so an unusable body passes by and gets the general failure answer.
            return body();
        } catch (const std::invalid_argument& error) {
            refused = error.what();
            // Thrown on so that the guard still logs the warning and the error's text; the reply
            // it then makes is dropped in favour of the InvalidParameter answer below.
            throw;
        }
    });
    if (!refused) {
        // An uplink change the node did not make says why on the Logs page
        // too: the answer's description, which names what came back.
        if (reply.status != 200) {
            // This runs outside the guard, so the parse is told not to throw: a reply that is not
            // JSON becomes a discarded value, which is no object, and nothing is logged.
            const json told = json::parse(reply.body, nullptr, false);
            const json messages = told.is_object() ? field(told, "messages") : json();
            // Other codes are left out: a GeneralError from the guard already has its log lines,
            // and a MissingParameter or GatewayOutsideNetwork answer is not the node failing to
            // make a change.
            if (messages.is_object() && field(messages, "code") == "InterfaceError")
                api.log.warning(field(messages, "description"), kSection);
        }
        return reply;
    }
    return answer({.status = false, .messages = error_object("InvalidParameter", *refused)}, 400);
}

// A gateway outside the uplink's network is saved only when the request
// says it is meant (some providers give an on-link gateway): without that,
// a mistyped gateway would cut the node off.
std::optional<Reply> unconfirmed_gateway(const json& fields) {
    // Null, false, 0 or a missing field leaves the check in force, while true skips it entirely.
    if (given(field(fields, "confirm_gateway"))) return std::nullopt;
    const json network_value = field(fields, "network");
    const json gateway_value = field(fields, "gateway");
    const json ip_value = field(fields, "ip");
    const auto network = platform::json_text::text_view(network_value);
    const auto gateway = platform::json_text::text_view(gateway_value);
    const auto ip = platform::json_text::text_view(ip_value);
    // A value that is not text cannot be compared here, so it goes on to the edit call instead of
    // being answered as a gateway problem.
    if (!network || !gateway || !ip) return std::nullopt;
    // All three values must read as IPv4 and the uplink's own address must lie in the network
    // before the gateway is judged. With the ip inside a /24, a gateway in the neighbouring /24 is
    // answered with the refusal, and one inside the same /24 lets the edit go on.
    const auto parsed = platform::ipaddr::network_of(*network, false, 4);
    const auto router = platform::ipaddr::address_of(*gateway, 4);
    const auto address = platform::ipaddr::address_of(*ip, 4);
    // Values the checks refuse are theirs to name.
    if (!parsed || !router || !address || !parsed->contains(*address) || parsed->contains(*router))
        return std::nullopt;
    return answer(
        {.status = false,
         .messages = error_object("GatewayOutsideNetwork",
                                  "The gateway " + platform::ipaddr::to_string(*router) +
                                      " is outside the network " + platform::ipaddr::to_string(*parsed) +
                                      ". Save it only if the provider gives an on-link gateway.")},
        400);
}

json general_error(const std::string& description) {
    return error_object("GeneralError", description);
}

Reply success(const json& results) {
    return answer({.status = true, .results = results}, 200);
}

// The body's fields can be read only from an object.
const json& object_of(const json& body) {
    // The result refers to the caller's `body` and is no copy, so the callers pass a named local
    // that outlives their reads of the fields.
    if (!body.is_object()) throw BodyError("the body is not a JSON object");
    return body;
}

// The edit and close routes' debug line: the route, " payload: " and the
// body with its secrets masked.
void log_payload(Api& api, const std::string& route, const json& body, bool fixed_password_mask = false) {
    // The masking works on a copy; the caller's body keeps its real secrets, which the edit still
    // needs.
    json shown = platform::masking::masked(body);
    // With the flag set, whatever masked() made of the password is replaced by the one fixed mask.
    // The contains() test matters because operator[] would add the key, and the log would then
    // show a password the request never had.
    if (fixed_password_mask && shown.is_object() && shown.contains("password"))
        shown["password"] = platform::masking::mask;
    api.log.debug(route + " payload: " + platform::json_text::compact(shown), kSection);
}

// The failure guard of a route answering with the result of one call.
Reply results_route(Api& api, const std::string& warning, const std::function<json()>& call) {
    // One text serves twice: "Failed to get logs" is the logged warning and "Failed to get logs."
    // the answer's description. success() is called inside the guard too, so an error while the
    // answer is built is also caught.
    return with_failure_guard(api, warning, general_error(warning + "."), [&] { return success(call()); });
}

}  // namespace

// --- system and connection

Reply get_system_information(Api& api, const Request&) {
    return results_route(api, "Failed to get system information",
                         [&] { return api.utils.get_system_information(); });
}

Reply get_system_usage(Api& api, const Request&) {
    return results_route(api, "Failed to get system usage", [&] { return api.utils.get_system_usage(); });
}

Reply system_shutdown(Api& api, const Request&) {
    return with_failure_guard(api, "Failed to shutdown system", general_error("Failed to shutdown system."),
                              [&] {
                                  // The answer is made only after this call returns, so an error
                                  // from it becomes the 400 failure answer and never a status of
                                  // true.
                                  api.utils.shutdown_system();
                                  return answer({.status = true}, 200);
                              });
}

Reply system_restart(Api& api, const Request&) {
    return with_failure_guard(api, "Failed to restart system", general_error("Failed to restart system."),
                              [&] {
                                  api.utils.restart_system();
                                  return answer({.status = true}, 200);
                              });
}

Reply check_connection(Api& api, const Request&) {
    return results_route(api, "Failed to check connections", [&] {
        json results = json::object();
        // Both checks share one guard: if either raises, the whole route fails and the other's
        // result is not sent.
        results["internet_connection"] = api.utils.check_internet_connection();
        results["cloud_connection"] = api.utils.check_cloud_connection();
        return results;
    });
}

Reply check_internet_connection(Api& api, const Request&) {
    return results_route(api, "Failed to check internet connection", [&] {
        // A braced pair whose first element is a string becomes an object with one member, not a
        // two-element array.
        return json{{"internet_connection", api.utils.check_internet_connection()}};
    });
}

Reply check_cloud_connection(Api& api, const Request&) {
    return results_route(api, "Failed to check cloud connection", [&] {
        return json{{"cloud_connection", api.utils.check_cloud_connection()}};
    });
}

Reply check_initial_connection(Api& api, const Request&) {
    return with_failure_guard(api, "System check failed", general_error("System check failed."), [&] {
        // The result is dropped on purpose of the answer, which says only that the check ran: it
        // is 200 whatever the check found, and 400 only when the check raises.
        api.utils.check_internet_connection();
        return answer({.status = true}, 200);
    });
}

// --- interfaces

Reply get_interface_information(Api& api, const Request&) {
    return results_route(api, "Failed to get interface information",
                         [&] { return api.utils.get_interface_information(); });
}

Reply get_bridge_interfaces(Api& api, const Request&) {
    return results_route(api, "Failed to get bridge interfaces",
                         [&] { return api.utils.get_bridge_interfaces(); });
}

Reply edit_pppoe_interface(Api& api, const Request& request) {
    return edit_route(api, "Failed to edit PPPoE", general_error("Failed to edit PPPoE WAN."), [&] {
        // An empty body is answered before json_value(), which would raise BodyError and hide the
        // names of the needed fields behind the general failure.
        if (request.body.empty()) return missing(json(), {"interface", "username", "password"});
        const json body = json_value(request);
        // Logged before object_of(), so a body that is JSON but no object still shows in the debug
        // log before it is refused.
        log_payload(api, "/interface/edit/pppoe", body, true);
        const json& fields = object_of(body);
        // `id` and `vlan_id` are optional: a missing one is null, is left out of the check below
        // and goes to the edit call as null.
        const json id = field(fields, "id");
        const json interface = field(fields, "interface");
        const json username = field(fields, "username");
        const json password = field(fields, "password");
        const json vlan_id = field(fields, "vlan_id");
        if (!given(interface) || !given(username) || !given(password))
            return missing(fields, {"interface", "username", "password"});
        return api.utils.edit_pppoe_interface(id, interface, username, password, vlan_id);
    });
}

Reply edit_manual_interface(Api& api, const Request& request) {
    return edit_route(api, "Failed to edit manual WAN", general_error("Failed to edit manual WAN."), [&] {
        if (request.body.empty()) return missing(json(), {"interface", "ip", "network", "gateway"});
        const json body = json_value(request);
        log_payload(api, "/interface/edit/manual", body);
        const json& fields = object_of(body);
        const json id = field(fields, "id");
        const json interface = field(fields, "interface");
        const json ip = field(fields, "ip");
        const json network = field(fields, "network");
        const json gateway = field(fields, "gateway");
        const json vlan_id = field(fields, "vlan_id");
        if (!given(interface) || !given(ip) || !given(network) || !given(gateway))
            return missing(fields, {"interface", "ip", "network", "gateway"});
        // Placed after the missing-field check, so all three values are given, and before the
        // edit, so a refused gateway leaves the uplink untouched.
        if (auto refusal = unconfirmed_gateway(fields)) return *refusal;
        return api.utils.edit_wan_interface({.private_id = id,
                                             .interface = interface,
                                             .ip = ip,
                                             .network = network,
                                             .gateway = gateway,
                                             .vlan_id = vlan_id});
    });
}

Reply edit_dhcp_interface(Api& api, const Request& request) {
    return edit_route(api, "Failed to edit DHCP WAN", general_error("Failed to edit DHCP WAN."), [&] {
        if (request.body.empty()) return missing(json(), {"interface"});
        const json body = json_value(request);
        log_payload(api, "/interface/edit/dhcp", body);
        const json& fields = object_of(body);
        const json id = field(fields, "id");
        const json interface = field(fields, "interface");
        const json vlan_id = field(fields, "vlan_id");
        if (!given(interface)) return missing(fields, {"interface"});
        // `ip`, `network` and `gateway` are not read from the request and keep the argument
        // struct's defaults; `dhcp` is what sets this call apart from the manual edit.
        return api.utils.edit_wan_interface(
            {.private_id = id, .interface = interface, .vlan_id = vlan_id, .dhcp = true});
    });
}

// Unlike the other routes, a failure here is logged as an error, then the
// error's text at debug level.
Reply close_interface(Api& api, const Request& request) {
    try {
        if (request.body.empty()) return missing(json(), {"id"});
        const json body = json_value(request);
        log_payload(api, "/interface/close", body);
        const json id = field(object_of(body), "id");
        // given() turns down zero, so an id of 0 is answered as a missing parameter and never
        // reaches the close call.
        if (!given(id)) return missing(body, {"id"});
        // A false or empty result is no error: it means that no uplink had the id, and it is
        // answered below without a log line.
        if (platform::json_text::truthy(api.utils.close_interface(id))) return answer({.status = true}, 200);
        // The id passed the close's own check: a whole number.
        const auto number = platform::checks::whole_number(id);
        // For id 7 the description reads "No uplink with id 7."; the 0 stands in only if the id
        // gives no whole number.
        return answer(
            {.status = false,
             .messages = error_object("InterfaceError",
                                      "No uplink with id " + std::to_string(number.value_or(0)) + ".")},
            400);
    } catch (const std::invalid_argument& error) {
        // This clause must stand before the one for std::exception, which would otherwise take the
        // error and answer with the general text instead of the check's own.
        api.log.error("Failed to close interface", kSection);
        api.log.debug(std::string("Exception ") + error.what(), kSection);
        return answer({.status = false, .messages = error_object("InvalidParameter", error.what())}, 400);
    } catch (const service::setupweb::utils::UplinksBusy& error) {
        // The busy error's own text goes to the client, and unlike the other failures it writes
        // nothing to the log.
        return answer({.status = false, .messages = error_object("InterfaceError", error.what())}, 400);
    } catch (const std::exception& error) {
        api.log.error("Failed to close interface", kSection);
        api.log.debug(std::string("Exception ") + error.what(), kSection);
    } catch (...) {
        api.log.error("Failed to close interface", kSection);
        api.log.debug("Exception unknown error", kSection);
    }
    // Reached only from the last two clauses, whose error text stays in the debug log; a BodyError
    // ends here as well.
    return answer({.status = false, .messages = general_error("Failed to close interface.")}, 400);
}

// --- logs, customization, device

Reply get_logs(Api& api, const Request&) {
    return results_route(api, "Failed to get logs", [&] { return api.utils.get_logs(); });
}

// Answers 200 whether or not there is customization data.
Reply check_customization(Api& api, const Request&) {
    // Has the same keys as the success answer, with `messages` as an array and placeholder
    // results, so the page can read either one alike. The shared guard is not used because it
    // would answer 400.
    const auto failure = [] {
        return answer({.status = false,
                       .messages = json::array(
                           {error_object("CustomizationError", "Failed to fetch customization data.")}),
                       .results = json{{"status", -1}, {"logo_url", nullptr}, {"alias", nullptr}}},
                      200);
    };
    try {
        const json found = api.utils.check_customization();
        if (platform::json_text::truthy(found))
            return answer({.status = true, .messages = json::array(), .results = found}, 200);
        // Empty data gets the same answer as an error but leaves no log line.
        return failure();
    } catch (const std::exception& error) {
        api.log.warning("Failed to fetch customization data", kSection);
        api.log.error(std::string("Exception: ") + error.what(), kSection);
    } catch (...) {
        api.log.warning("Failed to fetch customization data", kSection);
        api.log.error("Exception: unknown error", kSection);
    }
    return failure();
}

Reply get_device_information(Api& api, const Request& request) {
    try {
        // client_address() is called inside the try, so a failure to work out the address is
        // answered like a failed lookup.
        return success(api.utils.get_device_information(client_address(request)));
    } catch (const std::exception& error) {
        api.log.warning("Failed to get device information", kSection);
        api.log.error(std::string("Exception: ") + error.what(), kSection);
    } catch (...) {
        api.log.warning("Failed to get device information", kSection);
        api.log.error("Exception: unknown error", kSection);
    }
    return answer({.status = false,
                   .messages = error_object("DeviceInformationError", "Failed to get device information.")},
                  400);
}

}  // namespace setupweb::api
