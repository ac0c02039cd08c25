/*
 * Hands captured ping output to the parser as one string and checks the counts, loss and
 * round-trip figures that come back, then sends real probes to the loopback address and checks the
 * same kind of result. The parser tests need no network; the last test needs a ping that works
 * where it runs.
 */
#include "platform/ping.hpp"

#include <gtest/gtest.h>

TEST(PingParse, RepliesDuplicatesAndSummary) {
    const std::string output =
        "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
        "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.089 ms\n"
        "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.120 ms (DUP!)\n"
        "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=1.50 ms\n"
        "\n--- 10.0.0.1 ping statistics ---\n"
        "3 packets transmitted, 2 received, +1 duplicates, 33.3333% packet loss, time 2003ms\n"
        "rtt min/avg/max/mdev = 0.089/0.569/1.500/0.600 ms\n";
    const auto stats = platform::ping::parse(output);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->transmitted, 3);
    EXPECT_EQ(stats->received, 2);
    EXPECT_EQ(stats->duplicates, 1);
    // Derived, not printed: 3 transmitted minus 2 received is 1. The duplicate answer does not
    // make up for the lost probe.
    EXPECT_EQ(stats->packet_loss_count, 1);
    EXPECT_NEAR(*stats->packet_loss_rate, 33.333, 0.001);
    EXPECT_DOUBLE_EQ(*stats->rtt_avg, 0.569);
    // The duplicate keeps its place among the replies, so there are three entries for two
    // received.
    ASSERT_EQ(stats->replies.size(), 3u);
    EXPECT_DOUBLE_EQ(stats->replies[1].rtt_ms, 0.120);
    EXPECT_TRUE(stats->replies[1].duplicate);
    EXPECT_FALSE(stats->replies[2].duplicate);
}

TEST(PingParse, NoReplyAndNoSummary) {
    const auto silent = platform::ping::parse(
        "--- 10.0.0.9 ping statistics ---\n5 packets transmitted, 0 received, 100% packet loss, time "
        "4100ms\n");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->packet_loss_count, 5);
    EXPECT_DOUBLE_EQ(*silent->packet_loss_rate, 100);
    EXPECT_EQ(silent->rtt_avg, std::nullopt);
    EXPECT_TRUE(silent->replies.empty());
    // Without a statistics line there is no result at all, unlike the silent host above, whose
    // result holds zero replies.
    EXPECT_FALSE(platform::ping::parse("ping: nohost: Name or service not known\n"));
    EXPECT_FALSE(platform::ping::parse(""));
}

TEST(PingTransmit, Loopback) {
    const auto stats = platform::ping::transmit("127.0.0.1", std::nullopt, 2, 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->transmitted, 2);
    EXPECT_EQ(stats->received, 2);
    EXPECT_EQ(stats->replies.size(), 2u);
    EXPECT_TRUE(stats->rtt_avg);
}
