// Recording stand-ins of firewall.rebuild and firewall.timed_check, loaded
// after tasks.fwjobs so that they replace its declarations: for the tests of
// the refresh, which only sends them.

#include "tests/tasks/fwjobs/standin.hpp"

namespace {

struct Declarations {
    Declarations() { fwjobs_test::declare_standins({"firewall.rebuild", "firewall.timed_check"}); }
} declarations;

}  // namespace
