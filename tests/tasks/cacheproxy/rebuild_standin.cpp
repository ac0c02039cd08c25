// The firewall rebuild the web-cache tasks send, as a recording stand-in.

#include "tests/tasks/cacheproxy/standin.hpp"

namespace cacheproxy_test {
namespace {

struct Declarations {
    Declarations() { declare_standins({"firewall.rebuild"}); }
} declarations;

}  // namespace
}  // namespace cacheproxy_test
