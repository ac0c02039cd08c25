/*
 * Checks how a service name becomes a host name and an https address. The name is followed by the
 * deploy prefix, a dot and one of two domains: exactly "setup" gets the product domain, the other
 * names tried get the service domain. These three settings are global variables, so the tests
 * change them through a guard that puts the old values back when it goes out of scope.
 */
#include "library/helper/product.hpp"

#include <gtest/gtest.h>

namespace product = library::helper::product;

namespace {

// The old values are copied in the initializer list, before the constructor body overwrites the
// globals. The destructor relies on the same order: product domain, service domain, prefix.
struct DomainSettings {
    DomainSettings(std::string product_domain, std::string service_domain, std::string prefix)
        : saved{product::PRODUCT_DOMAIN, product::SERVICE_DOMAIN, product::DEPLOY_PREFIX} {
        product::PRODUCT_DOMAIN = std::move(product_domain);
        product::SERVICE_DOMAIN = std::move(service_domain);
        product::DEPLOY_PREFIX = std::move(prefix);
    }
    ~DomainSettings() {
        product::PRODUCT_DOMAIN = saved[0];
        product::SERVICE_DOMAIN = saved[1];
        product::DEPLOY_PREFIX = saved[2];
    }
    std::string saved[3];
};

}  // namespace

TEST(Product, DefaultsHaveNoPrefix) { EXPECT_EQ(product::DEPLOY_PREFIX, ""); }

TEST(Product, DomainsAndUrls) {
    struct Case {
        std::string prefix, service, domain, url;
    };
    // Names are compared and joined exactly as given, with no trimming or change of case. "Setup"
    // and " setup" therefore get the service domain, and an empty name leaves a host that starts
    // with the dot or the prefix.
    const std::vector<Case> cases = {
        {"", "setup", "setup.product.test", "https://setup.product.test"},
        {"", "config", "config.services.test", "https://config.services.test"},
        {"", "Setup", "Setup.services.test", "https://Setup.services.test"},
        {"", " setup", " setup.services.test", "https:// setup.services.test"},
        {"", "setup ", "setup .services.test", "https://setup .services.test"},
        {"", "", ".services.test", "https://.services.test"},
        {"-stage", "setup", "setup-stage.product.test", "https://setup-stage.product.test"},
        {"-stage", "config", "config-stage.services.test", "https://config-stage.services.test"},
        {"-stage", "", "-stage.services.test", "https://-stage.services.test"},
    };
    for (const auto& c : cases) {
        DomainSettings settings("product.test", "services.test", c.prefix);
        EXPECT_EQ(product::get_domain(c.service), c.domain) << "'" << c.service << "' prefix '" << c.prefix << "'";
        EXPECT_EQ(product::get_url(c.service), c.url) << "'" << c.service << "' prefix '" << c.prefix << "'";
    }
}

TEST(Product, SettingsAreReadAtEachCall) {
    DomainSettings settings("one.test", "two.test", "");
    EXPECT_EQ(product::get_url("auth"), "https://auth.two.test");
    // The global is changed directly, between two calls, to show that no address is remembered.
    // The guard above still restores it at the end.
    product::SERVICE_DOMAIN = "three.test";
    EXPECT_EQ(product::get_url("auth"), "https://auth.three.test");
}
