/*
 * Checks the uptime, processor, memory, load and disk records against readings whose results can
 * be worked out by hand. The fixture writes a small proc and sys tree into a temporary directory
 * and points the shared sysstat reader at it, so the static methods of SystemInformation read
 * those files. The inode counts come from `df`, which a shim answers. The reader is shared by the
 * whole process and keeps the last processor sample, so it is replaced before each test and set
 * back to the real root afterwards.
 */
#include "library/system/info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/sysstat.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using library::system::info::json;
using library::system::info::SystemInformation;
using vesk::testing::write_file;

// Holds the arguments without the command's name, in the form the shim matches them.
constexpr const char* kDfCommand = "-i";

class SystemInformationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's trees.
        root_ = fs::temp_directory_path() / ("system-info-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        put("proc/uptime", "3599.90 7000.00\n");
        put("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
        put("proc/meminfo", "MemTotal: 4000 kB\nMemFree: 500 kB\nMemAvailable: 1000 kB\n");
        put("proc/loadavg", "0.25 0.50 1.75 1/100 42\n");
        // A new reader also starts without an earlier processor sample, so the usage does not
        // depend on the test that ran before.
        platform::sysstat::replace_shared(root_);
        shim_.on_path({"df"});
    }
    void TearDown() override {
        // Set back before the tree is deleted, so the shared reader never points at a missing
        // directory.
        platform::sysstat::replace_shared("/");
        fs::remove_all(root_);
    }

    void put(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        write_file(root_ / relative, text);
    }
    // Builds a coretemp group with one input per reading, in thousandths of a degree. The hotter
    // acpitz sensor and the critical limit of 100000 are decoys: taking either would give 88 or
    // 100 degrees.
    void core_readings(const std::vector<std::string>& millidegrees) {
        fs::remove_all(root_ / "sys");
        put("sys/class/hwmon/hwmon0/name", "acpitz\n");
        put("sys/class/hwmon/hwmon0/temp1_input", "88000\n");  // not a core: never taken
        put("sys/class/hwmon/hwmon1/name", "coretemp\n");
        put("sys/class/hwmon/hwmon1/temp1_crit", "100000\n");
        for (std::size_t i = 0; i < millidegrees.size(); ++i)
            put("sys/class/hwmon/hwmon1/temp" + std::to_string(i + 1) + "_input", millidegrees[i] + "\n");
    }

    fs::path root_;
    vesk::testing::Shim shim_;
};

TEST_F(SystemInformationTest, UptimeIsCutToWholeSeconds) {
    // 3599.90 is cut, not rounded, which would give 3600.
    EXPECT_EQ(SystemInformation::get_system_uptime(), 3599);
}

TEST_F(SystemInformationTest, CoreTemperatureIsTheHighestReadingOrTheInteger0) {
    struct Case {
        const char* what;
        bool with_core_group;
        std::vector<std::string> readings;
        json expected;
    };
    // The highest reading wins, so 47000 becomes 47.0. With no reading above 0 the result is the
    // integer 0.
    const Case cases[] = {
        {"no coretemp group", false, {}, json(0)},
        {"three cores", true, {"41000", "47000", "45000"}, json(47.0)},
        {"all readings 0 or below", true, {"0", "-3000"}, json(0)},
        {"a coretemp group without readings", true, {}, json(0)},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_ / "sys");
        if (c.with_core_group) core_readings(c.readings);
        const json cpu = SystemInformation::get_cpu_stats();
        EXPECT_EQ(cpu["temperature"], c.expected) << c.what;
        // json treats 0 and 0.0 as equal, so the type needs a check of its own.
        EXPECT_EQ(cpu["temperature"].type(), c.expected.type()) << c.what << ": " << cpu.dump();
    }
}

TEST_F(SystemInformationTest, CpuUsageCoversTheTimeBetweenTwoRequests) {
    // Takes the first sample: 200 busy of 1000 ticks. The next call measures from there.
    SystemInformation::get_cpu_stats();
    put("proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");  // 100 busy of 200
    json cpu = SystemInformation::get_cpu_stats();
    EXPECT_EQ(cpu.dump(), R"({"usage":50.0,"temperature":0})");
    // The 100 new ticks are all idle, so the usage is 0, still written as a float.
    put("proc/stat", "cpu  150 0 150 1000 0 0 0 0 0 0\n");
    cpu = SystemInformation::get_cpu_stats();
    EXPECT_EQ(cpu["usage"], 0.0);
    EXPECT_TRUE(cpu["usage"].is_number_float());
}

TEST_F(SystemInformationTest, MemoryAndLoadRecords) {
    // Used is total less available: (4000 - 1000) kB * 1024 = 3072000 bytes, or 75 percent.
    // MemFree plays no part.
    EXPECT_EQ(SystemInformation::get_memory_stats().dump(),
              R"({"used":3072000,"available":1024000,"percent":75.0})");
    EXPECT_EQ(SystemInformation::get_system_stats().dump(), R"({"avg01":0.25,"avg05":0.5,"avg15":1.75})");
    fs::remove(root_ / "proc/loadavg");
    EXPECT_THROW(SystemInformation::get_system_stats(), std::runtime_error);
}

TEST_F(SystemInformationTest, DiskRecordFromDfAndTheFileSystem) {
    struct Case {
        const char* what;
        int rc;
        const char* df_output;
        json inodes;  // used, free, percent; null: the operation fails
    };
    // A failing df, a missing line for / or dashes in it give zeros, so the record survives. A
    // line for / that is too short or holds 2x0 throws instead.
    const Case cases[] = {
        {"the line of /", 0,
         "Filesystem Inodes IUsed IFree IUse% Mounted on\n/dev/sda1 800 200 600 25% /\n"
         "/dev/sdb1 10 1 9 10% /srv\n",
         json::array({200, 600, 25})},
        {"a file system without inode counts", 0,
         "Filesystem Inodes IUsed IFree IUse% Mounted on\nrootfs - - - - /\n", json::array({0, 0, 0})},
        {"no line for /", 0, "Filesystem Inodes IUsed IFree IUse% Mounted on\n/dev/sdb1 10 1 9 10% /srv\n",
         json::array({0, 0, 0})},
        {"df fails", 1, "", json::array({0, 0, 0})},
        {"fewer than five fields", 0, "/dev/sda1 800 200 /\n", nullptr},
        {"a field that is no number", 0, "/dev/sda1 800 2x0 600 25% /\n", nullptr},
    };
    for (const auto& c : cases) {
        shim_.clear_rules();
        shim_.answer("df", kDfCommand, c.rc, c.df_output);
        if (c.inodes.is_null()) {
            EXPECT_THROW(SystemInformation::get_disk_stats(), std::exception) << c.what;
            continue;
        }
        json disk;
        ASSERT_NO_THROW(disk = SystemInformation::get_disk_stats()) << c.what;
        ASSERT_EQ(disk.size(), 1u) << c.what;
        const json& root = disk.at("/");
        std::vector<std::string> keys;
        for (const auto& [key, value] : root.items()) keys.push_back(key);
        // The order of the keys is part of the record, so it is compared too.
        EXPECT_EQ(keys, (std::vector<std::string>{"used", "free", "percent", "inode_used", "inode_free",
                                                  "inode_percent"}))
            << c.what;
        EXPECT_EQ(json::array({root["inode_used"], root["inode_free"], root["inode_percent"]}), c.inodes)
            << c.what;
        EXPECT_TRUE(root["used"].is_number_integer() && root["free"].is_number_integer()) << c.what;
        EXPECT_TRUE(root["percent"].is_number_float()) << c.what;
        const auto space = platform::sysstat::shared().disk_usage("/");
        // The file system is in use between the two readings, so they may differ by up to 1 MiB.
        EXPECT_NEAR(root["used"].get<double>(), static_cast<double>(space.used), 1 << 20) << c.what;
    }
    EXPECT_EQ(shim_.lines("df").back(), "df -i");
}

}  // namespace
