/*
 * Builds a Services object whose signature rebuilds and device registry calls are recorded instead
 * of carried out. SetUp writes the node's ids and notes how long both logs already are;
 * make_services then installs one RecordingGardal and a factory for RecordingRegistry objects.
 * Each registry appends to the RegistryLog that the test holds, and that log also decides whether
 * the call answers or throws. The log helpers cut off what was there at SetUp, so tests that share
 * the folder do not see each other's lines.
 */
#pragma once
// A node for the maintenance object's tests: site 2, node 3, debug logging
// into a log folder of the program's own, a recording IPS facade and a
// recording device registry that stand in for the real ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/database/kvlink.hpp"
#include "module/ips.hpp"
#include "service/services.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace services_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using service::services::DeviceEventOutcome;
using service::services::DeviceRegistry;
using service::services::Services;
using vesk::testing::mysql;
using vesk::testing::write_file;

inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";
inline constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";

class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
// An inline variable is one object for the whole program, however many test files include this
// header, so the environment is registered once. GoogleTest takes ownership of the pointer and
// runs its SetUp before the first test.
inline ::testing::Environment* const private_log_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

class RecordingGardal : public module::ips::Gardal {
public:
    std::optional<bool> rebuild() override {
        calls.push_back("rebuild");
        return true;
    }
    std::optional<bool> rebuild_signatures(bool recovery) override {
        calls.push_back(recovery ? "rebuild_signatures recovery" : "rebuild_signatures");
        return true;
    }
    std::vector<std::string> calls;
};

// What the registries of one test were asked, and how they answer.
struct RegistryLog {
    std::vector<std::pair<std::string, json>> calls;  // operation, keyword arguments
    json answer = true;
    bool raise = false;
};

class RecordingRegistry : public DeviceRegistry {
public:
    explicit RecordingRegistry(std::shared_ptr<RegistryLog> log) : log_(std::move(log)) {}
    json upsert(json& kwargs) override { return note("upsert", kwargs); }
    json remove(json& kwargs) override { return note("remove", kwargs); }

private:
    json note(const char* operation, const json& kwargs) {
        // Recorded before the throw, so a call that fails is still counted.
        log_->calls.emplace_back(operation, kwargs);
        if (log_->raise) throw std::runtime_error("registry failure");
        return log_->answer;
    }
    std::shared_ptr<RegistryLog> log_;
};

class ServicesTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        kv("config").json_set("credential", ".", json{{"sdn_id", 1}, {"site_id", 2}, {"node_id", 3}});
        // Taken last, so lines logged while the node is being prepared are left out too.
        info_before_ = vesk::testing::log_lines(kInfoLog).size();
        errors_before_ = vesk::testing::log_lines(kErrorLog).size();
    }

    // A maintenance object with the recording collaborators.
    std::unique_ptr<Services> make_services() {
        auto services = std::make_unique<Services>();
        auto gardal = std::make_unique<RecordingGardal>();
        // The object owns the facade; this pointer is good only while that object lives and keeps
        // it, and a second make_services moves it to the newer facade.
        gardal_ = gardal.get();
        services->gardal = std::move(gardal);
        // The lambda holds its own share of the log, so the record outlives each registry it
        // creates.
        services->new_registry = [log = registry_] { return std::make_unique<RecordingRegistry>(log); };
        return services;
    }

    static library::database::kvlink::RedisObject kv(const std::string& pool) {
        return library::database::kvlink::RedisClient(pool).connection();
    }

    std::vector<std::string> info_lines() const { return since(kInfoLog, info_before_); }
    std::vector<std::string> error_lines() const { return since(kErrorLog, errors_before_); }
    bool logged(const std::string& line) const {
        const auto lines = info_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Lines of both logs since the test began that contain `text`.
    int lines_with(const std::string& text) const {
        int count = 0;
        // Counts lines, not occurrences: a line that holds the text twice adds one.
        for (const auto& lines : {info_lines(), error_lines()})
            for (const auto& line : lines) count += line.find(text) != std::string::npos;
        return count;
    }

    std::shared_ptr<RegistryLog> registry_ = std::make_shared<RegistryLog>();
    RecordingGardal* gardal_ = nullptr;

private:
    static std::vector<std::string> since(const char* file, std::size_t before) {
        auto lines = vesk::testing::log_lines(file);
        // The minimum keeps the erase within the list if a log has become shorter: with 5 lines
        // before and 3 now, it drops 3 and returns none.
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(before, lines.size())));
        return lines;
    }
    std::size_t info_before_ = 0;
    std::size_t errors_before_ = 0;
};

}  // namespace services_test
