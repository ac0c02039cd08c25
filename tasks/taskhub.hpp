#pragma once
// The task-queue application of the system, `executer`: its settings, the
// handlers of the worker's start-up events and the program entry that starts
// a worker (or, later, the periodic scheduler).

#include "platform/taskq/app.hpp"
#include "platform/taskq/worker.hpp"
#include "tasks/taskevents.hpp"

namespace tasks::taskhub {

// Created and configured when this module loads; every task module declares
// its tasks on it and every sender sends through it.
platform::taskq::App& executer();

// Sends the event record `options` make (a sub-task of `options.parent` when
// that is set) as the task its event names, with the record's id as the task
// id, expiring after `expires_in` seconds, and waits up to `wait` seconds for
// the answer: the task's result, or its error (or a time-out) raised here.
platform::taskq::json send_event_and_wait(const taskevents::EventOptions& options, double expires_in,
                                          double wait);
inline platform::taskq::json send_event_and_wait(const taskevents::EventOptions& options, double seconds) {
    return send_event_and_wait(options, seconds, seconds);
}

inline constexpr const char* kWorkerLogFormat = "[%(levelname)s/%(processName)s] %(message)s";
inline constexpr const char* kWorkerTaskLogFormat =
    "[%(levelname)s/%(processName)s] [%(task_name)s(%(task_id)s)] %(message)s";
// Worker logging goes to the local system log ("/dev/log") at facility 5
// (`syslog`), each line "taskq: LEVEL:logger:message".
inline constexpr int kSyslogFacility = 5;
inline constexpr const char* kSyslogTag = "taskq";
inline constexpr const char* kSyslogFormat = "%(levelname)s:%(name)s:%(message)s";

// Worker event handlers.
void clear_all_locks();
void setup_log_format(const platform::taskq::ProcessInitEvent& event);
void setup_log(const platform::taskq::SetupLoggerEvent& event);

// `worker` or `beat` and their options; returns the exit code.
int main(int argc, char** argv);

}  // namespace tasks::taskhub
