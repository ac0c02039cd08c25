// The full firewall rebuild end to end, in the sandbox's network namespace:
// a real task worker runs the firewall, QoS and routing tasks; real ipset,
// iptables-restore, tc and "squid -k parse" judge what it applies; the proxy
// helper data lands in Redis database 11; the real SSL-exemption helper is
// signalled and asked. Then a QoS task that fails puts back only its own
// shaping state, while the address sets, iptables and the proxy
// configuration of that rebuild stay; an address-set recreation sent during
// a rebuild waits for it; and the chain refresh, timed check, rebuild and
// sub-tasks answers success throughout.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/firewall/selection_fixture.hpp"
#include "tests/library/firewall/squid/squid_fixture.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"
// Last: its <linux/if.h> comes after the <net/if.h> of the headers above.
#include "tests/library/firewall/qos_uplink.hpp"

namespace firewall_test {
namespace {

using library::database::kvlink::RedisClient;
using library::helper::settings::Paths;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::eventually;
using vesk::testing::mysql;
using vesk::testing::redis;
using namespace std::chrono_literals;

const char* const kSslHelper = SSL_HELPER_PROGRAM;
const char* const kRuleAcl = RULE_ACL_STANDIN;
constexpr const char* kRuleAclRecord = "/tmp/rebuild-integration-rule-acl";
constexpr const char* kSquidConf = "/etc/squid/squid.conf";
constexpr const char* kSquidBackup = "/etc/vesk/backup/squid.conf.backup";
constexpr const char* kKafka = "/etc/vesk/kafka_settings.json";
constexpr const char* kTables = "/etc/iproute2/rt_tables.d/vesk.conf";
constexpr long long kBridge = 26101;  // interface ids of this test (the sandbox's /etc/vesk is shared)
constexpr long long kSecondBridge = 26102;

const std::vector<std::string> kFiles = {"/etc/vesk/ipset.rules",
                                         "/etc/vesk/ipset.rules.backup",
                                         "/etc/vesk/ipset.rules.loaded",
                                         std::string(Paths::System::iptables),
                                         std::string(Paths::System::iptables_backup),
                                         std::string(Paths::System::qos),
                                         std::string(Paths::System::qos_tc),
                                         std::string(Paths::System::iptables_qos_backup),
                                         std::string(Paths::System::tc_qos_backup),
                                         std::string(Paths::System::qos_json),
                                         std::string(Paths::System::route_json),
                                         "/etc/vesk/routes.rules",
                                         "/etc/vesk/routes.rules.backup",
                                         kSquidConf,
                                         kSquidBackup,
                                         "/tmp/squid.failed",
                                         "/tmp/ipset.fail",
                                         "/tmp/iptables.fail",
                                         "/tmp/qos.fail",
                                         "/tmp/tc_qos.fail",
                                         "/tmp/routes.fail"};

std::string must(const std::string& command) {
    return qos_test::must(command);
}

// The rules in force without comments and counters.
std::string rules_in_force() {
    return must("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'");
}

// `ipset list` with each set's members sorted, and the memory size and the
// hash's random seed left out (a set refilled may keep a larger hash; one
// swapped into place was made anew).
std::string sets_in_force() {
    std::istringstream listing(must("ipset list"));
    std::string out;
    std::vector<std::string> members;
    bool in_members = false;
    const auto flush_members = [&] {
        std::sort(members.begin(), members.end());
        for (const auto& member : members) out += member + "\n";
        members.clear();
    };
    for (std::string line; std::getline(listing, line);) {
        if (line.empty()) continue;
        if (line.rfind("Name: ", 0) == 0) {
            flush_members();
            in_members = false;
        }
        if (in_members) {
            members.push_back(line);
            continue;
        }
        if (line.rfind("Size in memory:", 0) == 0) continue;
        if (line.rfind("Header:", 0) == 0) {
            const auto seed = line.find(" initval ");
            if (seed != std::string::npos) {
                const auto end = line.find(' ', seed + 9);
                line.erase(seed, end == std::string::npos ? std::string::npos : end - seed);
            }
        }
        if (line == "Members:") in_members = true;
        out += line + "\n";
    }
    flush_members();
    return out;
}

std::string members(const std::string& set) {
    return must("ipset list " + set +
                " | sed -n '/^Members:/,$p' | tail -n +2 | LC_ALL=C sort | tr '\\n' ' '");
}

std::vector<std::string> helper_members(const std::string& key) {
    std::vector<std::string> out;
    std::istringstream lines(redis({"SMEMBERS", key}, vesk::testing::kRedisPort, 11));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// The SSL-exemption helper as squid runs it: its name as the first word of
// its command line, requests on standard input, answers on standard output.
class SslHelper {
public:
    SslHelper() {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            ::execl(kSslHelper, kSslHelper, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
    ~SslHelper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(in_);
        ::close(out_);
    }
    SslHelper(const SslHelper&) = delete;
    SslHelper& operator=(const SslHelper&) = delete;

    // The verdict on `address` ("OK": inspected, "ERR": exempt), or what came instead.
    std::string verdict(const std::string& address) {
        const std::string channel = std::to_string(++channel_);
        const std::string request = channel + " " + address + "\n";
        if (::write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return "<not sent>";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line.rfind(channel + " ", 0) == 0 ? line.substr(channel.size() + 1) : "<" + line + ">";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<no answer>";
            pollfd source{out_, POLLIN, 0};
            if (::poll(&source, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return "<ended>";
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int channel_ = 0;
    std::string pending_;
};

// The rule ACL helper's stand-in, noting its signals in kRuleAclRecord.
class RuleAcl {
public:
    RuleAcl() {
        fs::remove(kRuleAclRecord);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kRuleAcl, kRuleAcl, kRuleAclRecord, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        eventually([] { return fs::exists(kRuleAclRecord) && read_file(kRuleAclRecord).find("ready") == 0; });
    }
    ~RuleAcl() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        fs::remove(kRuleAclRecord);
    }
    RuleAcl(const RuleAcl&) = delete;
    RuleAcl& operator=(const RuleAcl&) = delete;
    bool got_usr2() const {
        return read_file(kRuleAclRecord).find("USR2 " + std::to_string(pid_)) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
};

// A task worker with the firewall, QoS and routing tasks and the stand-ins.
// The routing tasks' module sends the worker's own lines to the system log,
// so the worker counts as ready once it has answered a first task.
class RebuildWorker {
public:
    RebuildWorker() {
        log_ = vesk::testing::sandbox_dir() / ("rebuild-worker-" + std::to_string(::getpid()) + ".log");
        const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-taskhub").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(program.c_str(), program.c_str(), "worker", "--imports",
                    "tasks.fwjobs,tasks.qosjobs,tasks.routejobs,tasks.cachejobs,"
                    "tests.library.firewall.rebuild_standins",
                    "-l", "info", "-c", "2", "--max-concurrency", "24", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        json probe = event_record("system.update_connector_tunnel");
        platform::taskq::SendOptions send;
        send.task_id = probe["id"].get<std::string>();
        send.expires_in = 60;
        tasks::taskhub::executer().send_task("system.update_connector_tunnel", probe, send).get(60);
        redis({"DEL", "test:connector_tunnel"});
    }
    ~RebuildWorker() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RebuildWorker(const RebuildWorker&) = delete;
    RebuildWorker& operator=(const RebuildWorker&) = delete;
    std::string log() const { return vesk::testing::read_file(log_); }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// The records the connector-tunnel stand-in ran with.
std::vector<json> connector_updates() {
    return vesk::testing::redis_records("test:connector_tunnel");
}

json qos_rule(long long id, const std::string& destination, long long limit_tx) {
    return {{"id", id},
            {"source_type", nullptr},
            {"destination_type", "ip"},
            {"destination_id", destination},
            {"limit_rx", 100},
            {"limit_tx", limit_tx},
            {"limit_unit", "kbit"}};
}

// What the rollback must bring back, each part apart for a readable failure.
struct InForce {
    std::string rules;
    std::string sets;
    std::string classes;
    std::string proxy;
};

// The shaping classes and download filters on the uplink and its IFB.
std::string classes_in_force() {
    return must("tc class show dev qmv0") + "--\n" + must("tc class show dev ifb105") + "--\n" +
           must("tc filter show dev ifb105 parent 1:");
}

// This process's own copy of /etc/vesk (the workers it starts see it too):
// tests in other network namespaces run meanwhile and write the same
// address-set and iptables files there.
void private_etc_vesk() {
    // Made once; its folder goes when the process ends.
    static const struct Copy {
        Copy()
            : folder(fs::temp_directory_path() / ("rebuild-integration-etc-" + std::to_string(::getpid()))) {
            fs::remove_all(folder);
            fs::copy("/etc/vesk", folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            vesk::testing::bind_privately_over(folder, "/etc/vesk");
        }
        ~Copy() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        fs::path folder;
    } copy;
}

class RebuildIntegration : public SelectionTest {
protected:
    void SetUp() override {
        private_etc_vesk();
        SelectionTest::SetUp();
        clean_kernel();
        for (const auto& file : kFiles) fs::remove(file);
        write_file(kKafka, R"({"consumer": {"config": {"bootstrap.servers": "10.1.2.3:9093"}}})");
        fs::create_directories(fs::path(kTables).parent_path());
        fs::copy_file(vesk::testing::source_dir() / "deploy/iproute2/rt_tables.d/vesk.conf", kTables,
                      fs::copy_options::overwrite_existing);

        // Protection settings: the proxy on, IPS and antivirus off.
        write_file(kFirewall, R"({"mode": "statefull", "ts_enabled": false})");
        write_file(kProxy, R"({"active": true})");
        write_file(kIps, R"({"active": false})");
        write_file(kAntivirus, R"({"active": false})");

        // The proxy's CA, which squid's own check needs.
        fs::create_directories("/etc/squid/ssl_cert");
        fs::create_directories("/var/log/squid");
        write_file(squid_test::kPem, squid_test::make_ca(30));

        // One LAN bridge, and the uplink qmv0 (routing mark 5) the QoS and
        // routing rules use.
        mysql("DELETE FROM network_interfaces");
        mysql("DELETE FROM vpn");
        bridge(kBridge, "br0", "10.60.0", true);
        RedisClient("wan").connection().json_set("1", ".", json{{"name", "qmv0"}, {"mark", 5}});
        uplink_ = std::make_unique<qos_test::Uplink>();

        write_file(kDevices, platform::json_text::compact(devices()));
        rule_file(rules());
        write_file(std::string(Paths::System::qos_json),
                   platform::json_text::compact(json::array({qos_rule(1, "10.7.0.7", 50)})));
        write_file(std::string(Paths::System::route_json),
                   R"([{"id": 4, "parent_id": 0, "source_type": "ip", "source_id": "10.60.0.11", )"
                   R"("interface_type": "cloud", "interface_id": 1}])");
    }
    void TearDown() override {
        worker_.reset();
        helper_.reset();
        shim_.reset();
        vesk::testing::sh(std::string(Paths::Scripts::qos_rules_flush) + "; " +
                          std::string(Paths::Scripts::route_rules_flush));
        uplink_.reset();
        clean_kernel();
        for (const auto& file : kFiles) fs::remove(file);
        fs::remove(kKafka);
        fs::remove(kTables);
        SelectionTest::TearDown();
    }

    static void clean_kernel() {
        vesk::testing::sh(
            "for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done; "
            "iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; ipset destroy");
    }

    void bridge(long long id, const std::string& name, const std::string& prefix, bool inspected) {
        mysql("INSERT INTO network_interfaces (id, name, type, ip, network, edge_network, data) VALUES (" +
              std::to_string(id) + ", '" + name + "', 'bridge', '" + prefix + ".1', '" + prefix +
              ".0/24', NULL, NULL)");
        interface_file(id, {{"data", {{"ssl_inspection", inspected}}}});
    }

    // The devices configuration: three devices, 10.60.0.12 not SSL-inspected.
    static json devices() {
        return json::parse(R"({
            "Devices": {"active": {"aa:bb:cc:00:00:01": "10.60.0.11", "aa:bb:cc:00:00:02": "10.60.0.12",
                                   "aa:bb:cc:00:00:03": "10.60.0.13"},
                        "local": {"aa:bb:cc:00:00:01": "10.60.0.11"}, "guest": {}, "bypass": {},
                        "no_inspection": {"aa:bb:cc:00:00:02": "10.60.0.12"}},
            "Users": {"12": [{"mac": "aa:bb:cc:00:00:01", "ip": "10.60.0.11"}]},
            "Groups": {"4": [{"ip": "10.60.0.13", "user_id": "12"}]},
            "Tags": {"3": ["10.60.0.12"]}})");
    }
    // A user's deny, a device's website rule (the proxy's), a group's port
    // rule and a tag's deny.
    static json rules() {
        return json::array(
            {rule(1, "user", 12, "ip", "198.51.100.9", {{"action", "deny"}}),
             rule(2, "device", "aa:bb:cc:00:00:03", "ip", "8.8.8.8",
                  {{"action", "deny"},
                   {"destination_factor_type", "website"},
                   {"destination_factor_id", "example.com"}}),
             rule(3, "group", 4, "ip", "203.0.113.7",
                  {{"destination_factor_type", "port"}, {"destination_factor_id", "tcp[443]"}}),
             rule(4, "tag", "3", "ip", "192.0.2.44", {{"action", "deny"}})});
    }

    void start_worker() { worker_ = std::make_unique<RebuildWorker>(); }

    // Sends `task` with a fresh record and waits for its answer on the
    // response channel.
    json run(Answers& answers, const std::string& task, const json& data, double wait = 280) {
        json record = event_record(task, data);
        const std::string id = record["id"];
        platform::taskq::SendOptions send;
        send.task_id = id;
        send.expires_in = wait;
        try {
            tasks::taskhub::executer().send_task(task, record, send).get(wait);
        } catch (const std::exception&) {
            // A failed task: its answer says so.
        }
        const auto answer = answers.of(id, 30s);
        if (!answer) {
            ADD_FAILURE() << "no answer of " << task << "\n" << (worker_ ? worker_->log() : "");
            return json::object();
        }
        return (*answer)["kwargs"];
    }

    static InForce in_force() {
        return {rules_in_force(), sets_in_force(), classes_in_force(),
                fs::exists(kSquidConf) ? read_file(kSquidConf) : "<none>"};
    }

    // tc refuses any class batch at 777 kbit: the QoS task fails through
    // its own failure path (and its rollback, without that class, goes
    // through). Before the worker starts, so that its commands meet the shim.
    void refusing_tc() {
        shim_ = std::make_unique<vesk::testing::Shim>();
        shim_->on_path({"tc"});
        shim_->run_instead(
            "tc", "-batch *",
            "if grep -q 'rate 777kbit' \"$2\"; then echo 'refused by the test' >&2; exit 2; fi\n"
            "exec \"$SHIM_REAL\" \"$@\"\n");
    }

    // A rebuild that changes every layer, and whose QoS task fails: a second
    // bridge not inspected, devices that move, a rule that changes, a QoS
    // class that tc refuses.
    void fail_qos_rebuild(Answers& answers) {
        bridge(kSecondBridge, "br1", "10.61.0", false);
        json changed = devices();
        changed["Devices"]["active"]["aa:bb:cc:00:00:03"] = "10.60.0.23";
        changed["Devices"]["no_inspection"] = {{"aa:bb:cc:00:00:03", "10.60.0.23"}};
        changed["Users"]["12"].push_back({{"mac", "aa:bb:cc:00:00:02"}, {"ip", "10.60.0.12"}});
        write_file(kDevices, platform::json_text::compact(changed));
        json changed_rules = rules();
        changed_rules[0]["destination_id"] = "198.51.100.10";
        rule_file(changed_rules);
        write_file(std::string(Paths::System::qos_json),
                   platform::json_text::compact(
                       json::array({qos_rule(1, "10.7.0.7", 50), qos_rule(2, "10.7.0.8", 777)})));

        const json second = run(answers, "firewall.rebuild", {{"internal", true}, {"proxy", true}});
        EXPECT_EQ(second["payload"]["success"], false) << second.dump();
        const std::string text = second["payload"]["message"].value("text", "");
        EXPECT_NE(text.find("not fully applied: qos.recreate_rules: "), std::string::npos) << text;
        EXPECT_NE(text.find("QoS rules were not applied"), std::string::npos) << text;
    }

    std::unique_ptr<qos_test::Uplink> uplink_;
    std::unique_ptr<vesk::testing::Shim> shim_;
    std::unique_ptr<RebuildWorker> worker_;
    std::unique_ptr<SslHelper> helper_;
};

// The answer of `event` whose record names `initiator`, if any.
std::optional<json> answer_of(Answers& answers, const std::string& event, const json& initiator) {
    for (const auto& answer : answers.all()) {
        const json& record = answer["kwargs"];
        if (record.value("event", "") == event && record.value("initiator_event_id", json()) == initiator)
            return record;
    }
    return std::nullopt;
}

TEST_F(RebuildIntegration, ARebuildAppliesEverythingAndAFailedQosTaskUndoesNoFirewallLayer) {
    refusing_tc();
    // The helper needs its set before it starts; nothing is exempt yet.
    must("ipset create noinspection hash:ip family inet");  // as the address-set file makes it
    helper_ = std::make_unique<SslHelper>();
    ASSERT_EQ(helper_->verdict("10.60.0.12"), "OK");
    RuleAcl rule_acl;
    start_worker();
    Answers answers;
    // A deny whose far end is IPv6 and a QoS rule whose network id is a
    // name: each is left out alone, the rest applies.
    json with_bad_values = rules();
    with_bad_values.push_back(rule(9, "user", 12, "ip", "2001:db8::9", {{"action", "deny"}}));
    rule_file(with_bad_values);
    json by_name = qos_rule(3, "10.7.0.9", 60);
    by_name["source_type"] = "network";
    by_name["source_id"] = "lan";
    write_file(std::string(Paths::System::qos_json),
               platform::json_text::compact(json::array({qos_rule(1, "10.7.0.7", 50), by_name})));

    const json first = run(answers, "firewall.rebuild", {{"internal", true}, {"proxy", true}});
    ASSERT_EQ(first["payload"]["success"], true) << first.dump() << "\n" << worker_->log();
    EXPECT_EQ(first["payload"]["data"], (json{{"internal", true}, {"proxy", true}}));
    EXPECT_EQ(rules_in_force().find("2001:db8::9"), std::string::npos);

    // Address sets.
    EXPECT_EQ(members("noinspection"), "10.60.0.12 ");
    EXPECT_EQ(members("u_12"), "10.60.0.11 ");
    EXPECT_EQ(members("g_4"), "10.60.0.13 ");
    EXPECT_EQ(members("t_3"), "10.60.0.12 ");
    EXPECT_EQ(members("local"), "10.60.0.11 ");
    EXPECT_EQ(members("internalnet"), "10.60.0.0/24 ");
    EXPECT_EQ(members("site_7"), "192.168.70.0/24 ");
    // iptables: the static base set with the proxy's redirection and the
    // rule file over it; the proxy's website rule is not there.
    const std::string in_force_rules = rules_in_force();
    for (const char* part : {"--to-ports 3129", "--match-set u_12 src", "198.51.100.9", "--match-set g_4 src",
                             "203.0.113.7", "--dport 443", "--match-set t_3 src", "192.0.2.44",
                             "--match-set cloud_communication_ips dst -m tcp --dport 9093"})
        EXPECT_NE(in_force_rules.find(part), std::string::npos) << part << "\n" << in_force_rules;
    EXPECT_EQ(in_force_rules.find("8.8.8.8"), std::string::npos) << in_force_rules;
    // QoS: the class of the rule on the uplink and its IFB, the mark that
    // classifies uploads; routing: the mark of the policy route.
    const std::string shaping = qos_test::shaping_state();
    EXPECT_NE(shaping.find("-d 10.7.0.7/32 -j CLASSIFY --set-class 0001:0001"), std::string::npos) << shaping;
    EXPECT_NE(must("tc class show dev qmv0").find("class htb 1:1 "), std::string::npos);
    EXPECT_NE(must("tc class show dev ifb105").find("class htb 1:1 "), std::string::npos);
    const std::string routes = must("iptables -t mangle -S VESK_ROUTES");
    EXPECT_NE(routes.find("-s 10.60.0.11/32 -m comment --comment route-4 -j MARK --set-xmark 0x5/0xffffffff"),
              std::string::npos)
        << routes;
    EXPECT_NE(must("iptables -t mangle -S PREROUTING").find("-j VESK_ROUTES"), std::string::npos);
    // The proxy configuration: squid's own check passes, the bridge is its
    // local network and the route's mark reaches its outgoing traffic.
    const std::string proxy = read_file(kSquidConf);
    EXPECT_EQ(vesk::testing::sh(std::string("squid -k parse -f ") + kSquidConf).status, 0);
    EXPECT_NE(proxy.find("acl vesk_localnet src 10.60.0.0/24\n"), std::string::npos);
    EXPECT_NE(proxy.find("tcp_outgoing_mark 0x5 "), std::string::npos);
    // The proxy helper data: the devices logged in, the one the website
    // rule names, with that rule.
    EXPECT_EQ(helper_members("s_logged_in_devices"),
              (std::vector<std::string>{"10.60.0.11", "10.60.0.12", "10.60.0.13"}));
    EXPECT_EQ(helper_members("s_rule_ips"), std::vector<std::string>{"10.60.0.13"});
    const json devices_doc = RedisClient("proxy_helper").connection().json_get("devices");
    ASSERT_TRUE(devices_doc.contains("10.60.0.13")) << devices_doc.dump();
    ASSERT_EQ(devices_doc["10.60.0.13"]["rules"].size(), 1u) << devices_doc.dump();
    EXPECT_EQ(devices_doc["10.60.0.13"]["rules"][0]["rule_id"], 2);
    EXPECT_EQ(devices_doc["10.60.0.13"]["rules"][0]["destination_factor_id"], "example.com");
    // The rule ACL helper was told of its new data.
    EXPECT_TRUE(eventually([&] { return rule_acl.got_usr2(); }));
    // The SSL-exemption helper, told by USR1, answers by the new set.
    EXPECT_TRUE(eventually([&] { return helper_->verdict("10.60.0.12") == "ERR"; }, 10s));
    EXPECT_EQ(helper_->verdict("10.60.0.11"), "OK");
    // Then the connector tunnels are refreshed, as a sub-task of the rebuild.
    ASSERT_TRUE(eventually([] { return connector_updates().size() == 1; }));
    EXPECT_EQ(connector_updates()[0]["event"], "system.update_connector_tunnel");

    // The next rebuild changes every layer, and its QoS task fails.
    const InForce before = in_force();
    fail_qos_rebuild(answers);

    // The shaping classes are the first rebuild's again (the QoS script put
    // them back); the address sets, the rule that changed and the proxy
    // configuration are the second's.
    const InForce after = in_force();
    EXPECT_EQ(after.classes, before.classes);
    EXPECT_NE(after.sets, before.sets);
    EXPECT_EQ(members("u_12"), "10.60.0.11 10.60.0.12 ");
    EXPECT_NE(after.rules.find("198.51.100.10"), std::string::npos) << after.rules;
    EXPECT_EQ(after.rules.find("198.51.100.9"), std::string::npos) << after.rules;
    EXPECT_NE(after.proxy.find("acl vesk_localnet src 10.61.0.0/24\n"), std::string::npos);
    EXPECT_EQ(vesk::testing::sh(std::string("squid -k parse -f ") + kSquidConf).status, 0);
    // The connector tunnels follow the new addresses, as after success.
    EXPECT_TRUE(eventually([] { return connector_updates().size() == 2; }));
    EXPECT_EQ(connector_updates()[1]["event"], "system.update_connector_tunnel");
}

// Tests members that every generation has, over and over, until stopped:
// the first set it ever found without its member.
class SetProber {
public:
    SetProber() {
        thread_ = std::thread([this] {
            const std::vector<std::pair<std::string, std::string>> probes = {{"u_12", "10.60.0.11"},
                                                                             {"local", "10.60.0.11"},
                                                                             {"internalnet", "10.60.0.5"},
                                                                             {"g_4", "10.60.0.13"}};
            while (!stop_) {
                for (const auto& [set, member] : probes) {
                    const auto test =
                        platform::process::run_args({"/usr/sbin/ipset", "-q", "test", set, member}, 10);
                    ++probes_;
                    if (test.status != 0 && missing_.empty()) missing_ = set;
                }
            }
        });
    }
    ~SetProber() { stop(); }
    SetProber(const SetProber&) = delete;
    SetProber& operator=(const SetProber&) = delete;
    // Stops; the set found empty, or "".
    std::string stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return missing_;
    }
    int probes() const { return probes_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> probes_{0};
    std::string missing_;
};

// Two good rebuilds, then one whose proxy step fails (the route rules cannot
// be read): the address sets go back to what the second put in force, and
// iptables and the proxy configuration, which that rebuild never wrote, stay
// the second's. Then a rebuild whose routing step fails after the shaping
// and routing rules were flushed: its iptables rules stay, the shaping step
// still runs, and only the routing marks stay flushed.
// Each "ipset restore" is slowed by a second, and members of the sets in
// force are tested throughout: no set is ever seen empty. A tag's set that
// no rule names any more is destroyed.
TEST_F(RebuildIntegration, AFailedRebuildPutsBackExactlyWhatWasInForceAndNoSetIsEverEmpty) {
    shim_ = std::make_unique<vesk::testing::Shim>();
    shim_->on_path({"ipset"});
    shim_->run_instead("ipset", "restore *", "sleep 1\nexec \"$SHIM_REAL\" \"$@\"\n");
    start_worker();
    Answers answers;
    const json with_proxy = {{"internal", true}, {"proxy", true}};

    const json first = run(answers, "firewall.rebuild", with_proxy);
    ASSERT_EQ(first["payload"]["success"], true) << first.dump() << "\n" << worker_->log();
    EXPECT_EQ(members("t_3"), "10.60.0.12 ");
    const InForce after_first = in_force();
    SetProber prober;

    // The second: a bridge more, a rule that changes, the tag and its rule
    // gone.
    bridge(kSecondBridge, "br1", "10.61.0", false);
    json second_rules = rules();
    second_rules[0]["destination_id"] = "198.51.100.10";
    second_rules.erase(3);
    rule_file(second_rules);
    json second_devices = devices();
    second_devices["Tags"] = json::object();
    write_file(kDevices, platform::json_text::compact(second_devices));
    const json second = run(answers, "firewall.rebuild", with_proxy);
    ASSERT_EQ(second["payload"]["success"], true) << second.dump() << "\n" << worker_->log();
    const InForce after_second = in_force();
    ASSERT_NE(after_second.rules, after_first.rules);
    ASSERT_NE(after_second.sets, after_first.sets);
    ASSERT_NE(after_second.proxy, after_first.proxy);
    EXPECT_EQ(must("ipset list -n | grep -c '^t_3$' || true"), "0\n");
    EXPECT_NE(after_second.rules.find("route-4"), std::string::npos) << after_second.rules;
    EXPECT_NE(after_second.rules.find("CLASSIFY"), std::string::npos) << after_second.rules;

    // The third: devices move, a rule changes, and the route rules the proxy
    // step asks for cannot be read.
    json third_devices = second_devices;
    third_devices["Devices"]["active"]["aa:bb:cc:00:00:03"] = "10.60.0.23";
    write_file(kDevices, platform::json_text::compact(third_devices));
    json third_rules = second_rules;
    third_rules[0]["destination_id"] = "198.51.100.11";
    rule_file(third_rules);
    write_file(std::string(Paths::System::route_json), "[{");
    const json third = run(answers, "firewall.rebuild", with_proxy);
    EXPECT_EQ(third["payload"]["success"], false) << third.dump();
    const InForce after_third = in_force();
    EXPECT_EQ(after_third.rules, after_second.rules);
    EXPECT_EQ(after_third.sets, after_second.sets);
    EXPECT_EQ(after_third.proxy, after_second.proxy);

    // The fourth, without the proxy step: the shaping and routing rules are
    // flushed, then the route rebuild fails. Its rule file stays in force,
    // the shaping rules come back, the routing marks stay flushed.
    const json fourth = run(answers, "firewall.rebuild", {{"internal", true}, {"proxy", false}});
    EXPECT_EQ(fourth["payload"]["success"], false) << fourth.dump();
    const std::string failure = fourth["payload"]["message"].value("text", "");
    EXPECT_NE(failure.find("not fully applied: route.recreate_rules: "), std::string::npos) << failure;
    const std::string rules_after = rules_in_force();
    EXPECT_NE(rules_after.find("198.51.100.11"), std::string::npos) << rules_after;
    EXPECT_EQ(rules_after.find("198.51.100.10"), std::string::npos) << rules_after;
    EXPECT_EQ(rules_after.find("route-4"), std::string::npos) << rules_after;
    EXPECT_NE(rules_after.find("CLASSIFY"), std::string::npos) << rules_after;

    EXPECT_EQ(prober.stop(), "") << "a set was seen empty";
    EXPECT_GT(prober.probes(), 50);
    EXPECT_EQ(must("ipset list -n | grep -c vesk-new- || true"), "0\n");
}

// While the proxy is on, iptables sends the LAN's web traffic to squid: a
// squid that neither runs nor starts fails the rebuild, which puts the
// address sets it had loaded back, and leaves iptables and the proxy file as
// they were.
TEST_F(RebuildIntegration, AProxyThatDoesNotStartFailsTheRebuildAndPutsTheSetsBack) {
    start_worker();
    Answers answers;
    const json with_proxy = {{"internal", true}, {"proxy", true}};
    const json first = run(answers, "firewall.rebuild", with_proxy);
    ASSERT_EQ(first["payload"]["success"], true) << first.dump() << "\n" << worker_->log();
    const InForce before = in_force();

    json moved = devices();
    moved["Devices"]["active"]["aa:bb:cc:00:00:03"] = "10.60.0.23";
    moved["Users"]["12"].push_back({{"mac", "aa:bb:cc:00:00:02"}, {"ip", "10.60.0.12"}});
    write_file(kDevices, platform::json_text::compact(moved));
    vesk::testing::script_stub_call("systemctl", "is-active --quiet squid", {3});
    vesk::testing::script_stub_call("service", "squid start", {1, "", "squid did not start"});
    const json second = run(answers, "firewall.rebuild", with_proxy);
    vesk::testing::reset_stubs();
    EXPECT_EQ(second["payload"]["success"], false) << second.dump();
    const std::string text = second["payload"]["message"].value("text", "");
    EXPECT_NE(text.find("SQUID START FAILED"), std::string::npos) << text;
    const InForce after = in_force();
    EXPECT_EQ(after.sets, before.sets);
    EXPECT_EQ(members("u_12"), "10.60.0.11 ");
    EXPECT_EQ(after.rules, before.rules);
    EXPECT_EQ(after.proxy, before.proxy);
}

// A web-cache setter answers once its value is in force: squid.conf, which
// carries the cache's settings, is rendered with it, passes squid's own
// check, and squid is made to read it (here, with no squid running, by the
// restart the reload falls back to).
TEST_F(RebuildIntegration, AWebCacheSetterPutsItsValueInTheProxyInForce) {
    start_worker();
    Answers answers;
    const json first = run(answers, "firewall.rebuild", {{"internal", true}, {"proxy", true}});
    ASSERT_EQ(first["payload"]["success"], true) << first.dump() << "\n" << worker_->log();
    ASSERT_NE(read_file(kSquidConf).find("\ncache_mem 256 MB\n"), std::string::npos);
    fs::remove(std::string(Paths::Configurations::objcache));
    struct Setter {
        const char* task;
        json data;
        const char* line;
    };
    for (const Setter& s :
         {Setter{"objcache.set_cache_memory", {{"cache_memory", 64}}, "\ncache_mem 64 MB\n"},
          Setter{"objcache.set_max_object_size", {{"size", 1000}}, "\nmaximum_object_size 1000 KB\n"},
          Setter{"objcache.set_max_object_size_in_memory",
                 {{"size", 128}},
                 "\nmaximum_object_size_in_memory 128 KB\n"},
          Setter{"objcache.upsert_settings",
                 {{"min_object_size", 2}, {"memory_replacement", "heap GDSF"}},
                 "\nmemory_replacement_policy heap GDSF\n"}}) {
        SCOPED_TRACE(s.task);
        vesk::testing::clear_stub_calls();
        const json answer = run(answers, s.task, s.data);
        ASSERT_EQ(answer["payload"]["success"], true) << answer.dump() << "\n" << worker_->log();
        const std::string proxy = read_file(kSquidConf);
        EXPECT_NE(proxy.find(s.line), std::string::npos) << proxy;
        EXPECT_EQ(vesk::testing::sh(std::string("squid -k parse -f ") + kSquidConf).status, 0);
        const auto calls = vesk::testing::stub_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "service squid restart"), calls.end());
    }
    // Every value set is in the one file in force.
    const std::string proxy = read_file(kSquidConf);
    for (const char* line : {"\ncache_mem 64 MB\n", "\nmaximum_object_size 1000 KB\n",
                             "\nmaximum_object_size_in_memory 128 KB\n", "\nminimum_object_size 2 KB\n"})
        EXPECT_NE(proxy.find(line), std::string::npos) << line << proxy;
}

TEST_F(RebuildIntegration, AnAddressSetRecreationSentDuringARebuildEndsAfterIt) {
    // Every class batch takes 3 s: the rebuild is in its QoS step, long
    // after its address sets were loaded, while the recreation is sent.
    shim_ = std::make_unique<vesk::testing::Shim>();
    shim_->on_path({"tc"});
    shim_->run_instead("tc", "-batch *", "sleep 3\nexec \"$SHIM_REAL\" \"$@\"\n");
    start_worker();
    Answers answers;

    json rebuild = event_record("firewall.rebuild", {{"internal", true}, {"proxy", false}});
    platform::taskq::SendOptions send;
    send.task_id = rebuild["id"].get<std::string>();
    send.expires_in = 280;
    auto rebuilding = tasks::taskhub::executer().send_task("firewall.rebuild", rebuild, send);
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : shim_->lines("tc"))
                if (line.rfind("tc -batch ", 0) == 0) return true;
            return false;
        },
        120s))
        << worker_->log();
    // The rebuild's address sets are in force and its Ipset still holds them.
    EXPECT_EQ(members("u_12"), "10.60.0.11 ");

    json recreate = event_record("firewall.recreate_ipset", {{"ignored", true}});
    send.task_id = recreate["id"].get<std::string>();
    auto recreating = tasks::taskhub::executer().send_task("firewall.recreate_ipset", recreate, send);
    EXPECT_EQ(rebuilding.get(280), true);
    recreating.get(280);

    std::vector<std::string> order;
    ASSERT_TRUE(eventually(
        [&] {
            order.clear();
            for (const auto& answer : answers.all()) {
                const std::string id = answer["kwargs"].value("id", "");
                if (id == rebuild["id"] || id == recreate["id"]) {
                    order.push_back(answer["kwargs"]["event"]);
                    EXPECT_EQ(answer["kwargs"]["payload"]["success"], true) << answer.dump();
                }
            }
            return order.size() == 2;
        },
        30s));
    EXPECT_EQ(order, (std::vector<std::string>{"firewall.rebuild", "firewall.recreate_ipset"}));
    EXPECT_EQ(members("u_12"), "10.60.0.11 ");
    EXPECT_EQ(members("internalnet"), "10.60.0.0/24 ");
}

TEST_F(RebuildIntegration, RefreshTimedCheckRebuildAndItsSubTasksAllAnswerSuccess) {
    // A rule scheduled for every day: the timed check finds it in its window.
    json scheduled = rules();
    scheduled.push_back(rule(5, "user", 12, "ip", "192.0.2.50", {{"module", {{"time", "X"}}}}));
    rule_file(scheduled);
    start_worker();
    Answers answers;

    const json refresh = run(answers, "firewall.refresh", {{"check", true}});
    EXPECT_EQ(refresh["payload"]["success"], true) << refresh.dump() << "\n" << worker_->log();

    std::vector<std::string> chain;
    const auto follow = [&] {
        chain.clear();
        json previous = refresh["id"];
        for (const char* event :
             {"firewall.timed_check", "firewall.rebuild", "qos.flush_current_ruleset",
              "route.flush_current_ruleset", "route.recreate_rules", "qos.recreate_rules"}) {
            const auto record = answer_of(answers, event, previous);
            if (!record) return false;
            EXPECT_EQ((*record)["payload"]["success"], true) << record->dump();
            if (std::string(event) == "firewall.rebuild") {
                EXPECT_EQ((*record)["payload"]["data"], (json{{"internal", true}, {"proxy", false}}));
            }
            chain.push_back(event);
            previous = (*record)["id"];
        }
        return true;
    };
    EXPECT_TRUE(eventually(follow, 30s)) << ::testing::PrintToString(chain);
    for (const auto& answer : answers.all())
        EXPECT_EQ(answer["kwargs"]["payload"]["success"], true) << answer.dump();
    // The rebuild the check asked for is in force, the scheduled rule with it.
    EXPECT_NE(rules_in_force().find("192.0.2.50"), std::string::npos);
    EXPECT_NE(qos_test::shaping_state().find("-d 10.7.0.7/32 -j CLASSIFY"), std::string::npos);
    EXPECT_TRUE(eventually([] { return connector_updates().size() == 1; }));
}

}  // namespace
}  // namespace firewall_test
