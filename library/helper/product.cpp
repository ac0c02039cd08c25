/*
 * Builds service host names and URLs from three settings that are taken from the environment at
 * load, with fallbacks fixed at build time.
 */
#include "library/helper/product.hpp"

#include <cstdlib>

#ifndef VESK_DEFAULT_PRODUCT_DOMAIN
#define VESK_DEFAULT_PRODUCT_DOMAIN "setvesk.net"
#endif
#ifndef VESK_DEFAULT_SERVICE_DOMAIN
#define VESK_DEFAULT_SERVICE_DOMAIN "cloud.setvesk.net"
#endif

namespace library::helper::product {
namespace {

std::string setting(const char* variable, const char* fallback) {
    // A variable that is set but empty still wins over the fallback.
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string PRODUCT_DOMAIN = setting("VESK_PRODUCT_DOMAIN", VESK_DEFAULT_PRODUCT_DOMAIN);
std::string SERVICE_DOMAIN = setting("VESK_SERVICE_DOMAIN", VESK_DEFAULT_SERVICE_DOMAIN);
std::string DEPLOY_PREFIX = setting("VESK_DEPLOY_PREFIX", "");

std::string get_domain(const std::string& service) {
    const std::string& base = service == "setup" ? PRODUCT_DOMAIN : SERVICE_DOMAIN;
    // With prefix "-b" and the default domains, "mirror" gives "mirror-b.cloud.setvesk.net" and
    // "setup" gives "setup-b.setvesk.net".
    return service + DEPLOY_PREFIX + "." + base;
}

std::string get_url(const std::string& service) { return "https://" + get_domain(service); }

}  // namespace library::helper::product
