/*
 * Pins the fixed log paths, the number of log tags with the first and last of them, and the
 * filling of path templates.
 */
#include "library/helper/settings.hpp"

#include <gtest/gtest.h>

using library::helper::settings::fill;
using library::helper::settings::Paths;

TEST(Paths, FixedLeaves) {
    EXPECT_EQ(Paths::Logs::Files::vesk_log_dir, "/var/log/VESK/");
    EXPECT_EQ(Paths::Logs::Files::diagnostics_log, "/var/log/VESK/diagnostics.log");
    ASSERT_EQ(Paths::Logs::Tags::all.size(), 10u);
    EXPECT_EQ(Paths::Logs::Tags::all.back(), "dhcrelay_log");
    EXPECT_EQ(Paths::Logs::Tags::all.front(), "worker");
    for (auto tag : Paths::Logs::Tags::all) EXPECT_NE(tag.substr(0, 2), "__") << tag;
}

// A template must hold exactly one {} pair; with none or with two, fill throws instead of
// returning a half-filled path.
TEST(Paths, FillTemplate) {
    EXPECT_EQ(fill(Paths::Configurations::extra_routes, "branch1"), "/etc/vesk/extra_routes/branch1.json");
    EXPECT_THROW(fill("/no/placeholder", "x"), std::invalid_argument);
    EXPECT_THROW(fill("/{}/{}", "x"), std::invalid_argument);
}
