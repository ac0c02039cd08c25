// Recording facades put into the VPN and network tasks of every process of
// the worker that runs tasks (loaded after tasks.vpnjobs and tasks.netjobs).
// Each call is noted in the list "test:netjobs:calls" (database 0) twice,
// as {"op", "at": "start", "pid", "kwargs"} and {"op", "at": "end"}, with
// the seconds kept in "test:netjobs:seconds" between the two. The answer is
// the JSON text kept in "test:netjobs:answer:<op>" (true without one); the
// text "raise" makes the call fail, "step" makes it report a failed step.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "library/database/kvlink.hpp"
#include "tasks/netjobs.hpp"
#include "tasks/taskhub.hpp"
#include "tasks/vpnjobs.hpp"

namespace {

using json = nlohmann::ordered_json;

library::database::kvlink::RedisObject store() {
    return library::database::kvlink::RedisClient("default").connection();
}

json noted(const std::string& op, const json& kwargs) {
    store().execute_command({"RPUSH", "test:netjobs:calls",
                             json{{"op", op}, {"at", "start"}, {"pid", ::getpid()}, {"kwargs", kwargs}}.dump()});
    const json seconds = store().get("test:netjobs:seconds");
    if (seconds.is_string())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(seconds.get<std::string>())));
    store().execute_command({"RPUSH", "test:netjobs:calls", json{{"op", op}, {"at", "end"}}.dump()});
    const json answer = store().get("test:netjobs:answer:" + op);
    if (!answer.is_string()) return true;
    if (answer == "raise") throw std::runtime_error("the " + op + " stand-in failed");
    if (answer == "step") throw module::network::StepFailed("the " + op + " stand-in's step failed");
    return json::parse(answer.get<std::string>());
}

class RecordingVPN : public module::vpn::VPN {
public:
    json sync_client_vpn() override { return noted("vpn.sync_client_vpn", nullptr); }
    json renew_ca(json& kwargs) override { return noted("vpn.renew_ca", kwargs); }
};

class RecordingNetwork : public module::network::Network {
public:
    json upsert_private_network(json& kwargs) override { return noted("network.upsert_private_network", kwargs); }
    json delete_private_network(json& kwargs) override { return noted("network.delete_private_network", kwargs); }
    json rebuild(json& kwargs) override { return noted("network.rebuild", kwargs); }
};

void install() {
    tasks::vpnjobs::vpn_slot() = std::make_unique<RecordingVPN>();
    tasks::netjobs::network_slot() = std::make_unique<RecordingNetwork>();
}

struct Installation {
    Installation() { tasks::taskhub::executer().signals().child_after_fork.push_back(install); }
} installation;

}  // namespace
