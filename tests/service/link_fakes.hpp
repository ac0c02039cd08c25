/*
 * Lets a test run receiver and transmitter code in one process and look at what passes between
 * them. A message given to the handler gets its answer written into it, is noted in a call list
 * and goes as JSON text into a queue, from which the subscription hands it on in the order of
 * publishing. The logger, handler and subscription hold references, so the book, channel, call
 * list and mutex must outlive them, and whoever reads the call list while a handler may run has to
 * take that same mutex. The functions after the fakes prepare input files and talk to a real
 * broker through the kcat command, throwing when it fails.
 */
#pragma once
// Stand-ins for what the receiver and the transmitter are built from: a
// recording logger, a fixed node identity, a message handler that answers as
// the system's own does and hands each answer to an in-process channel, and
// that channel as the transmitter's subscription.

#include "service/receiver.hpp"
#include "service/transmitter.hpp"
#include "tests/support/sandbox.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

using json = nlohmann::ordered_json;

struct LogLine {
    std::string level;
    std::string definer;
    std::string message;
};

// The searching methods work on the copy that lines() returns and take no lock themselves; the
// mutex is not recursive, so calling lines() with it held would deadlock.
class LogBook {
public:
    void add(LogLine line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        // The copy lives until the loop ends, and lines added meanwhile are not seen.
        for (const auto& line : lines())
            if (line.level == level) out.push_back(line.definer + ": " + line.message);
        return out;
    }
    // The text is sought in "definer: message", so it may span both parts, but the level is not
    // searched.
    bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if ((line.definer + ": " + line.message).find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// One object can serve as both kinds of log, with both writing into the same book.
class RecordingLog : public service::cloudlink::FileLog, public service::cloudlink::SyslogLog {
public:
    explicit RecordingLog(LogBook& book) : book_(book) {}
    // The message comes first here but the definer first in LogLine, hence the swapped order.
    void info(const std::string& m, const std::string& d) override { book_.add({"info", d, m}); }
    void debug(const std::string& m, const std::string& d) override { book_.add({"debug", d, m}); }
    void error(const std::string& m, const std::string& d) override { book_.add({"error", d, m}); }
    // Filed under a level of its own, so messages("debug") does not return these lines; with the
    // empty definer they read ": text".
    void debug(const std::string& m) override { book_.add({"syslog", "", m}); }

private:
    LogBook& book_;
};

// Published texts, in order; the transmitter's fake subscription reads them.
class Channel {
public:
    void publish(std::string text) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(text));
        }
        // Notifying after the lock is released spares the woken reader from blocking on it at
        // once.
        ready_.notify_all();
    }
    // Returns nothing when the wait passes without a text or a break. A break is looked at first,
    // so it overtakes texts already queued; those stay for later calls.
    std::optional<std::string> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return broken_ || !items_.empty(); })) return std::nullopt;
        if (broken_) {
            // Cleared before the throw, so one break fails one call and the next call reads the
            // queue again. Two breaks before a read count as one.
            broken_ = false;
            throw std::runtime_error("Connection closed by server.");
        }
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void break_connection() {
        {
            std::lock_guard lock(mutex_);
            broken_ = true;
        }
        ready_.notify_all();
    }
    // Counts accepted subscribe calls, so a test can see a reconnect. Atomic because it is raised
    // without the mutex.
    std::atomic<int> subscriptions{0};

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    bool broken_ = false;
};

class ChannelSubscription : public service::transmitter::ResponseChannel {
public:
    explicit ChannelSubscription(Channel& channel) : channel_(channel) {}
    void subscribe(const std::string& name) override {
        // A wrong name throws before the count is raised.
        if (name != "event_responses") throw std::runtime_error("unexpected channel " + name);
        ++channel_.subscriptions;
    }
    std::optional<std::string> next(std::chrono::milliseconds wait) override { return channel_.next(wait); }

private:
    Channel& channel_;
};

struct HandlerCall {
    std::string call;  // "send_to_transmitter" or "add_task"
    // A copy of the message as it stood at the call; later changes to the original do not show
    // here.
    json message;
    bool success = false;
    std::string text;
    std::string status;
};

// Answers as the system's message handler does: payload and status written
// into the message, its JSON text published on the channel.
class PublishingHandler : public service::receiver::MessageHandler {
public:
    PublishingHandler(Channel& channel, std::vector<HandlerCall>& calls, std::mutex& mutex)
        : channel_(channel), calls_(calls), mutex_(mutex) {}

    void send_to_transmitter(json& message, bool success, const std::string& text,
                             const std::string& status) override {
        // A message without a payload gets a null one here, which then takes the else branch.
        auto& payload = message["payload"];
        json outcome = {{"code", ""}, {"text", text}};
        // A filled object keeps its other keys: {"a": 1} becomes a, success and message. Anything
        // else is replaced whole, with data as the text "{}" and not as an object.
        if (payload.is_object() && !payload.empty()) {
            payload["success"] = success;
            payload["message"] = outcome;
        } else {
            payload = {{"success", success}, {"message", outcome}, {"data", "{}"}};
        }
        message["status"] = status;
        // Recorded before publishing, so whoever has read the text from the channel already finds
        // the call in the list.
        record({"send_to_transmitter", message, success, text, status});
        channel_.publish(message.dump());
    }

    // Leaves two records, "add_task" and then the answer's "send_to_transmitter". The first keeps
    // success false and empty text and status even when the task is accepted.
    bool add_task(json& message) override {
        message["status"] = "in_progress";
        record({"add_task", message, false, "", ""});
        if (!accept_tasks) {
            send_to_transmitter(message, false, "queuing failed", "completed");
            return false;
        }
        send_to_transmitter(message, true, "", "in_progress");
        return true;
    }

    // A plain bool, so set it before another thread uses the handler.
    bool accept_tasks = true;

private:
    void record(HandlerCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    Channel& channel_;
    std::vector<HandlerCall>& calls_;
    std::mutex& mutex_;
};

class FixedIdentity : public service::cloudlink::NodeIdentity {
public:
    explicit FixedIdentity(std::optional<std::int64_t> id) : id_(id) {}
    std::optional<std::int64_t> get_node_id() override { return id_; }

private:
    std::optional<std::int64_t> id_;
};

// A folder with the node's registration, Kafka settings and event schema.
struct LinkFiles {
    std::filesystem::path dir;
    std::filesystem::path registration() const { return dir / "cloud_registration.json"; }
    std::filesystem::path settings() const { return dir / "kafka_settings.json"; }
    std::filesystem::path schema() const { return dir / "event.avsc"; }

    static LinkFiles make(const std::string& name, const std::string& bootstrap) {
        LinkFiles files{sandbox_dir() / ("link-" + name)};
        std::filesystem::create_directories(files.dir);
        write_file(files.registration(), R"({"client_id": "node-client", "client_secret": "s3cret-value"})");
        // Consumer and producer share one topic, so requests and responses lie mixed in it and a
        // reader has to filter by type.
        json settings = {{"consumer",
                          {{"config",
                            {{"bootstrap.servers", bootstrap},
                             {"group.id", "bus-consumer"},
                             {"auto.offset.reset", "earliest"},
                             {"ssl.key.password", "file-secret"},
                             {"session.timeout.ms", 6000},
                             {"log_level", 2}}},
                           {"topic", "bus-topic"}}},
                         {"producer",
                          {{"config", {{"bootstrap.servers", bootstrap}, {"linger.ms", 5}, {"log_level", 2}}},
                           {"topic", "bus-topic"}}}};
        write_file(files.settings(), settings.dump());
        // Without the overwrite option a second call with the same name would throw on the schema
        // already there.
        std::filesystem::copy_file(source_dir() / "schema/event.avsc", files.schema(),
                                   std::filesystem::copy_options::overwrite_existing);
        return files;
    }
};

// A request stamp of the form the cloud writes (six fraction digits, UTC).
inline std::string cloud_stamp(std::chrono::system_clock::time_point at) {
    auto t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    // The stamp ends in +0000, so the time must be broken down as UTC and not as local time.
    gmtime_r(&t, &utc);
    char text[40];
    // The fraction is fixed text, so two times within the same second give equal stamps.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S123456+0000", &utc);
    return text;
}

// Produces one value with kcat, from a file.
inline void kcat_produce(const std::string& bootstrap, const std::string& topic,
                         const std::filesystem::path& file, const std::string& value) {
    // kcat sends the whole file as one message, so the value may hold line breaks and binary bytes
    // and needs no shell quoting.
    write_file(file, value);
    auto sent = sh("kcat -P -b " + bootstrap + " -t " + topic + " " + file.string());
    if (sent.status != 0) throw std::runtime_error("kcat -P failed: " + sent.output);
}

// Every record on the topic, read by kcat and decoded with the schema; a
// value that does not decode is null.
inline std::vector<json> kcat_topic_records(const std::string& bootstrap, const std::string& topic,
                                            const platform::avro::Schema& schema,
                                            const std::filesystem::path& file) {
    // Writes each value's length as four bytes, high byte first, and then the value, so binary
    // values can be told apart; -e ends kcat at the end of the topic.
    auto read =
        sh("kcat -C -b " + bootstrap + " -t " + topic + " -o beginning -e -q -f '%R%s' > " + file.string());
    if (read.status != 0) throw std::runtime_error("kcat -C failed: " + read.output);
    auto bytes = read_file(file);
    std::vector<json> records;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        size_t length = 0;
        // The bytes 0, 0, 1, 2 give 258. Without the cast, a byte above 127 could be sign-extended
        // and spoil the higher bits.
        for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        auto value = bytes.substr(at + 4, length);
        at += 4 + length;
        try {
            records.push_back(platform::avro::decode(schema, value));
        } catch (const platform::avro::Error&) {
            // Keeps the record's place, so the result still has one entry per value read.
            records.push_back(nullptr);
        }
    }
    return records;
}

// The responses for event `id` on the topic, once `count` of them are there
// (fewer when `within` passed first).
inline std::vector<json> kcat_responses(const std::string& bootstrap, const std::string& topic,
                                        const platform::avro::Schema& schema,
                                        const std::filesystem::path& file, const std::string& id,
                                        size_t count,
                                        std::chrono::seconds within = std::chrono::seconds(40)) {
    std::vector<json> found;
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        // Each round reads the topic from the beginning again, so keeping the earlier finds would
        // count them twice.
        found.clear();
        for (const auto& record : kcat_topic_records(bootstrap, topic, schema, file))
            if (record.is_object() && record["id"] == id && record["type"] == "response")
                found.push_back(record);
        // May return more than count, which lets a caller notice surplus responses by comparing
        // the size.
        if (found.size() >= count) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return found;
}

inline std::vector<std::string> statuses_of(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record["status"].get<std::string>());
    return out;
}

}  // namespace vesk::testing
