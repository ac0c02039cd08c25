// The monitor on a node whose key-value store does not answer: this program
// runs in a network namespace of its own, where no Redis server listens.

#include <gtest/gtest.h>

#include "library/system/monitor.hpp"
#include "tests/library/system/monitor_fixture.hpp"

namespace monitor_test {
namespace {

using library::system::monitor::Monitor;
using vesk::testing::read_file;
using vesk::testing::write_file;

TEST_F(MonitorFixture, WithoutTheKeyValueStoreNothingIsCollectedSentOrQueued) {
    write_file(kLogDir + "diagnostics.log.1", "x | ERROR | y\n");
    write_file(kHeartbeatQueue, "{\"n\": 1}\n");
    cloud_.on("POST", "/v1/heartbeat", vesk::testing::CannedReply{200, "{}"});
    Monitor monitor;
    monitor.collect_and_send();

    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(failures("monitor main"), 1);
    EXPECT_EQ(new_main_lines().size(), 1u);
    EXPECT_EQ(read_file(kMarker), "");
    EXPECT_EQ(read_file(kHeartbeatQueue), "{\"n\": 1}\n");
    EXPECT_EQ(read_file(kDiagnosticsQueue), "");
}

}  // namespace
}  // namespace monitor_test
