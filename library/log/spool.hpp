#pragma once
// The spooled log uploaders: one log file of a spool folder per request to
// the cloud log service, deleted once the cloud took it; the folder is kept
// under a size cap by deleting its oldest entries. HttpLogSender
// (proxylogship.hpp) and DpiLogSender (dpi.hpp) differ only in their
// constants.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"
#include "library/system/system.hpp"

namespace library::log::spool {

using json = nlohmann::ordered_json;

// What tells one uploader from the other.
struct SenderKind {
    std::string_view log_tag;
    std::string_view interval_key;
    std::string_view log_dir;
    std::string_view endpoint;
    std::string_view start_line;    // the first line of an upload pass
    std::string_view pass_definer;  // of the upload pass's lines
    std::string_view run_definer;   // of the run loop's lines
    bool cloud_first;               // `cloud` is built before `interval_key` and `system`
};

// Shared by both uploaders.
inline constexpr int cycles_per_batch = 100;
inline constexpr long long default_interval = 5;
inline constexpr double restart_pause = 1;
inline constexpr std::uintmax_t size_cap = 51'200'000;
inline constexpr const char* file_field = "files";
inline constexpr const char* file_type = "application/octet-stream";
inline constexpr int connect_timeout_s = 3;
inline constexpr int answer_timeout_s = 120;

// What an uploader takes from its surroundings; tests replace them.
struct Hooks {
    std::function<void(double)> sleep;                        // empty: a real pause
    std::function<json(const helper::api::Call&)> request;    // empty: `cloud.request`
    std::string log_dir;                                      // empty: the kind's folder
};

class SpoolSender {
public:
    SpoolSender(const SenderKind& kind, Hooks hooks);
    virtual ~SpoolSender() = default;
    SpoolSender(const SpoolSender&) = delete;
    SpoolSender& operator=(const SpoolSender&) = delete;

    // The interval from the cloud log settings; 5 when there is none or it
    // is below 1.
    long long get_sleep_interval();
    // One upload pass over the ".gz" files of the spool folder, oldest
    // first; other entries are left where they are. A refusal by the cloud
    // keeps the file for the next pass; any other error ends the pass and
    // reaches the caller.
    virtual void send_logs();
    // Bytes in the regular ".gz" files under `dir_p`, subfolders included.
    static std::uintmax_t dir_size(const std::string& dir_p);
    // Deletes the oldest entries while the ".gz" total is at or over the
    // cap. Errors reach the caller.
    virtual void clean_up();
    // Never returns.
    [[noreturn]] void run();
    // One start of the run loop: the interval read, the start line, then
    // batches without end. Errors of the interval read, the start line or a
    // clean-up reach the caller.
    [[noreturn]] void run_batches();

    std::optional<helper::logger::Log> log;
    std::optional<helper::api::Cloud> cloud;
    std::string interval_key;
    std::optional<::library::system::system::System> system;
    long long sleep_time = 0;
    std::string log_dir;

protected:
    const SenderKind& kind() const { return kind_; }

private:
    // Regular files directly inside the folder, oldest modification time
    // first, equal times in listing order. Any other entry (a folder, a
    // link, a FIFO) is set aside: left where it is, neither sent nor deleted,
    // with one error line the first time it is seen.
    std::vector<std::string> entries_by_age();
    void pause(double seconds) const;
    json request(const helper::api::Call& call);

    const SenderKind& kind_;
    Hooks hooks_;
    std::set<std::string> set_aside_;
};

}  // namespace library::log::spool
