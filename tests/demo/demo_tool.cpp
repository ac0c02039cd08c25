// What a demo or benchmark node needs around it, as one small program:
//
//   vesk-demo provision NODE SITE SDN        writes the node's `credential`
//                                            document (as registration does)
//   vesk-demo store POOL KEY JSON            sets the document KEY of the Redis
//                                            pool POOL (a token, an uplink)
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
//                                            only answers to those ids count
//                                            and are printed, so the node's
//                                            start-up and scheduled tasks
//                                            cannot end the watch early (one
//                                            line says how many were left out)
//   vesk-demo follow BOOTSTRAP TOPIC SCHEMA SECONDS IDS
//                                            like watch, for the answers to
//                                            IDS and to the tasks they started
//                                            (those indented);
//                                            ends a second after the tasks of
//                                            IDS gave their own answers (exit
//                                            0), or after SECONDS (exit 1)
//   vesk-demo cloud FOLDER                   the stand-in cloud's HTTP services:
//                                            answers GET /a/b with FOLDER/a/b.json,
//                                            prints its URL, then one line per
//                                            request it gets; rereads FOLDER on
//                                            SIGHUP ("cloud: reloaded" after it)
//                                            and runs until SIGTERM or SIGINT
//   vesk-demo taps NAME...                   makes the tap links and holds them
//                                            open (so they have a carrier),
//                                            prints "held" and runs until
//                                            SIGTERM or SIGINT; the links go
//                                            when it ends
//   vesk-demo render TEMPLATE DATA           the template rendered with the JSON
//                                            text DATA (as the node's scripts are)

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "platform/avro.hpp"
#include "platform/kafka.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/held_tap.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t reloading = 0;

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

int store(const std::string& pool, const std::string& key, const std::string& document) {
    library::database::kvlink::RedisClient(pool).connection().json_set(key, ".", json::parse(document));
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
    int others = 0;
    while (answers < count && std::chrono::steady_clock::now() < deadline) {
        auto record = consumer.poll(200ms);
        if (!record || record->error) continue;
        try {
            const json event = platform::avro::decode(schema, record->value);
            if (event["type"] != "response") continue;
            if (!counted(event, ids)) {
                ++others;
                continue;
            }
            std::cout << readable(event) << std::endl;
            ++answers;
        } catch (const platform::avro::Error& error) {
            std::cout << "undecodable record: " << error.what() << std::endl;
        }
    }
    if (others > 0)
        std::cout << "(and " << others << " answers to the node's own start-up and scheduled tasks, not shown)"
                  << std::endl;
    return answers >= count ? 0 : 1;
}

// Answers to `ids` and to every task they started, each sub-task's answer
// indented under its initiator's id. An id of `ids` is done once the task's
// own answer came for it.
int follow(const std::string& bootstrap, const std::string& topic, const std::string& schema_file, int seconds,
           const std::string& ids) {
    const auto schema = platform::avro::Schema::load(schema_file);
    platform::kafka::Consumer consumer(json{{"bootstrap.servers", bootstrap},
                                            // A group of its own: one that a consumer
                                            // before it left would wait out that
                                            // member's session first.
                                            {"group.id", "demo-cloud-follow-" + ids},
                                            {"auto.offset.reset", "earliest"},
                                            {"log_level", 2}});
    consumer.subscribe({topic});
    std::set<std::string> wanted;
    std::istringstream list(ids);
    for (std::string id; std::getline(list, id, ',');) wanted.insert(id);
    std::map<std::string, int> depth;  // id -> 0 for a wanted id, 1 for a task it started
    for (const auto& id : wanted) depth[id] = 0;
    std::set<std::string> done;
    std::map<std::string, int> answered;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A task started without waiting for it may answer after its initiator:
    // once every wanted answer came, a second more for those.
    bool lingering = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!lingering && done.size() == wanted.size()) {
            lingering = true;
            deadline = std::min(deadline, std::chrono::steady_clock::now() + 1s);
        }
        auto record = consumer.poll(200ms);
        if (!record || record->error) continue;
        try {
            const json event = platform::avro::decode(schema, record->value);
            if (event["type"] != "response" || !event["id"].is_string()) continue;
            const std::string id = event["id"].get<std::string>();
            if (!depth.count(id)) {
                const json initiator = event.value("initiator_event_id", json(nullptr));
                if (!initiator.is_string() || !depth.count(initiator.get<std::string>())) continue;
                depth[id] = 1;
            }
            std::cout << std::string(2 * static_cast<std::size_t>(depth[id]), ' ') << readable(event)
                      << std::endl;
            // After "delivered", the receiver's answer that the task was
            // queued, then the task's own; or "timeout" instead of both.
            const json status = event["status"];
            if (wanted.count(id) && status != "delivered" && (++answered[id] == 2 || status == "timeout"))
                done.insert(id);
        } catch (const platform::avro::Error& error) {
            std::cout << "undecodable record: " << error.what() << std::endl;
        }
    }
    return done.size() == wanted.size() ? 0 : 1;
}

// Every FOLDER/x/y.json as the answer to GET /x/y.
void load_documents(vesk::testing::FakeCloud& cloud, const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        std::ifstream file(entry.path());
        std::ostringstream text;
        text << file.rdbuf();
        std::filesystem::path relative = std::filesystem::relative(entry.path(), folder);
        relative.replace_extension();
        cloud.on("GET", "/" + relative.generic_string(), vesk::testing::CannedReply{200, text.str()});
    }
}

int run_cloud(const std::string& folder) {
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    std::signal(SIGHUP, [](int) { reloading = 1; });
    vesk::testing::FakeCloud cloud;
    load_documents(cloud, folder);
    std::cout << cloud.url() << std::endl;
    std::size_t shown = 0;
    while (!stopping) {
        const auto requests = cloud.requests();
        for (; shown < requests.size(); ++shown)
            std::cout << "cloud: " << requests[shown].method << " " << requests[shown].path << std::endl;
        if (reloading) {
            reloading = 0;
            load_documents(cloud, folder);
            std::cout << "cloud: reloaded" << std::endl;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

int hold_taps(const std::vector<std::string>& names) {
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    std::vector<vesk::testing::HeldTap> taps;
    for (const auto& name : names) {
        taps.emplace_back(name);
        if (!taps.back().held()) throw std::runtime_error("cannot make the tap " + name);
    }
    std::cout << "held" << std::endl;
    while (!stopping) std::this_thread::sleep_for(100ms);
    return 0;
}

int render(const std::string& file, const std::string& data) {
    platform::templates::Options options;
    options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
    std::cout << platform::templates::render_file(file, json::parse(data), options);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "mock") return run_mock({args.begin() + 1, args.end()});
        if (args.size() == 4 && args[0] == "provision") return provision(args[1], args[2], args[3]);
        if (args.size() == 4 && args[0] == "store") return store(args[1], args[2], args[3]);
        if (args.size() == 2 && args[0] == "encode") return encode(args[1]);
        if ((args.size() == 6 || args.size() == 7) && args[0] == "watch")
            return watch(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]),
                         args.size() == 7 ? args[6] : "");
        if (args.size() == 6 && args[0] == "follow")
            return follow(args[1], args[2], args[3], std::stoi(args[4]), args[5]);
        if (args.size() == 2 && args[0] == "cloud") return run_cloud(args[1]);
        if (args.size() >= 2 && args[0] == "taps") return hold_taps({args.begin() + 1, args.end()});
        if (args.size() == 3 && args[0] == "render") return render(args[1], args[2]);
    } catch (const std::exception& error) {
        std::cerr << "vesk-demo: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: vesk-demo provision NODE SITE SDN | store POOL KEY JSON | mock TOPIC... | encode SCHEMA | watch BOOTSTRAP "
                 "TOPIC SCHEMA COUNT SECONDS [IDS] | follow BOOTSTRAP TOPIC SCHEMA SECONDS IDS | cloud FOLDER | taps NAME... | "
                 "render TEMPLATE DATA\n";
    return 2;
}
