#pragma once
// The node's domain settings and the host names and base URLs of the cloud's
// services and of the node's own setup site.

#include <string>

namespace library::helper::product {

// Deployment settings. They start from the build's defaults, may be set by the
// environment (VESK_PRODUCT_DOMAIN, VESK_SERVICE_DOMAIN, VESK_DEPLOY_PREFIX)
// when the module loads, and are read at each call.
extern std::string PRODUCT_DOMAIN;
extern std::string SERVICE_DOMAIN;
extern std::string DEPLOY_PREFIX;

// "<service><DEPLOY_PREFIX>.<domain>": the product domain for exactly "setup",
// the service domain for every other label.
std::string get_domain(const std::string& service);

// "https://" + get_domain(service); no port, path or trailing slash.
std::string get_url(const std::string& service);

}  // namespace library::helper::product
