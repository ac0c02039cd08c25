// The rebuild by group and the DNS host bindings: stand-in sub-tasks on a
// real task worker, the LAN service steps recorded in place of the network
// module, a real edge object over one edge tunnel row whose hand-offs go to
// a recording transport, and the sandbox's stub of the product command.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/communication.hpp"
#include "library/system/system.hpp"
#include "platform/json_text.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using library::helper::communication::CommunicationHandler;
using library::helper::communication::EdgeTransport;
using library::helper::communication::Task;
using library::helper::communication::TaskStatus;
using library::system::system::json;
using library::system::system::RebuildError;
using library::system::system::System;
using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;
using Steps = std::vector<std::string>;

// Sub-tasks noted by the stand-ins, oldest first.
std::vector<json> subtasks() {
    return vesk::testing::redis_records("test:subtasks");
}
Steps subtask_events() {
    Steps events;
    for (const auto& record : subtasks()) events.push_back(record["event"]);
    return events;
}

// What happened in this process, each entry "<step>@<sub-tasks noted by then>".
class Journal {
public:
    void note(const std::string& step) {
        const std::string entry = step + "@" + std::to_string(subtasks().size());
        std::lock_guard lock(mutex_);
        steps_.push_back(entry);
    }
    Steps steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }

private:
    // Guards steps_ in note(), steps() and clear(). steps() returns a copy, so the caller compares
    // it without holding the lock.
    std::mutex mutex_;
    Steps steps_;
};

// The edge transport: notes each hand-off (receiver and method) in the journal.
class RecordingTransport : public EdgeTransport {
public:
    // Keeps a reference, so the journal has to outlive the transport. The fixture's TearDown
    // withdraws the transport while journal_ still exists.
    explicit RecordingTransport(Journal& journal) : journal_(journal) {}
    // Writes an entry such as "edge 4 system.set_dns_servers@1". The receiver is written as JSON,
    // so an id passed as text would show its quotes and not match edge_step(). True tells the
    // caller that the task was taken over.
    bool hand_over(const Task& task) override {
        const json fields = task.fields();
        journal_.note("edge " + platform::json_text::compact(fields["receiver_id"]) + " " +
                      fields["method"].get<std::string>());
        return true;
    }
    // Leaves the same journal entry as hand_over. What tells the two apart is the fail status,
    // which goes back to the code that waited.
    std::pair<int, std::optional<std::string>> hand_over_and_wait(const Task& task) override {
        hand_over(task);
        return {TaskStatus::fail, "not expected"};
    }

private:
    Journal& journal_;
};

// The order is part of the expectation, since the tests compare whole sequences. reset() also uses
// the list to find the per-task keys it deletes.
const Steps kAntivirus = {"antivirus.request_antivirus_options", "antivirus.save_settings",
                          "clamav.generate_configuration", "clamav.reload"};

// Appends the parts in the order given. In joined({network_steps(1), {edge_step(1)}}) the inner
// braces turn the single text into a list of one, and the result has four entries: three LAN steps
// and the hand-off.
Steps joined(std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The LAN steps and the edge hand-off, all made after `noted` sub-tasks.
Steps network_steps(int noted, bool fetch = false) {
    // One suffix serves the whole run of steps, because no sub-task is queued between them: with
    // noted = 5 each entry ends in "@5".
    const std::string at = "@" + std::to_string(noted);
    Steps steps;
    // The DNS host bindings begin with this step; the rebuild by group goes without it.
    if (fetch) steps.push_back("fetch_dhcp_settings" + at);
    for (const char* step : {"prepare_dhcp_dns_config", "configure_dhcp", "configure_dns"})
        steps.push_back(step + at);
    return steps;
}
// The 4 is the edge_node_id of the tunnel row that SetUp inserts. Changing the row means changing
// this text.
std::string edge_step(int noted) {
    return "edge 4 system.set_dns_servers@" + std::to_string(noted);
}

// Fixture for both tests. It puts a real System over the test servers, swaps its network steps for
// lambdas that write to the journal, and swaps the edge transport for the recording one. The
// result members steer the lambdas, and reset() returns everything to the starting state between
// the cases of one test.
class RebuildTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // The node's own id, 3, differs from the edge node's 4, so a hand-off sent to the wrong
        // one of the two would show in the journal.
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", json{{"node_id", 3}, {"site_id", 2}, {"sdn_id", 1}});
        // Without this row there would be no edge for the rebuild to hand the DNS servers to, and
        // the "edge 4" entries expected below would be absent.
        vesk::testing::mysql(
            "INSERT INTO network_interfaces (name, type, network, edge_node_id, data) VALUES "
            "('wg4', 'tunnel', '10.20.0.0/24', '4', '{\"edge_networks\": [\"192.168.5.0/24\"]}')");
        // The transport is set on the class, not on an object, so it would stay in place after the
        // test if TearDown did not take it back.
        CommunicationHandler::set_edge_transport(std::make_shared<RecordingTransport>(journal_));
        vesk::testing::reset_stubs();
        // The lambdas capture the fixture and read its members when they are called. A case can
        // therefore change a result or ask for an exception without assigning the steps again.
        system_.network = {
            .fetch_dhcp_settings =
                [this] {
                    journal_.note("fetch_dhcp_settings");
                    return json::array();
                },
            .prepare_dhcp_dns_config =
                [this] {
                    // Noted before the throw, so a step that raises still shows up, as the last
                    // entry of the journal.
                    journal_.note("prepare_dhcp_dns_config");
                    if (raise_in_prepare_) throw std::runtime_error("no interface table");
                    // Two different marks, one for each service. The next two lambdas check that
                    // they receive their own half, which would reveal swapped arguments.
                    return std::pair<json, json>{{{"server", "dhcp"}}, {{"conf", "dns"}}};
                },
            .configure_dhcp =
                [this](const json& dhcp) {
                    journal_.note("configure_dhcp");
                    EXPECT_EQ(dhcp, json({{"server", "dhcp"}}));
                    // A service reports failure by returning false, not by throwing; the cases
                    // test the two separately.
                    return dhcp_result_;
                },
            .configure_dns =
                [this](const json& dns) {
                    journal_.note("configure_dns");
                    EXPECT_EQ(dns, json({{"conf", "dns"}}));
                    return dns_result_;
                },
        };
    }
    // The transport refers to journal_, which is destroyed with the fixture, so it must not stay
    // registered beyond this point.
    void TearDown() override { CommunicationHandler::set_edge_transport(nullptr); }

    // Forgets what the stand-ins, the journal and the stubs noted, and every
    // instruction given to them.
    void reset() {
        for (const char* key : {"test:subtasks", "test:stubs_seen", "test:await_stub"}) redis({"DEL", key});
        for (const auto& name : joined({{"system.get_settings", "firewall.rebuild"}, kAntivirus})) {
            redis({"DEL", "test:fail:" + name});
            redis({"DEL", "test:result:" + name});
        }
        journal_.clear();
        vesk::testing::clear_stub_calls();
        // Back to the defaults of the members, so a case sees only the failures it asks for
        // itself.
        dhcp_result_ = dns_result_ = true;
        raise_in_prepare_ = false;
    }

    // The rebuild for a fresh request; its result's JSON text, or its error's
    // text after "raised: ".
    std::string rebuild(const json& group) {
        // The id is copied before the call, so expect_chain() compares with the id the request
        // started with, whatever happens to caller_ afterwards.
        caller_ = event_record("system.reconfigure");
        caller_id_ = caller_["id"];
        try {
            return platform::json_text::compact(system_.rebuild(caller_, group));
        } catch (const RebuildError& error) {
            // Puts the task's name before the colon, as in "raised clamav.reload: ...", while
            // other exceptions give "raised: ...". The expected text thus also fixes which kind of
            // error was thrown. This handler stands first so that the general one cannot take the
            // error and lose the name.
            return std::string("raised ") + error.task() + ": " + error.what();
        } catch (const std::exception& error) {
            return std::string("raised: ") + error.what();
        }
    }

    // The sub-tasks chain from the request: each derives from the one before.
    void expect_chain() const {
        // With request A, refresh B and firewall rebuild C, B must name A as its initiator and C
        // must name B, while both carry A as correlation id. A sub-task derived straight from the
        // request, skipping the one before it, fails here from the second record on.
        std::string before = caller_id_;
        for (const auto& record : subtasks()) {
            EXPECT_EQ(record["initiator_event_id"], before) << record.dump();
            EXPECT_EQ(record["correlation_id"], caller_id_) << record.dump();
            before = record["id"].get<std::string>();
        }
    }

    static Steps vesk_calls() {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The space in "vesk " leaves out programs whose names merely begin with
        // those letters.
        Steps calls;
        for (const auto& line : vesk::testing::stub_calls())
            if (line.rfind("vesk ", 0) == 0) calls.push_back(line);
        return calls;
    }

    Journal journal_;
    System system_;
    json caller_;
    std::string caller_id_;
    bool dhcp_result_ = true;
    bool dns_result_ = true;
    bool raise_in_prepare_ = false;
};

TEST_F(RebuildTest, GroupsByCase) {
    WorkerProcess worker({"--imports", "tests.library.system.rebuild_standins"});
    // An object rather than a plain true, so a result that really comes from the firewall task can
    // be told from a true made by the rebuild itself.
    const std::string firewall_answer = R"({"rebuilt": "firewall"})";
    const Steps log_restart = {"vesk log restart"};
    const Steps everything_queued = joined({{"system.get_settings"}, kAntivirus, {"firewall.rebuild"}});
    // Five tasks are noted by then: the refresh and the four antivirus tasks. The firewall rebuild
    // is the sixth, so "@5" also proves that the network steps come before it.
    const Steps everything_in_process = joined({network_steps(5), {edge_step(5)}});
    // The cases fill the fields by position, so a new field belongs at the end, with a default, as
    // refresh has.
    struct Case {
        const char* what;
        json group;
        std::vector<std::string> failing;  // stand-ins told to fail
        bool dhcp = true;
        bool dns = true;
        bool raise_in_prepare = false;
        std::string result;
        Steps queued;
        Steps in_process;
        Steps vesk;
        const char* refresh = nullptr;  // the refresh's result as JSON text (default: true)
    };
    const std::string reload_failed =
        "raised clamav.reload: clamav.reload failed: runtime_error: clamav.reload failed";
    // What the table fixes: the refresh comes first for every group, even an unknown one, and its
    // failure stops the call. LAN failures turn the result false for "network" alone, and the
    // remaining steps still run. An antivirus failure ends that block, yet the firewall is rebuilt
    // before the error is raised. With a failing save, three tasks are noted before the network
    // steps (refresh, options, the save itself), hence "@3".
    const std::vector<Case> cases = {
        {"no group: everything, in order",
         nullptr,
         {},
         true,
         true,
         false,
         firewall_answer,
         everything_queued,
         everything_in_process,
         log_restart},
        {"empty text counts as no group",
         "",
         {},
         true,
         true,
         false,
         firewall_answer,
         everything_queued,
         everything_in_process,
         log_restart},
        {"false counts as no group",
         false,
         {},
         true,
         true,
         false,
         firewall_answer,
         everything_queued,
         everything_in_process,
         log_restart},
        {"no group: a LAN service reporting failure changes nothing",
         nullptr,
         {},
         false,
         false,
         false,
         firewall_answer,
         everything_queued,
         everything_in_process,
         log_restart},
        {"log", "log", {}, true, true, false, "true", {"system.get_settings"}, {}, log_restart},
        {"objcache",
         "objcache",
         {},
         true,
         true,
         false,
         firewall_answer,
         {"system.get_settings", "firewall.rebuild"},
         {},
         {}},
        {"firewall",
         "firewall",
         {},
         true,
         true,
         false,
         firewall_answer,
         {"system.get_settings", "firewall.rebuild"},
         {},
         {}},
        {"proxy",
         "proxy",
         {},
         true,
         true,
         false,
         firewall_answer,
         {"system.get_settings", "firewall.rebuild"},
         {},
         {}},
        {"antivirus",
         "antivirus",
         {},
         true,
         true,
         false,
         firewall_answer,
         joined({{"system.get_settings"}, kAntivirus, {"firewall.rebuild"}}),
         {},
         {}},
        {"network",
         "network",
         {},
         true,
         true,
         false,
         "true",
         {"system.get_settings"},
         joined({network_steps(1), {edge_step(1)}}),
         {}},
        {"network, DHCP reports failure",
         "network",
         {},
         false,
         true,
         false,
         "false",
         {"system.get_settings"},
         joined({network_steps(1), {edge_step(1)}}),
         {}},
        {"network, DNS reports failure",
         "network",
         {},
         true,
         false,
         false,
         "false",
         {"system.get_settings"},
         joined({network_steps(1), {edge_step(1)}}),
         {}},
        {"network, preparing raises: nothing after it",
         "network",
         {},
         true,
         true,
         true,
         "raised: no interface table",
         {"system.get_settings"},
         {"prepare_dhcp_dns_config@1"},
         {}},
        {"a group differing in case: only the refresh",
         "Firewall",
         {},
         true,
         true,
         false,
         "null",
         {"system.get_settings"},
         {},
         {}},
        {"a service outside the table",
         "dns",
         {},
         true,
         true,
         false,
         "null",
         {"system.get_settings"},
         {},
         {}},
        {"a group that is no text", 7, {}, true, true, false, "null", {"system.get_settings"}, {}, {}},
        {"a failing refresh stops everything",
         nullptr,
         {"system.get_settings"},
         true,
         true,
         false,
         "raised: runtime_error: system.get_settings failed",
         {"system.get_settings"},
         {},
         {}},
        {"a refresh answering false stops everything",
         nullptr,
         {},
         true,
         true,
         false,
         "raised system.get_settings: system.get_settings failed: the site settings could not be retrieved",
         {"system.get_settings"},
         {},
         {},
         "false"},
        {"a refresh answering nothing stops a group",
         "firewall",
         {},
         true,
         true,
         false,
         "raised system.get_settings: system.get_settings failed: the site settings could not be retrieved",
         {"system.get_settings"},
         {},
         {},
         "null"},
        {"a failing refresh stops a group too",
         "network",
         {"system.get_settings"},
         true,
         true,
         false,
         "raised: runtime_error: system.get_settings failed",
         {"system.get_settings"},
         {},
         {}},
        {"a failing reload: the rest still runs, then the call fails naming it",
         nullptr,
         {"clamav.reload"},
         true,
         true,
         false,
         reload_failed,
         everything_queued,
         everything_in_process,
         log_restart},
        {"a failing reload in the antivirus group: the firewall still rebuilt",
         "antivirus",
         {"clamav.reload"},
         true,
         true,
         false,
         reload_failed,
         joined({{"system.get_settings"}, kAntivirus, {"firewall.rebuild"}}),
         {},
         {}},
        {"a failing antivirus save ends its block there",
         nullptr,
         {"antivirus.save_settings"},
         true,
         true,
         false,
         "raised antivirus.save_settings: antivirus.save_settings failed: runtime_error: "
         "antivirus.save_settings "
         "failed",
         {"system.get_settings", "antivirus.request_antivirus_options", "antivirus.save_settings",
          "firewall.rebuild"},
         joined({network_steps(3), {edge_step(3)}}),
         log_restart},
        {"a failing firewall rebuild is the call's error",
         "firewall",
         {"firewall.rebuild"},
         true,
         true,
         false,
         "raised: runtime_error: firewall.rebuild failed",
         {"system.get_settings", "firewall.rebuild"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Has to follow reset(), which deletes this key.
        redis({"SET", "test:result:firewall.rebuild", firewall_answer});
        for (const auto& name : c.failing) redis({"SET", "test:fail:" + name, "1"});
        if (c.refresh) redis({"SET", "test:result:system.get_settings", c.refresh});
        if (!c.vesk.empty()) redis({"SET", "test:await_stub", "vesk log restart"});
        dhcp_result_ = c.dhcp;
        dns_result_ = c.dns;
        raise_in_prepare_ = c.raise_in_prepare;

        EXPECT_EQ(rebuild(c.group), c.result);
        EXPECT_EQ(subtask_events(), c.queued);
        EXPECT_EQ(journal_.steps(), c.in_process);
        // The product command runs in the background: its line may come a
        // moment after the call returned.
        vesk::testing::eventually([&] { return vesk_calls().size() >= c.vesk.size(); },
                                  std::chrono::seconds(5));
        // The wait above ends as soon as enough lines are there, at once when none is expected.
        // This comparison then checks their text and rejects any surplus line recorded by now.
        EXPECT_EQ(vesk_calls(), c.vesk);
        expect_chain();
        // The log restart ran before the firewall rebuild was queued.
        if (!c.vesk.empty() && std::count(c.queued.begin(), c.queued.end(), "firewall.rebuild")) {
            // Looks at the stub record as the firewall task saw it, not as it is now, because only
            // that earlier copy can prove the order. The "log" case is left out, having no
            // firewall task to take the copy.
            EXPECT_NE(redis({"GET", "test:stubs_seen"}).find("vesk log restart"), std::string::npos);
        }
        // Every firewall rebuild asks for the proxy and the device data.
        for (const auto& record : subtasks()) {
            // The firewall's data is compared as text, so the order of its keys counts too. The
            // other sub-tasks must carry no data.
            const json data = record["payload"]["data"];
            if (record["event"] == "firewall.rebuild")
                EXPECT_EQ(platform::json_text::compact(data), R"({"internal": false, "proxy": true})");
            else
                EXPECT_TRUE(data.empty()) << record.dump();
        }
    }
}

// No worker is started, as setting the DNS hosts queues no sub-task; that is why the entries end
// in "@0". There is no edge hand-off either.
TEST_F(RebuildTest, DnsHostBindingsRunEveryStepAndReportBoth) {
    struct Case {
        bool dhcp;
        bool dns;
        bool result;
    };
    for (const Case& c : std::vector<Case>{{true, true, true}, {false, true, false}, {true, false, false}}) {
        // Marks a failure with two digits, DHCP first: "01" is the case where DHCP reports failure
        // and DNS succeeds.
        SCOPED_TRACE(std::to_string(c.dhcp) + std::to_string(c.dns));
        reset();
        dhcp_result_ = c.dhcp;
        dns_result_ = c.dns;
        EXPECT_EQ(system_.set_dns_hosts(), c.result);
        // The same four steps are expected in every case, so a DHCP failure must not keep DNS from
        // being configured, although the result is false.
        EXPECT_EQ(journal_.steps(), network_steps(0, true));
    }

    reset();
    raise_in_prepare_ = true;
    EXPECT_THROW(system_.set_dns_hosts(), std::runtime_error);
    // Both steps before the exception are noted and neither configure step is, so nothing is
    // applied from a half-prepared configuration.
    EXPECT_EQ(journal_.steps(), (Steps{"fetch_dhcp_settings@0", "prepare_dhcp_dns_config@0"}));

    // A failed fetch of the bindings ends it before anything is configured.
    reset();
    // This replacement notes nothing itself, so an empty journal means that not even the preparing
    // step ran. reset() does not restore the original lambda, which is why this check comes last.
    system_.network.fetch_dhcp_settings = []() -> json { throw std::runtime_error("cloud unreachable"); };
    EXPECT_THROW(system_.set_dns_hosts(), std::runtime_error);
    EXPECT_TRUE(journal_.steps().empty());
}

}  // namespace
