// The system tasks reached from the cloud: one request per facade operation
// goes through the receiver, the worker (with recording operations in place
// of the facade) and the transmitter, and each is answered.

#include <set>

#include "tests/service/node_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing;

class SysJobsRoad : public NodeTest {};

TEST_F(SysJobsRoad, EveryFacadeOperationIsAnswered) {
    Program worker("vesk-taskhub", {"worker", "--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles", "-l",
                                    "info", "-c", "2"});
    worker.wait_for_line(" ready.");
    Program transmitter("vesk-transmitter");
    Program receiver("vesk-receiver");

    const std::vector<std::pair<std::string, std::string>> requests = {
        {"system.reconfigure", "reconfigure"},
        {"system.set_dns_servers", "set_dns_servers"},
        {"system.update", "update"},
        {"system.nodes", "nodes"},
        {"system.node_information", "node_information"},
        {"system.shutdown", "shutdown"},
        {"system.restart", "restart"},
        {"system.get_settings", "get_settings"},
        {"system.set_dns_hosts", "set_dns_hosts"},
        {"system.fetch_service_urls", "fetch_service_urls"},
        {"system.fetch_log_settings", "fetch_log_settings"},
    };
    const auto now = std::chrono::system_clock::now();
    for (const auto& [event, operation] : requests)
        send(request("road-" + operation, event, now, R"({"group": "network", "version": "2.4.2-1"})"));

    for (const auto& [event, operation] : requests) {
        SCOPED_TRACE(event);
        const auto answers = responses("road-" + operation, 3);
        ASSERT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed", "completed"}));
        // The message handler's "in progress" answer and the worker's answer
        // come from two processes; both say success.
        for (std::size_t n = 1; n < answers.size(); ++n) EXPECT_EQ(answers[n]["payload"]["success"], true);
    }
    std::set<std::string> called;
    for (const auto& call : redis_records("test:sysjobs:calls")) called.insert(call["operation"]);
    EXPECT_EQ(called.size(), requests.size());

    EXPECT_EQ(receiver.stop(), 0) << receiver.output();
    EXPECT_EQ(transmitter.stop(), 0) << transmitter.output();
    worker.stop();
}

}  // namespace
