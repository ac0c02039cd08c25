// The folders deploy/tmpfiles.d makes at boot, created by systemd-tmpfiles
// below a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;

namespace {

// Permission bits of what the path leads to, links followed. A path that cannot be read gives 0,
// which equals none of the modes expected below, so a folder that was not made fails its check.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a folder's 040755
    // becomes 0755, while 041777 stays 01777.
    return info.st_mode & 07777;
}

TEST(TmpfilesConfiguration, RemoteAccessOpenvpnFolders) {
    const fs::path root = "/tmp/tmpfiles-root";
    // Clears what a run stopped by a failed ASSERT left behind, since that skips the removal at
    // the end.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto conf = vesk::testing::source_dir() / "deploy/tmpfiles.d/vesk-openvpn.conf";
    const auto made = vesk::testing::sh("systemd-tmpfiles --create --root=" + root.string() + " " + conf.string());
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path pki = root / "etc/openvpn/easy-rsa/pki";
    EXPECT_EQ(mode_of(pki / "issued"), 0755u);
    EXPECT_EQ(mode_of(pki / "reqs"), 0755u);
    EXPECT_EQ(mode_of(pki / "private"), 0700u);
    fs::remove_all(root);
}

TEST(TmpfilesConfiguration, TheMonitorsFolderIsRootsOnly) {
    const fs::path root = "/tmp/tmpfiles-root";
    fs::remove_all(root);
    fs::create_directories(root);
    const auto conf = vesk::testing::source_dir() / "deploy/tmpfiles.d/vesk-monitor.conf";
    const auto made =
        vesk::testing::sh("systemd-tmpfiles --create --root=" + root.string() + " " + conf.string());
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(mode_of(root / "var/lib/vesk"), 0755u);
    EXPECT_EQ(mode_of(root / "var/lib/vesk/monitor"), 0700u);
    struct stat info {};
    // Must stop the test on failure: the zeroed info would otherwise pass as owned by root.
    ASSERT_EQ(::stat((root / "var/lib/vesk/monitor").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    fs::remove_all(root);
}

}  // namespace
