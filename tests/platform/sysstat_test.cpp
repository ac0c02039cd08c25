#include "platform/sysstat.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using platform::sysstat::Stats;
using vesk::testing::write_file;

class SystemStats : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sysstat-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc");
    }
    void TearDown() override { fs::remove_all(root_); }

    void put(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        write_file(root_ / relative, text);
    }
    void cpu_line(const std::string& figures) {
        put("proc/stat", "cpu  " + figures + "\ncpu0 1 1 1 1 1 1 1 1 0 0\nintr 5\n");
    }

    fs::path root_;
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(SystemStats, BootTimeIsNowMinusUptime) {
    put("proc/uptime", "3599.90 14000.12\n");
    const double boot = Stats(root_).boot_time();
    EXPECT_NEAR(now_seconds() - boot, 3599.9, 0.05);
}

TEST_F(SystemStats, CpuShareBetweenRequestsMeasuresFromSetUpFirst) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    cpu_line("100 0 100 700 100 0 0 0 50 0");
    Stats stats(root_);
    // 300 more ticks: 60 user, 15 system, 15 steal busy; 150 idle, 60 iowait.
    // The guest figure grows too, but it is inside user already.
    cpu_line("160 0 115 850 160 0 0 15 90 0");
    EXPECT_DOUBLE_EQ(stats.cpu_percent(), 30.0);
    cpu_line("160 0 115 850 160 0 0 15 90 0");
    EXPECT_DOUBLE_EQ(stats.cpu_percent(), 0.0) << "no ticks counted in between";
    cpu_line("162 0 115 851 160 0 0 15 90 0");
    EXPECT_DOUBLE_EQ(stats.cpu_percent(), 66.7) << "rounded to one decimal";
    cpu_line("163 0 115 852 150 0 0 15 90 0");
    EXPECT_DOUBLE_EQ(stats.cpu_percent(), 0.0) << "a counter that went back counts nothing";
}

TEST_F(SystemStats, TemperaturesGroupedByDriverInDeviceAndSensorOrder) {
    put("sys/class/hwmon/hwmon10/name", "coretemp\n");
    put("sys/class/hwmon/hwmon10/temp1_input", "30000\n");
    put("sys/class/hwmon/hwmon2/name", "coretemp\n");
    put("sys/class/hwmon/hwmon2/temp10_input", "52500\n");
    put("sys/class/hwmon/hwmon2/temp2_input", "41000\n");
    put("sys/class/hwmon/hwmon2/temp2_label", "Core 0\n");
    put("sys/class/hwmon/hwmon2/temp2_max", "90000\n");
    put("sys/class/hwmon/hwmon2/temp3_input", "");  // no reading now
    put("sys/class/hwmon/hwmon0/name", "acpitz\n");
    put("sys/class/hwmon/hwmon0/temp1_input", "-5000\n");
    put("sys/class/hwmon/hwmon3/temp1_input", "1000\n");  // no name: no group
    const auto groups = Stats(root_).temperatures();

    ASSERT_EQ(groups.size(), 2u);
    const auto& core = groups.at("coretemp");
    ASSERT_EQ(core.size(), 3u);
    EXPECT_EQ(core[0].label, "Core 0");
    EXPECT_DOUBLE_EQ(core[0].current, 41.0);
    EXPECT_DOUBLE_EQ(core[1].current, 52.5);
    EXPECT_EQ(core[1].label, "");
    EXPECT_DOUBLE_EQ(core[2].current, 30.0) << "hwmon10 after hwmon2";
    EXPECT_DOUBLE_EQ(groups.at("acpitz").at(0).current, -5.0);

    fs::remove_all(root_ / "sys");
    EXPECT_TRUE(Stats(root_).temperatures().empty()) << "no hwmon devices at all";
}

TEST_F(SystemStats, MemoryFigures) {
    put("proc/meminfo",
        "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
        "Buffers:          100000 kB\nCached:          2000000 kB\nSReclaimable:     300000 kB\n");
    auto memory = Stats(root_).memory();
    EXPECT_EQ(memory.total, 8000000ull * 1024);
    EXPECT_EQ(memory.available, 6000000ull * 1024);
    EXPECT_EQ(memory.used, 2000000ull * 1024);
    EXPECT_DOUBLE_EQ(memory.percent, 25.0);

    // A kernel without MemAvailable: free, buffers, cached and reclaimable.
    put("proc/meminfo",
        "MemTotal:        3000000 kB\nMemFree:         1000000 kB\nBuffers:          100000 kB\n"
        "Cached:           200000 kB\nSReclaimable:      50000 kB\n");
    memory = Stats(root_).memory();
    EXPECT_EQ(memory.available, 1350000ull * 1024);
    EXPECT_EQ(memory.used, 1650000ull * 1024);
    EXPECT_DOUBLE_EQ(memory.percent, 55.0);

    put("proc/meminfo", "MemFree: 1 kB\n");
    EXPECT_THROW(Stats(root_).memory(), std::runtime_error);
}

TEST_F(SystemStats, LoadAveragesAndTheirFaults) {
    put("proc/loadavg", "0.52 1.25 3.00 2/345 6789\n");
    const auto load = Stats(root_).load_averages();
    EXPECT_DOUBLE_EQ(load.avg01, 0.52);
    EXPECT_DOUBLE_EQ(load.avg05, 1.25);
    EXPECT_DOUBLE_EQ(load.avg15, 3.0);

    put("proc/loadavg", "0.52 1.25\n");
    EXPECT_THROW(Stats(root_).load_averages(), std::runtime_error);
    put("proc/loadavg", "0.52 x 3.00\n");
    EXPECT_THROW(Stats(root_).load_averages(), std::runtime_error);
    fs::remove(root_ / "proc/uptime");
    EXPECT_THROW(Stats(root_).boot_time(), std::runtime_error);
}

TEST_F(SystemStats, DiskUsageOfAPathBelowTheRoot) {
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(root_.c_str(), &figures), 0);
    const auto usage = Stats(root_).disk_usage("/");
    const std::uint64_t unit = figures.f_frsize;
    // The same file system, so the block totals agree; the free figures may
    // move by a few blocks between the two looks.
    EXPECT_EQ(usage.total, figures.f_blocks * unit);
    EXPECT_NEAR(static_cast<double>(usage.free), static_cast<double>(figures.f_bavail * unit), 64.0 * unit);
    EXPECT_NEAR(static_cast<double>(usage.used),
                static_cast<double>((figures.f_blocks - figures.f_bfree) * unit), 64.0 * unit);
    const double expected =
        100.0 * static_cast<double>(usage.used) / static_cast<double>(usage.used + usage.free);
    EXPECT_NEAR(usage.percent, expected, 0.05);
    EXPECT_THROW(Stats(root_).disk_usage("/no/such/folder"), std::system_error);
}

}  // namespace
