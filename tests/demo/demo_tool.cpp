// What a demo or benchmark node needs around it, as one small program:
//
//   vesk-demo provision NODE SITE SDN        writes the node's `credential`
//                                            document (as registration does)
//   vesk-demo mock TOPIC...            starts the Kafka mock cluster on
//                                            loopback, creates the topics,
//                                            prints the bootstrap address and
//                                            runs until SIGTERM or SIGINT
//   vesk-demo encode SCHEMA            a JSON event record on standard
//                                            input -> its Avro datum on
//                                            standard output (for kcat -P)
//   vesk-demo watch BOOTSTRAP TOPIC SCHEMA COUNT SECONDS [IDS]
//                                            prints every answer on the topic
//                                            as one line until COUNT answers
//                                            came (exit 0) or SECONDS passed
//                                            (exit 1); with IDS (a comma list)
//                                            only answers to those ids count,
//                                            so the scheduler's own tasks
//                                            cannot end the watch early

#include <csignal>
#include <iostream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "platform/avro.hpp"
#include "platform/kafka.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t stopping = 0;

int run_mock(const std::vector<std::string>& topics) {
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    platform::kafka::MockCluster cluster;
    for (const auto& topic : topics) cluster.create_topic(topic);
    std::cout << cluster.bootstrap_servers() << std::endl;
    while (!stopping) std::this_thread::sleep_for(100ms);
    return 0;
}

int provision(const std::string& node, const std::string& site, const std::string& sdn) {
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", json{{"node_id", node}, {"site_id", site}, {"sdn_id", sdn}});
    return 0;
}

int encode(const std::string& schema_file) {
    const json record = json::parse(std::cin);
    std::cout << platform::avro::encode(platform::avro::Schema::load(schema_file), record);
    return 0;
}

std::string field_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "event  status  success=..  text=..  data=.." for one answer.
std::string readable(const json& event) {
    const json& payload = event["payload"];
    const auto member = [&](const char* name) {
        return payload.is_object() ? payload.value(name, json(nullptr)) : json(nullptr);
    };
    const json message = member("message");
    const json text = message.is_object() ? message.value("text", json(nullptr)) : json(nullptr);
    return field_text(event["id"]) + "  " + field_text(event["event"]) + "  " + field_text(event["status"]) +
           "  success=" + member("success").dump() + "  text=" + field_text(text) +
           "  data=" + field_text(member("data"));
}

bool counted(const json& event, const std::string& ids) {
    if (ids.empty()) return true;
    if (!event["id"].is_string()) return false;
    return ("," + ids + ",").find("," + event["id"].get<std::string>() + ",") != std::string::npos;
}

int watch(const std::string& bootstrap, const std::string& topic, const std::string& schema_file, int count,
          int seconds, const std::string& ids) {
    const auto schema = platform::avro::Schema::load(schema_file);
    platform::kafka::Consumer consumer(json{{"bootstrap.servers", bootstrap},
                                            {"group.id", "demo-cloud"},
                                            {"auto.offset.reset", "earliest"},
                                            {"log_level", 2}});
    consumer.subscribe({topic});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int answers = 0;
    while (answers < count && std::chrono::steady_clock::now() < deadline) {
        auto record = consumer.poll(200ms);
        if (!record || record->error) continue;
        try {
            const json event = platform::avro::decode(schema, record->value);
            if (event["type"] != "response") continue;
            std::cout << readable(event) << std::endl;
            if (counted(event, ids)) ++answers;
        } catch (const platform::avro::Error& error) {
            std::cout << "undecodable record: " << error.what() << std::endl;
        }
    }
    return answers >= count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "mock") return run_mock({args.begin() + 1, args.end()});
        if (args.size() == 4 && args[0] == "provision") return provision(args[1], args[2], args[3]);
        if (args.size() == 2 && args[0] == "encode") return encode(args[1]);
        if ((args.size() == 6 || args.size() == 7) && args[0] == "watch")
            return watch(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]),
                         args.size() == 7 ? args[6] : "");
    } catch (const std::exception& error) {
        std::cerr << "vesk-demo: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: vesk-demo provision NODE SITE SDN | mock TOPIC... | encode SCHEMA | watch BOOTSTRAP "
                 "TOPIC SCHEMA COUNT SECONDS [IDS]\n";
    return 2;
}
