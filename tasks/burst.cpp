/*
 * Sends maintenance tasks when a worker becomes ready and runs the separate periodic scheduler.
 * For the burst, at_start() supplies a sender and a clock to send_start_burst(), which turns each
 * row of the fixed table into a record with a count-down and an expiry; passing both in keeps the
 * loop independent of the real queue and time. The scheduler command shares only the namespace
 * with this: it sends through executer() and ends by way of a flag set from signal handlers.
 */
#include "tasks/burst.hpp"

#include <csignal>
#include <iostream>

#include "tasks/taskclock.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::taskhub {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
namespace taskq = platform::taskq;

constexpr auto kDay = hours(24);

}  // namespace

// Count-down and expiry both start at about the send, so a row's expiry must be the longer one.
// The difference is the time a worker has to start it: 30 s and 1 minute leave 30 s, 300 s and 1
// hour leave 55 minutes.
const std::vector<BurstRow>& start_burst() {
    static const std::vector<BurstRow> rows = {
        {"firewall.refresh", true, seconds(30), minutes(5)},
        {"ips.ips_recovery", false, seconds(30), minutes(5)},
        {"ips.ips_update", false, seconds(30), minutes(1)},
        {"proxy.update_whitelist", false, seconds(30), kDay},
        {"system.monitor", false, seconds(30), minutes(5)},
        {"antivirus.update_signatures", false, seconds(30), kDay},
        {"service.check_certificate", false, seconds(30), kDay},
        {"system.resolve_logo_ips", false, seconds(300), hours(6)},
        {"system.renew_cert", false, seconds(300), hours(1)},
        // Expires after its count-down, so that it can run at all.
        {"system.heartbeat", false, seconds(30), seconds(60)},
        {"device.client_check", false, seconds(30), minutes(1)},
        {"network.collect_wan_stats", false, seconds(30), minutes(5)},
        {"system.send_connector_status", false, seconds(30), minutes(1)},
        {"system.translate_domains", false, seconds(30), kDay},
        {"network.wg_client_chk", false, seconds(90), minutes(10)},
        {"system.apply_site_ipsets", false, seconds(90), minutes(10)},
        {"network.chk_wan_stats", false, seconds(30), minutes(4)},
    };
    return rows;
}

void send_start_burst(const std::function<void(const BurstSend&)>& send,
                      const std::function<taskq::Instant()>& now) {
    for (const BurstRow& row : start_burst()) {
        taskevents::EventOptions options{.event = row.task};
        if (row.check) options.payload_data = taskq::json{{"check", true}};
        taskq::json record = taskevents::generate_event_data(options);
        // Taken anew for each row, so that slow sends earlier in the burst do not use up the time
        // of later rows.
        const taskq::Instant expires_at = now() + row.expires_after;
        send({row.task, std::move(record), row.countdown, expires_at});
    }
}

void at_start(const taskq::ReadyEvent& event) {
    taskq::App& app = event.sender.app();
    // The sender holds the application by reference, which is enough because the burst is finished
    // before this function returns.
    send_start_burst(
        [&app](const BurstSend& row) {
            taskq::SendOptions options;
            options.countdown = static_cast<double>(row.countdown.count());
            options.expires_at = row.expires_at;
            app.send_task(row.task, row.kwargs, options);
        },
        [] { return taskq::Clock::now(); });
}

namespace {

// Lives at namespace scope because a signal handler can carry no state of its own. It is not
// reset, so a later scheduler run in the same process would find it still set.
std::atomic<bool> beat_stop{false};

extern "C" void ask_beat_to_stop(int) {
    beat_stop = true;
}

}  // namespace

int run_beat_command(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::cerr << "vesk-taskhub beat: takes no options (" << args.front() << ")\n";
        return 2;
    }
    // Installed before the scheduler starts, so that an early signal is kept in the flag.
    std::signal(SIGTERM, ask_beat_to_stop);
    std::signal(SIGINT, ask_beat_to_stop);
    taskclock::BeatOptions options;
    options.stop = &beat_stop;
    options.send = [](const std::string& task, const taskq::json& args, const taskq::json& kwargs,
                      std::optional<double> expires_in) {
        taskq::SendOptions send_options;
        // The scheduler gives a relative expiry, or none, where the burst sets an absolute
        // instant.
        send_options.expires_in = expires_in;
        executer().send_task(task, kwargs, send_options, args);
    };
    return taskclock::run_beat(options);
}

}  // namespace tasks::taskhub
