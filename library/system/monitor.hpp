#pragma once
// Reports the node's health to the cloud log service. One run (one call of
// collect_and_send on a new Monitor) posts two records, each to its own
// endpoint of the service `log`:
//
// - the heartbeat ("/heartbeat"): ids, software version, the run's time and
//   the figures of SystemInformation;
// - the diagnostics record ("/diagnostics"): the entries of the rotated
//   diagnostics log (warnings and worse of every tagged logger during one
//   rotation period) as a list of events; each rotated copy is taken once,
//   the marker file remembering the name of the last one taken.
//
// A record that is not delivered goes to the retry queue of its kind (one
// JSON text a line, oldest first, trimmed when it passes QUEUE_SIZE lines);
// after every delivery the queue of the same kind is sent again. A replay
// keeps the lines it took from the queue in a journal beside the queue
// ("<queue>.pending") until each is handled, so a replay cut short (the
// task's time limit, the end of the process) loses nothing: the next run
// puts the lines not handled back into the queue.
//
// The monitor's own failures go to the logger without a tag (console and the
// node's main log), never into the diagnostics log. The queues, the
// journals and the marker live in a folder of root's own (the log folder
// belongs to the proxy user); every file the monitor reads, there or in the
// log folder, is opened without following a link or waiting on a pipe, only
// as a regular file and only up to a bound.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::system::monitor {

using json = nlohmann::ordered_json;

// A queue that holds more lines than this after an append is trimmed.
inline constexpr std::size_t QUEUE_SIZE = 1000;
// A trim drops the first QUEUE_DELETE_SIZE + 1 lines (201): a queue that grows
// one record at a time goes from 1001 lines to 800.
inline constexpr std::size_t QUEUE_DELETE_SIZE = 200;

// The run's time stamp: UTC, "YYYY-MM-DDTHH:MM:SS", followed by "." and six
// digits of microseconds only when they are not all zero.
std::string timestamp_text(std::chrono::system_clock::time_point instant);

class Monitor {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Builds the cloud client, the logger without a tag (which sets up the
    // process's logging) and reads the cloud service URLs; fails when those
    // can be neither read nor fetched. Makes the monitor's folder (root's
    // only) and its queues and marker when missing; fails when that folder
    // is not root's own.
    Monitor();
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // One run: collects both records and sends each that is not empty.
    // Logs every failure; never throws.
    void collect_and_send();
    // Posts `data` to `url`; not delivered: appends it to `queue`;
    // delivered: sends `queue` again.
    void send(const json& data, const std::string& url, const std::string& queue);
    // The heartbeat record, or the empty record when a figure fails.
    json collect_heartbeat_data(const std::string& timestamp, const std::string& version, const json& sdn_id,
                                const json& node_id);
    // The diagnostics record of the rotated diagnostics log not taken yet, or
    // the empty record (nothing new, an empty file, a failure).
    json collect_diagnostics_data(const std::string& timestamp, const std::string& version,
                                  const json& sdn_id, const json& node_id);
    // Appends `data` to `queue` and trims the queue when it grew too long.
    void add_to_log_queue(const json& data, const std::string& queue);
    // Sends every record of `queue` again, oldest first, through send.
    void send_from_log_queue(const std::string& url, const std::string& queue);

    library::helper::api::Cloud cloud;
    library::helper::logger::Log log;
    json service_urls;
    // Where the run's time stamp is read from.
    Clock now = [] { return std::chrono::system_clock::now(); };

private:
    struct Journal;

    // send, telling `handled` once the record is queued again or delivered
    // (before the replay that a delivery starts).
    void deliver(const json& data, const std::string& url, const std::string& queue,
                 const std::function<void()>& handled);
    bool queue_record(const json& data, const std::string& queue);
    void replay(Journal& journal, const std::string& url, const std::string& queue);
    // Puts the lines a cut-short replay left in the journal back into the queue.
    void restore_pending(const std::string& queue);
    std::string log_url(const std::string& endpoint) const;

    std::map<std::string, std::unique_ptr<Journal>> journals_;
};

}  // namespace library::system::monitor
