/*
 * Moves JSON messages between three outlets: the task queue, a Redis channel for answers, and a
 * replaceable transport for tasks meant for edge nodes. add_task() changes the caller's message in
 * place, queues it and then publishes that same object, so the caller sees the final status and
 * payload afterwards. The logger and the transport are created on first use, and the transport
 * pointer is shared under a mutex.
 */
#include "library/helper/communication.hpp"

#include <unistd.h>

#include <mutex>
#include <random>

#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/redis.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskhub.hpp"

namespace library::helper::communication {

namespace {

using library::helper::logger::text_form;

// Being a function-local static, the logger is built at the first call and not at load time, which
// lets a process that never logs here avoid building it.
logger::Log& log() {
    static logger::Log file_log{std::string(settings::Paths::Logs::Tags::communication)};
    return file_log;
}

const char* word(bool flag) {
    return flag ? "True" : "False";
}

// An id that is missing, null or not a string gives no value, so the task is sent without an id
// taken from the message.
std::optional<std::string> task_id_of(const json& message) {
    if (auto id = message.find("id"); id != message.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

// Throws for a missing, non-string or empty name; add_task() catches this and turns it into a
// failed "completed" answer.
std::string event_name_of(const json& message) {
    auto event = message.find("event");
    if (event == message.end() || !event->is_string() || event->get<std::string>().empty())
        throw std::invalid_argument("the event names no task");
    return event->get<std::string>();
}

std::mutex transport_mutex;
std::shared_ptr<EdgeTransport> transport;

// Returns a shared copy and drops the lock before the transport is used. A long wait for an edge
// answer therefore blocks no other caller, and a transport replaced meanwhile lives until that
// call ends.
std::shared_ptr<EdgeTransport> edge_transport() {
    std::lock_guard lock(transport_mutex);
    if (!transport) transport = std::make_shared<KafkaEdgeTransport>();
    return transport;
}

}  // namespace

Message::Message(const json& params) : fields_(json::object()) {
    for (const char* name : kMessageFields) {
        auto value = params.is_object() ? params.find(name) : params.end();
        fields_[name] = params.is_object() && value != params.end() ? *value : json(nullptr);
    }
}

std::string new_object_id() {
    static std::mutex mutex;
    static pid_t owner = 0;
    static std::uint64_t process_value = 0;
    static std::uint32_t counter = 0;
    std::lock_guard lock(mutex);
    // A forked child must not repeat its parent's ids.
    if (owner != ::getpid()) {
        std::random_device seed;
        std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
        owner = ::getpid();
        // The masks fit the printed widths: 40 bits fill 10 hexadecimal digits and the counter's
        // 24 bits fill 6.
        process_value = random() & 0xFFFFFFFFFFull;
        counter = static_cast<std::uint32_t>(random()) & 0xFFFFFF;
    }
    // Wraps from 0xFFFFFF to 0, so the text never grows past its 6 digits. The mutex keeps two
    // threads from getting the same count.
    counter = (counter + 1) & 0xFFFFFF;
    const auto seconds = static_cast<std::uint32_t>(std::time(nullptr));
    // 8 digits of seconds, 10 of process value and 6 of counter make 24, plus the terminating
    // zero.
    char text[25];
    std::snprintf(text, sizeof text, "%08x%010llx%06x", seconds,
                  static_cast<unsigned long long>(process_value), counter);
    return text;
}

Task::Task(const json& params) {
    const json given = params.is_object() ? params : json::object();
    const auto take = [&](const char* name, json fallback) {
        fields_[name] = given.contains(name) ? given.at(name) : std::move(fallback);
    };
    fields_ = json::object();
    take("sender_id", nullptr);
    take("receiver_id", nullptr);
    // The fallback is built before take() looks at the key, so an id is generated only when none
    // was given; the null is then never used.
    take("task_id", given.contains("task_id") ? json(nullptr) : json(new_object_id()));
    take("issued_at", static_cast<std::int64_t>(std::time(nullptr)));
    take("completed_at", nullptr);
    take("method", nullptr);
    take("status", TaskStatus::waiting);
    take("data", nullptr);
    take("result", nullptr);
    take("exception", nullptr);
}

bool CommunicationHandler::add_task(json& message) {
    try {
        log().debug("Sending the event to the task queue: " + text_form(message), "Communication.add_task");
        // Set before sending, because the message itself becomes the task's arguments and should
        // already carry this status.
        message["status"] = "in_progress";
        platform::taskq::SendOptions options;
        options.task_id = task_id_of(message);
        tasks::taskhub::executer().send_task(event_name_of(message), message, options);
        // Comes after send_task(), so a success is acknowledged only once the send has returned
        // without an error. A publishing error is handled inside, so the result stays true for a
        // task that was queued.
        send_to_transmitter(message, true, "", "in_progress");
        return true;
    } catch (const std::exception& error) {
        const auto failure = "Error occured while sending the task to the task queue: " + text_form(message) +
                             ". Err: " + error.what();
        log().error(failure, "CommunicationHandler.add_task");
        send_to_transmitter(message, false, failure, "completed");
        return false;
    }
}

namespace {

// Fills the answer's payload and status and publishes it on the response
// channel. Logs nothing: the worker's parent calls it too, where building the
// file logger would re-apply the logging set-up over the worker's loggers.
void publish_answer(json& cloud_message, bool success, const std::string& msg_text, const std::string& status) {
    // One pool per process; it notices a fork and opens fresh connections.
    static platform::redis::Pool client(platform::redis::Endpoint{"localhost", 6379, 0});
    // A message without a payload gets a null one here, which then takes the else branch below.
    json& payload = cloud_message["payload"];
    const json outcome = {{"code", ""}, {"text", msg_text}};
    // A filled object keeps its other members, such as data, and only success and message are
    // overwritten. Null, a string or an empty object is replaced whole, with data as the text "{}"
    // and not as an object.
    if (payload.is_object() && !payload.empty()) {
        payload["success"] = success;
        payload["message"] = outcome;
    } else {
        payload = {{"success", success}, {"message", outcome}, {"data", "{}"}};
    }
    // The payload reference must not be used after this line: ordered_json stores members in a
    // vector, and adding a missing status may move them.
    cloud_message["status"] = status;
    // Redis stores no published messages, so only clients subscribed at this moment receive the
    // answer.
    client.command({"PUBLISH", kResponseChannel, platform::json_text::compact(cloud_message)});
}

}  // namespace

void CommunicationHandler::send_to_transmitter(json& cloud_message, bool success, const std::string& msg_text,
                                               const std::string& status) {
    try {
        log().debug(std::string("Message sending to transmitter. success: ") + word(success) +
                        ", msg_text: " + msg_text + ", status: " + status,
                    "Communication.send_to_transmitter");
        // The message is changed before it is published, so after a failure it still holds the new
        // payload and status.
        publish_answer(cloud_message, success, msg_text, status);
    } catch (const std::exception& error) {
        log().error("Error occured while sending to transmitter: " + text_form(cloud_message) +
                        ". Err: " + error.what(),
                    "CommunicationHandler.send_to_transmitter");
    }
}

bool CommunicationHandler::task_to_message(const Task& task) {
    return edge_transport()->hand_over(task);
}

std::pair<int, std::optional<std::string>> CommunicationHandler::tracked_task_to_message(const Task& task) {
    return edge_transport()->hand_over_and_wait(task);
}

// Passing null brings the default back: the next edge_transport() call then creates a new
// KafkaEdgeTransport.
void CommunicationHandler::set_edge_transport(std::shared_ptr<EdgeTransport> replacement) {
    std::lock_guard lock(transport_mutex);
    transport = std::move(replacement);
}

std::string unknown_task_text(const std::string& name) {
    return "Task " + name + " is not declared on this node.";
}

// Each call appends one more handler, so call it once per process; a second handler would publish
// the same answer again.
void answer_unknown_tasks() {
    // Runs in the worker's parent, which reports the unknown name through its
    // own logger; only the cloud's answer is added here.
    tasks::taskhub::executer().signals().task_unknown.push_back(
        [](const platform::taskq::UnknownTaskEvent& event) {
            // Only calls that carry an event record have someone waiting for an answer.
            if (!event.kwargs.is_object() || !event.kwargs.contains("id") || !event.kwargs.contains("event"))
                return;
            // Copies the arguments into a record of the known fields, which publish_answer() can
            // change while the event stays as it was.
            json message = Message(event.kwargs).field_map();
            publish_answer(message, false, unknown_task_text(event.name), "completed");
        });
}

}  // namespace library::helper::communication
