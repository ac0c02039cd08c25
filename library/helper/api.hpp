#pragma once
// The cloud API client: requests to the cloud's services with the node's
// headers and bearer token, and the node's cloud credentials (its client id,
// also the Kafka user name, and its client secret, also the Kafka password).
// Building it fails when the node has no credentials, so no service that
// needs them runs on a node that is not registered.
//
// A service's base address is its entry in the cloud service URL file, else
// the product's address of that service. The bearer token is shared by every
// process of the node through the JSON document "Cloud" (member `token`) of
// the key-value pool `config`. Neither the secret nor the token ever appears
// in an error text.

#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "library/helper/registration.hpp"
#include "platform/http.hpp"

namespace library::helper::api {

using json = nlohmann::ordered_json;
using registration::MissingCredentials;

// A request that got no usable answer: no connection, a time-out, a status
// other than 2xx (after one sign-in and retry for 401), or a body that is not
// JSON. Status 0 means no answer.
class RequestError : public std::runtime_error {
public:
    RequestError(std::string service, std::string endpoint, long status, const std::string& reason);

    const std::string& service() const { return service_; }
    const std::string& endpoint() const { return endpoint_; }
    long status() const { return status_; }

private:
    std::string service_;
    std::string endpoint_;
    long status_;
};

// The arguments of Cloud::request, named as callers write them:
//   cloud.request({.service = "config", .endpoint = "/nodes"})
//   cloud.request({.endpoint = log_url + "/heartbeat", .payload = record, .post = true})
//   cloud.request({.service = "log", .endpoint = "/traffic?type=http",
//                  .files = FilePart{"files", name, bytes, "application/octet-stream"},
//                  .timeout = std::pair{3s, 120s}, .post = true})
using platform::http::FilePart;
struct Call {
    std::optional<std::string> service;  // nothing: `endpoint` is a full URL
    std::string endpoint;                // a path beginning with "/", query included
    json payload = nullptr;              // the POST body
    // With `post`: a multipart/form-data body of this one part in place of
    // the JSON payload.
    std::optional<FilePart> files;
    // (connect, whole exchange) for this call in place of `Cloud::options`;
    // the sign-in keeps the options.
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> timeout;
    bool post = false;
};

class Cloud {
public:
    static constexpr const char* registration_file = registration::registration_file;
    static constexpr const char* user_agent = "VESK-CONTROL";

    struct Options {
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        std::string ca_file;  // empty: the system's trust store
    };

    // Reads nothing yet; the registration file is read at the first need.
    Cloud();
    explicit Cloud(const std::filesystem::path& registration);

    // Reads the registration when not read yet; throws MissingCredentials
    // when it is missing, unreadable, not JSON, or either member is absent
    // or empty (and tries again at the next need). Touches neither the
    // network nor the key-value store.
    void require_credentials() const;
    const std::string& id() const;
    const std::string& secret() const;

    // GET, or POST of the payload as a JSON body. The credentials are required
    // first (MissingCredentials before anything is sent). Without a token the node
    // first loads the stored one or signs in; a 401 answer signs in once and
    // sends the request once more. By service: the decoded answer (null for
    // an empty one), or RequestError. With a full URL and `post`: the boolean
    // false when the record was not delivered; any 2xx answer counts as
    // delivered. A failure of the key-value store that holds the token, or
    // of reading the installed version, passes on in its own type.
    json request(const Call& call);

    // The base URL requests to `service` go to (no trailing slash); raises
    // RequestError when the service URL file cannot be had.
    std::string service_url(const std::string& service);

    // Makes the stored bearer token current; true when there was one.
    bool get_node_authtok();
    // Signs the node in at the auth service and stores the new token; true
    // when that succeeded.
    bool authenticate_node();

    // A copy that can be sent as a JSON body; throws when a value has no JSON
    // form (NaN, infinities).
    static json fixpayloadtype(const json& payload);
    template <std::integral Key, class Value>
    static json fixpayloadtype(const std::map<Key, Value>& payload) {
        json object = json::object();
        for (const auto& [key, value] : payload) object[std::to_string(key)] = json(value);
        return fixpayloadtype(object);
    }

    std::string node_token;
    Options options;

private:
    json exchange(const Call& call);
    std::string base_url(const std::string& service, const std::string& endpoint);
    platform::http::Response send(const std::string& url, const std::optional<std::string>& body,
                                  bool with_token, const Call* call = nullptr) const;

    std::optional<json> service_urls_;
    std::filesystem::path registration_;
    mutable std::optional<registration::Registration> credentials_;
};

}  // namespace library::helper::api
