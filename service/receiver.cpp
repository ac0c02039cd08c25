/*
 * Reads Kafka records, decodes them with the Avro schema and queues the requests addressed to this
 * node as tasks. start loops over run, run subscribes and loops over pass, and pass takes one
 * record through decoding and process_message, which acknowledges it, drops it when expired and
 * otherwise hands it to the handler. A failure in process_message is answered by pass, while an
 * exception that escapes pass makes start wait and subscribe again. Settings, consumer and schema
 * are loaded once by the constructor, and start returns at once when the consumer or schema is
 * missing.
 */
#include "service/receiver.hpp"

#include "library/helper/communication.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace service::receiver {

namespace {

using namespace std::chrono_literals;

// Task arguments nested deeper than this are refused rather than parsed.
constexpr int kMaxDataDepth = 128;

std::int64_t node_id_of(NodeIdentity& helper) {
    auto id = helper.get_node_id();
    if (!id) throw std::runtime_error("this node has no node id");
    return *id;
}

std::string plain_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
}

json parse_data(const std::string& text) {
    if (!platform::json_text::nesting_within(text, kMaxDataDepth))
        throw std::invalid_argument("payload data nested deeper than " + std::to_string(kMaxDataDepth) +
                                    " levels");
    return json::parse(text);
}

// Shown byte by byte: well-formed UTF-8 sequences as they are, every other
// byte and every control character as \xNN.
std::string printable(std::string_view text) {
    std::string shown;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. A
        // stray continuation byte such as 0x80 also gets 2 and then fails the validity test; a
        // sequence cut off by the end of the text is refused too.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (i + length > text.size() || (byte >= 0x80 && !platform::utf8::valid(text.substr(i, length))))
            length = 0;
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
            static constexpr char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
            // Only one byte is passed over, so the byte after a broken lead is judged afresh: 0xC3
            // followed by `A` is shown as \xc3A.
            ++i;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}

}  // namespace

// Falls back to the demangled dynamic type when the text is empty or only spaces and tabs, as in
// `std::runtime_error without a text`. A lone newline counts as text, since printable has already
// turned it into \x0a.
std::string cause_of(const std::exception& error) {
    const std::string text = printable(error.what());
    if (text.find_first_not_of(" \t") != std::string::npos) return text;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
    return std::string(status == 0 && name ? name.get() : typeid(error).name()) + " without a text";
}

// The result holds every field of kMessageFields, null where params lacks it or is no object, and
// drops the others. Values are copied, so two messages made from one record change independently.
json make_message(const json& params) {
    json message = json::object();
    for (const char* field : library::helper::communication::kMessageFields) {
        auto found = params.is_object() ? params.find(field) : params.end();
        message[field] = params.is_object() && found != params.end() ? *found : json(nullptr);
    }
    return message;
}

// Members are initialised in the order the class declares them: helper has to be set before
// node_id reads it, and registration_file has to be read before parts is moved whole into paths_,
// which from then on supplies the file paths, clock and sleep.
Receiver::Receiver(Collaborators parts)
    : log(std::move(parts.log)),
      response_log(std::move(parts.response_log)),
      helper(std::move(parts.helper)),
      cloud(parts.registration_file),
      node_id(node_id_of(*helper)),
      handler_(std::move(parts.handler)),
      paths_(std::move(parts)) {
    // Not on a node that is not registered: its credentials are needed from the start.
    cloud.require_credentials();
    // create_consumer needs consumer_settings and gives null without them. These three steps log
    // their failures instead of throwing, so the object is still built and start tells what is
    // missing.
    consumer_settings = get_consumer_settings();
    consumer = create_consumer();
    avro_schema = get_avro_schema();
}

std::optional<json> Receiver::get_consumer_settings() {
    try {
        return cloudlink::complete_settings(paths_.settings_file, "consumer", node_id, cloud, true);
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while getting consumer settings. Err ") + cause_of(error),
                   "Receiver.get_consumer_settings");
        return std::nullopt;
    }
}

std::unique_ptr<platform::kafka::Consumer> Receiver::create_consumer() {
    if (!consumer_settings) return nullptr;
    try {
        return std::make_unique<platform::kafka::Consumer>((*consumer_settings)["config"]);
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while creating Consumer instance. Err ") + cause_of(error),
                   "Receiver.create_consumer");
        return nullptr;
    }
}

std::optional<platform::avro::Schema> Receiver::get_avro_schema() {
    try {
        return platform::avro::Schema::load(paths_.schema_file);
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while getting Avro schema. Err ") + cause_of(error),
                   "Receiver.get_avro_schema");
        return std::nullopt;
    }
}

void Receiver::start() {
    const std::string cannot_start = "Could not start reading loop from kafka topic because ";
    if (!avro_schema) {
        log->info(cannot_start + "Avro schema could not be get", "Receiver.start");
        return;
    }
    if (!consumer) {
        log->info(cannot_start + "Kafka consumer object could not be created", "Receiver.start");
        return;
    }
    // A failed run is replaced by a new one in this loop, so restarts never
    // deepen the stack.
    while (!stopping_) {
        try {
            run();
        } catch (const std::exception& error) {
            log->error(std::string("Error occured while starting consumer loop. Err: ") + cause_of(error),
                       "Receiver.consume");
            log->info("Stopping kafka consumer", "Receiver.consume");
            // The next run uses the same consumer and settings. stopping_ is looked at again only
            // after this pause, so a stop can take up to five seconds here.
            paths_.sleep(5s);
        }
    }
}

void Receiver::run() {
    log->info("Consumer loop starting: " + cloudlink::log_text(*consumer_settings), "Receiver.start");
    auto topic = consumer_settings->at("topic").get<std::string>();
    consumer->list_topics(15s);
    consumer->subscribe({topic});
    log->debug("Subscribe topic: " + topic, "Receiver.start");
    while (!stopping_) pass();
}

void Receiver::pass() {
    std::optional<json> decoded;
    try {
        // The wait is bounded so that run looks at stopping_ about once a second even when no
        // record comes.
        auto record = consumer->poll(1s);
        if (!record) return;
        if (record->error) {
            const std::string cause = printable(*record->error);
            log->error("Error found in received cloud message. Err: " +
                           (cause.empty() ? std::string("the broker gave no reason") : cause),
                       "Receiver.consume");
            return;
        }
        try {
            // The raw value holds payload texts in the clear, so only its size is logged.
            log->debug("Cloud Message decoding with avro scheme. Cloud message: <" +
                           std::to_string(record->value.size()) + " bytes>",
                       "Receiver.consume");
            decoded = platform::avro::decode(*avro_schema, record->value);
            process_message(*decoded);
        } catch (const std::exception& error) {
            log->error(std::string("Error occured while processing message. Err: ") + cause_of(error),
                       "Receiver.consume");
            throw;
        }
    } catch (const std::exception& error) {
        const std::string failure =
            std::string("Error occured while inside the consumer loop. Err: ") + cause_of(error);
        log->error(failure, "Receiver.consume");
        // Without a decoded record there is nothing to build an answer from, so poll and decoding
        // failures are only logged. An exception from send_to_transmitter here leaves pass and
        // reaches start.
        if (decoded && platform::json_text::truthy(*decoded)) {
            auto message = make_message(*decoded);
            handler_->send_to_transmitter(message, false, failure, "completed");
        }
    }
}

void Receiver::process_message(json& cloud_message) {
    if (!platform::json_text::truthy(cloud_message) || !cloud_message.is_object() ||
        cloud_message.value("type", json()) != "request") {
        response_log->debug("Message type is not request. Message: " + cloudlink::log_text(cloud_message));
        return;
    }
    log->info("Processing message: " + cloudlink::log_text(cloud_message), "Receiver.process_message");
    auto message = make_message(cloud_message);
    if (!addressed_to_this_node(message)) return;

    // A separate copy, because send_to_transmitter takes its message by reference and may change
    // it. It is sent before the expiry check, so an expired event is answered with `delivered` and
    // then `timeout`.
    auto acknowledgement = make_message(cloud_message);
    handler_->send_to_transmitter(acknowledgement, true, "", "delivered");
    // The acknowledgement and the request share one payload: what the
    // acknowledgement wrote into it travels with the queued task.
    if (message["payload"].is_object() && !message["payload"].empty()) {
        message["payload"] = acknowledgement["payload"];
        // cloud_message is the record that pass still holds, so a failure answer after this point
        // starts from the same payload as the task.
        cloud_message["payload"] = acknowledgement["payload"];
    }

    if (is_expired_event(message)) {
        ignore_event(message);
        log->info("Event ignored because it timeout. id: " + plain_text(message["id"]) + ")",
                  "Receiver.process_message");
        return;
    }

    auto& payload = message["payload"];
    if (!payload.is_object()) throw std::runtime_error("the request has no payload map");
    auto data = payload.find("data");
    // Text is replaced by its parsed value in the task only; the record that pass holds keeps the
    // text. A parse error throws and becomes a failed `completed` answer.
    if (data != payload.end() && data->is_string()) *data = parse_data(data->get<std::string>());

    if (!handler_->add_task(message)) log->error("Failed to add task to worker", "Receiver.process_message");
}

bool Receiver::addressed_to_this_node(const json& message) {
    // Indexing a const json does not add a missing key, so message has to come from make_message
    // and not straight from the record.
    const auto& destination = message["destination"];
    json receiver_id = destination.is_object() ? destination.value("id", json()) : json();
    if (platform::json_text::truthy(receiver_id) && cloudlink::whole_number(receiver_id) == node_id)
        return true;
    log->info(
        "The event will passed because the receiver id and the node id are not the same. Receiver id: " +
            plain_text(receiver_id) + ", Node id: " + std::to_string(node_id) + ".",
        "Receiver.process_message");
    return false;
}

bool Receiver::is_expired_event(const json& message) {
    const auto& timeouts = message.value("timeouts", json());
    if (!platform::json_text::truthy(timeouts)) return false;
    try {
        auto created = cloudlink::parse_created_at(message.at("created_at").get<std::string>());
        auto created_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
        auto delivery = cloudlink::whole_number(timeouts.at("delivery"));
        auto now = std::chrono::duration<double>(paths_.now().time_since_epoch()).count();
        // With created_at at second 1000 and a delivery of 60, the event is live at 1060.0 and
        // expired at 1060.5. Fractions of created_at are cut off, so expiry can come up to a
        // second early.
        return static_cast<double>(created_seconds + delivery) < now;
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while checking event has expired. Err ") + cause_of(error),
                   "Receiver.is_expired_event");
        // An event whose times cannot be read counts as live and is still queued.
        return false;
    }
}

// Failures stop here, so process_message still drops the event and pass does not send a second
// answer with `completed`.
void Receiver::ignore_event(json& message) {
    try {
        handler_->send_to_transmitter(message, false, "Event is ignored, because it timeout.", "timeout");
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while ignoring event. Err ") + cause_of(error),
                   "Receiver.ignore_event");
    }
}

}  // namespace service::receiver
