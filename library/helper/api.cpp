/*
 * Turns a call, given by service name or full URL, into an HTTP exchange and hands back decoded
 * JSON. A request first needs the credentials, then the address and a bearer token; after sending,
 * transport failures, refused statuses and undecodable bodies become RequestError. Posts to a full
 * URL are reduced at the end to a question of delivery. Signing in uses the same sending code, but
 * without a token. Credentials, service URLs and the token are obtained on first need and then
 * kept in the object, so later calls reuse them.
 */
#include "library/helper/api.hpp"

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/product.hpp"
#include "library/system/settings.hpp"
#include "platform/json_text.hpp"

#include <tuple>

namespace library::helper::api {
namespace {

// Both the reading and the storing of the token use this key; they must stay the same, or a stored
// token is never found again.
constexpr const char* kTokenDocument = "Cloud";

// Text of whitespace alone gives an empty string. For " ab " first is 1 and the last position is
// 2, so the length is 2 - 1 + 1 = 2.
std::string strip(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool success(long status) {
    return status >= 200 && status < 300;
}

std::string status_text(long status) {
    return status == 0 ? "none" : std::to_string(status);
}

// Endpoints begin with a slash, so "host//" becomes "host" and joining "/node" gives a single
// slash.
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

database::kvlink::RedisObject config_store() {
    return database::kvlink::RedisClient("config").connection();
}

}  // namespace

// The base class is initialised first, so the message reads service and endpoint before they are
// moved into the members.
RequestError::RequestError(std::string service, std::string endpoint, long status, const std::string& reason)
    : std::runtime_error("cloud request failed: service " +
                         (service.empty() ? std::string("none") : service) + ", endpoint " + endpoint +
                         ", status " + status_text(status) + ": " + reason),
      service_(std::move(service)),
      endpoint_(std::move(endpoint)),
      status_(status) {}

Cloud::Cloud() : Cloud(registration_file) {}

Cloud::Cloud(const std::filesystem::path& registration) : registration_(registration) {}

// Loading happens once per object. If it throws, credentials_ stays empty and the next call reads
// the file again; the field is mutable so that the const getters can fill it.
void Cloud::require_credentials() const {
    if (!credentials_) credentials_ = registration::load_registration(registration_);
}

const std::string& Cloud::id() const {
    require_credentials();
    return credentials_->client_id;
}

const std::string& Cloud::secret() const {
    require_credentials();
    return credentials_->client_secret;
}

json Cloud::request(const Call& call) {
    require_credentials();
    // Only a POST to a full URL counts as a delivery; a GET of a full URL is treated like a call
    // by service.
    const bool delivery = !call.service && call.post;
    try {
        json answer = exchange(call);
        // An accepted post with an empty body arrives as null; it and a literal false become true,
        // because false is kept for a record that was not delivered. Other decoded answers are
        // returned unchanged.
        if (delivery && (answer.is_null() || answer == false)) return true;
        return answer;
    } catch (const RequestError& error) {
        // A record that the cloud accepted counts as delivered, whatever the
        // body of the answer; sending it again would record it twice.
        if (delivery) return success(error.status());
        throw;
    }
}

json Cloud::exchange(const Call& call) {
    const std::string service = call.service.value_or("");
    const std::string url = call.service ? base_url(service, call.endpoint) + call.endpoint : call.endpoint;
    std::optional<std::string> body;
    // With files the body stays empty and send builds the multipart form instead. Without post the
    // payload is ignored.
    if (call.post && !call.files) body = platform::json_text::compact(fixpayloadtype(call.payload));

    // The order goes from cheapest to dearest: the token in memory, the stored one, then a
    // sign-in. A stale token passes this test and is dealt with by the 401 branch below.
    if (node_token.empty() && !get_node_authtok() && !authenticate_node())
        throw RequestError(service, call.endpoint, 0, "the node could not sign in");
    try {
        auto response = send(url, body, true, &call);
        // The sign-in replaces node_token, which send reads anew, so the second attempt carries
        // the new token. A second 401, or a failed sign-in, falls through to the status check and
        // throws with status 401.
        if (response.status == 401 && authenticate_node()) response = send(url, body, true, &call);
        if (!success(response.status)) throw RequestError(service, call.endpoint, response.status, "refused");
        // This has to come before parsing, since an empty text is not valid JSON and would be
        // reported as an error.
        if (strip(response.body).empty()) return nullptr;
        json answer = json::parse(response.body, nullptr, false);
        if (answer.is_discarded())
            throw RequestError(service, call.endpoint, response.status, "the answer is not JSON");
        return answer;
    } catch (const platform::http::TransportError& error) {
        throw RequestError(service, call.endpoint, 0, error.what());
    }
}

// The endpoint serves only the error text. The URL document is kept after the first successful
// read; a failed read leaves it unset, so the next call tries again.
std::string Cloud::base_url(const std::string& service, const std::string& endpoint) {
    if (!service_urls_) {
        try {
            service_urls_ = system::settings::Settings().get_service_urls();
        } catch (const std::exception& error) {
            throw RequestError(service, endpoint, 0, std::string("no cloud service URLs: ") + error.what());
        }
    }
    // A document that is not an object gives the end iterator, and a missing or non-string entry
    // is treated alike: the product's address is used.
    const auto entry = service_urls_->is_object() ? service_urls_->find(service) : service_urls_->end();
    if (entry != service_urls_->end() && entry->is_string())
        return without_trailing_slash(entry->get<std::string>());
    return without_trailing_slash(product::get_url(service));
}

std::string Cloud::service_url(const std::string& service) {
    return base_url(service, "");
}

platform::http::Response Cloud::send(const std::string& url, const std::optional<std::string>& body,
                                     bool with_token, const Call* call) const {
    const bool multipart = call && call->post && call->files;
    platform::http::Request request;
    // A multipart call has no body text, so it must be tested separately or it would go out as a
    // GET.
    request.method = body || multipart ? "POST" : "GET";
    request.url = url;
    request.body = body;
    if (multipart) request.file = call->files;
    // A multipart body carries its own type with the boundary.
    if (!multipart) request.headers.emplace_back("content-type", "application/json");
    request.headers.emplace_back("User-Agent", user_agent);
    request.headers.emplace_back("OS", helper::Helper::get_version());
    if (with_token) request.headers.emplace_back("Authorization", "Bearer " + node_token);
    request.connect_timeout = options.connect_timeout;
    request.timeout = options.timeout;
    // The pair replaces both limits together, connect first. A sign-in passes no call and
    // therefore keeps the options.
    if (call && call->timeout) std::tie(request.connect_timeout, request.timeout) = *call->timeout;
    request.ca_file = options.ca_file;
    return platform::http::send(request);
}

// An empty token or a single space counts as none, and node_token is changed only when a usable
// one is found.
bool Cloud::get_node_authtok() {
    const json document = config_store().json_get(kTokenDocument);
    if (!document.is_object()) return false;
    const auto token = document.find("token");
    if (token == document.end() || !token->is_string()) return false;
    const auto& text = token->get_ref<const std::string&>();
    if (text.empty() || text == " ") return false;
    node_token = text;
    return true;
}

// Connection trouble, a refusal or an unusable answer gives false, but missing credentials and
// store failures still throw.
bool Cloud::authenticate_node() {
    std::string url;
    try {
        url = base_url("auth", "/node") + "/node";
    } catch (const RequestError&) {
        return false;
    }
    const json body = fixpayloadtype(json{{"client_id", id()}, {"client_secret", secret()}});
    platform::http::Response response;
    try {
        response = send(url, platform::json_text::compact(body), false);
    } catch (const platform::http::TransportError&) {
        return false;
    }
    if (!success(response.status)) return false;
    const json answer = json::parse(response.body, nullptr, false);
    // A 2xx status is not enough: the answer must also carry a truthy status member, and an absent
    // one reads as null and fails.
    if (!answer.is_object() || !platform::json_text::truthy(answer.value("status", json(nullptr))))
        return false;
    const auto results = answer.find("results");
    if (results == answer.end() || !results->is_object()) return false;
    const auto token = results->find("token");
    if (token == results->end() || !token->is_string() || strip(token->get<std::string>()).empty())
        return false;
    // Set before the store is written, so if storing throws, this object still holds the new
    // token.
    node_token = token->get<std::string>();
    config_store().json_set(kTokenDocument, ".", json{{"token", node_token}});
    return true;
}

// The payload makes a round trip through text, so a value that cannot be written as JSON fails
// here, before anything is sent with it.
json Cloud::fixpayloadtype(const json& payload) {
    return json::parse(platform::json_text::dump(payload, {std::nullopt, false, false}));
}

}  // namespace library::helper::api
