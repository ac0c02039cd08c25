// The two sub-tasks of the proxy CA renewal, as recording stand-ins (loaded
// after tasks.proxyjobs, they take the place of its own two).

#include "tests/tasks/cacheproxy/standin.hpp"

namespace cacheproxy_test {
namespace {

struct Declarations {
    Declarations() { declare_standins({"proxy.fetch_new_certificate", "proxy.activate_new_certificate"}); }
} declarations;

}  // namespace
}  // namespace cacheproxy_test
