// The firewall rebuild the web-cache tasks send, as a recording stand-in
// that does the proxy's part for real: squid.conf rendered from the stored
// web-cache settings and applied through squid's own check, the file in
// force put back when squid refuses the new one.

#include "library/firewall/squid.hpp"
#include "tests/tasks/cacheproxy/standin.hpp"

namespace cacheproxy_test {
namespace {

json proxy_rebuild(json& kwargs) {
    recorded_call(kwargs);
    library::firewall::squid::Squid squid;
    squid.generate_configuration(json{{"networks", json::object()}});
    return squid.apply_config();
}

struct Declarations {
    Declarations() {
        const json options = {
            {"time_limit", 300}, {"publish_response", true}, {"throws", json::array({"TaskException"})}};
        tasks::taskhub::executer().task<tasks::taskbase::BaseTask>("firewall.rebuild", proxy_rebuild,
                                                                   options);
    }
} declarations;

}  // namespace
}  // namespace cacheproxy_test
