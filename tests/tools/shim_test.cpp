// The recording shim: exact arguments, scripted answers and stand-ins, and a
// shim bound over a program that ifupdown runs with its own PATH.

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::write_file;

namespace {

// With no rules set, a shim records the call and passes it on, so the real output of ip comes
// back.
TEST(Shim, RecordsExactArgumentsAndRunsTheRealProgram) {
    Shim shim;
    shim.on_path({"ip", "env"});
    const auto shown = sh("ip -br link show lo");
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.output.find("lo"), std::string::npos);
    // These arguments would be lost in a log split at spaces or lines: an empty one, one with a
    // line end, and a "$(id)" that must stay plain text.
    sh("env printf '%s' 'two words' '' 'line\nend' '$(id)' 'x:y 3:z'");
    const auto calls = shim.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, "ip");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-br", "link", "show", "lo"}));
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"printf", "%s", "two words", "", "line\nend", "$(id)", "x:y 3:z"}));
    EXPECT_EQ(shim.lines("ip"), (std::vector<std::string>{"ip -br link show lo"}));
    shim.clear_calls();
    EXPECT_TRUE(shim.calls().empty());
}

TEST(Shim, RulesAnswerOrRunAStandIn) {
    Shim shim;
    shim.on_path({"ip"});
    shim.answer("ip", "link del *", 2, "", "Cannot find device");
    shim.answer("ip", "addr show *", 0, "scripted\n");
    // A stand-in that calls the real program with other arguments.
    shim.run_instead("ip", "link add * type vlan *", "exec \"$SHIM_REAL\" -br link show \"$3\"");
    const auto failed = sh("ip link del nothing");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.output, "Cannot find device");
    EXPECT_EQ(sh("ip addr show lo").output, "scripted\n");
    const auto standin = sh("ip link add lo type vlan id 5");
    EXPECT_EQ(standin.status, 0);
    EXPECT_EQ(standin.output.rfind("lo", 0), 0u) << standin.output;
    shim.clear_rules();
    EXPECT_NE(sh("ip addr show lo").output, "scripted\n");
    EXPECT_EQ(shim.calls().size(), 4u);
}

TEST(Shim, BoundOverAProgramThatIfupdownRuns) {
    Shim shim;
    // A shim on the PATH would not be found by a program that sets its own, so this one is mounted
    // over the file itself.
    shim.bind_over("/sbin/brctl");
    vesk::testing::private_sysfs();
    vesk::testing::private_tmpfs("/run/network");
    write_file("/tmp/vesk-shim-test-interfaces",
               "iface vshimbr inet manual\n    bridge_ports none\n    bridge_fd 0\n    bridge_maxwait 0\n");
    vesk::testing::bind_privately_over("/tmp/vesk-shim-test-interfaces", "/etc/network/interfaces");

    // The useless PATH shows that the shim is reached without it.
    const auto up = sh("PATH=/nowhere /usr/sbin/ifup vshimbr");
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(sh("ip link show vshimbr").status, 0);
    // front() on an empty list is undefined, so the calls are checked first.
    ASSERT_FALSE(shim.calls("brctl").empty());
    EXPECT_EQ(shim.lines("brctl").front(), "brctl addbr vshimbr");

    // The rule answers in place of the real brctl, so the call is recorded while the bridge stays.
    shim.answer("brctl", "delbr *", 1, "", "refused by the test");
    sh("/usr/sbin/ifdown vshimbr");
    EXPECT_EQ(shim.lines("brctl").back(), "brctl delbr vshimbr");
    EXPECT_EQ(sh("ip link show vshimbr").status, 0) << "the scripted failure kept the bridge";
    // Deleted through ip, because the rule still refuses brctl delbr.
    sh("ip link delete vshimbr");
}

}  // namespace
