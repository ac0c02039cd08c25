// The full firewall rebuild of a large node, in the sandbox's network
// namespace beside the test servers: 1,000 rules (every kind of source, one
// in twenty a website rule for the proxy) against 5,000 active devices,
// 1,000 users, 100 groups and 100 tags, 20 QoS rules and 10 policy routes on
// one uplink, with a real task worker running the QoS and routing tasks.
//
// The rebuild runs in this process with timing doubles around the real
// address sets, iptables and proxy objects (the rebuild's program seam), and
// prints, as medians of the measured runs, the wall time of each phase:
//   selection      settings, devices, rule selection and network inventory
//   address sets   generation and load of the ipset file
//   proxy          start, helper data, signals, route.get_active_rules,
//                  rendering, and later the check and reload of the file
//   iptables       rule file, static base set, load
//   QoS and routes the four QoS and routing tasks on the worker
// and the CPU time of the agent itself (this process and the worker's pool
// processes) beside that of the host programs they ran (their children:
// shells, ipset, iptables-restore, squid, tc, ip ...). A last run with a
// timing shim on PATH splits the host programs' wall time by program.
// Targets: the whole rebuild under 5 s; the agent's own CPU time below the
// host programs'.
//
//   rebuild_bench [rules (1000)] [devices (5000)] [measured runs (5)]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
// Last: its <linux/if.h> comes after any <net/if.h> of the headers above.
#include "tests/library/firewall/qos_uplink.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::firewall::firewall::IpsetProgram;
using library::firewall::firewall::IptablesProgram;
using library::firewall::firewall::RebuildPrograms;
using library::firewall::firewall::SquidProgram;
using library::helper::settings::Paths;
using vesk::testing::write_file;

// --- the phases of one rebuild, stamped by the doubles
struct Stamps {
    // In the order in which rebuild_once subtracts them. A stamp that no double sets keeps the
    // clock's epoch, so a difference taken from it would be meaningless.
    Clock::time_point start, ipset_begin, ipset_end, iptables_begin, iptables_end, squid_apply_begin,
        squid_apply_end, end;
    // Tells whether the two squid_apply stamps hold times of this run; rebuild_once needs it to
    // choose the point where the QoS and routing phase starts.
    bool squid_applied = false;
};
// Shared by the three doubles, which write it, and rebuild_once, which clears it before a rebuild
// and reads it afterwards. It has no lock, so one rebuild at a time may be measured.
Stamps stamps;

// Runs the call and stamps its two ends. Either pointer may be null, which lets a phase begin in
// one method and end in another, as the address set and iptables doubles do.
template <typename Call>
auto timed(Clock::time_point* begin, Clock::time_point* end, Call call) {
    if (begin) *begin = Clock::now();
    // The destructor takes the end stamp after the call's result has been produced. This works for
    // calls returning void or bool alike, and the stamp is also taken when the call throws.
    struct After {
        Clock::time_point* end;
        ~After() {
            if (end) *end = Clock::now();
        }
    } after{end};
    return call();
}

// `value` moved into `slot` for the length of one call, and back after it,
// so the doubles add no copy of the large attributes.
template <typename T>
class Lent {
public:
    // What the slot held before is overwritten. Until the destructor runs, the value itself is in
    // a moved-from state, so nothing should read the double's attribute while the call is under
    // way.
    Lent(T& value, T& slot) : value_(value), slot_(slot) { slot_ = std::move(value_); }
    // Whatever the wrapped object changed in the attribute travels back with it, so the rebuild
    // sees the same result as it would without the double.
    ~Lent() { value_ = std::move(slot_); }
    // A copy would move the slot back a second time, overwriting the returned value with a
    // moved-from one.
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    T& value_;
    T& slot_;
};

// The rebuild sets attributes on this object, while the work is done by the wrapped one, which has
// attributes of its own; each method therefore lends the configuration across first. The address
// set phase runs from the start of generate_configuration to the end of apply_config and includes
// whatever the rebuild does between the two.
class TimedIpset : public IpsetProgram {
public:
    explicit TimedIpset(std::unique_ptr<IpsetProgram> real) : real_(std::move(real)) {}
    void generate_configuration() override {
        Lent lent(configuration, real_->configuration);
        timed(&stamps.ipset_begin, nullptr, [&] { real_->generate_configuration(); });
    }
    bool apply_config() override {
        Lent lent(configuration, real_->configuration);
        // Only the end is stamped here, because the phase was opened by generate_configuration. If
        // the rebuild loaded the sets more than once, the last load would decide the end.
        return timed(nullptr, &stamps.ipset_end, [&] { return real_->apply_config(); });
    }
    bool restore() override {
        Lent lent(configuration, real_->configuration);
        // Forwarded without a stamp, so a restore leaves the limits of the phase as they are.
        return real_->restore();
    }

private:
    std::unique_ptr<IpsetProgram> real_;
};

// Opens its phase in generate_configuration and closes it in apply_config. set_static_ruleset has
// no stamp of its own; its time counts towards the phase when it is called between those two.
class TimedIptables : public IptablesProgram {
public:
    explicit TimedIptables(std::unique_ptr<IptablesProgram> real) : real_(std::move(real)) {}
    void generate_configuration() override {
        // Lives until the method returns, so the attributes come back only after the wrapped call
        // and its end stamp.
        Pass pass(*this);
        timed(&stamps.iptables_begin, nullptr, [&] { real_->generate_configuration(); });
    }
    bool set_static_ruleset() override {
        Pass pass(*this);
        return real_->set_static_ruleset();
    }
    bool apply_config() override {
        Pass pass(*this);
        return timed(nullptr, &stamps.iptables_end, [&] { return real_->apply_config(); });
    }
    bool restore() override {
        Pass pass(*this);
        return real_->restore();
    }

private:
    // Hands over all the attributes for one call. The two large ones are lent and come back with
    // their changes; the flags are plain copies in one direction, so a flag changed by the wrapped
    // object would not reach the rebuild. An attribute added to the program's interface and used
    // by the wrapped object has to be added here too.
    struct Pass {
        explicit Pass(TimedIptables& self)
            : configuration(self.configuration, self.real_->configuration),
              rules(self.rules, self.real_->rules) {
            self.real_->ips_active = self.ips_active;
            self.real_->proxy_active = self.proxy_active;
            self.real_->mode = self.mode;
            self.real_->ts_enabled = self.ts_enabled;
        }
        Lent<json> configuration;
        Lent<std::vector<library::firewall::firewall::RuleRecord>> rules;
    };
    std::unique_ptr<IptablesProgram> real_;
};

// Only apply_config is stamped. Starting the proxy, filling the helper data and rendering the file
// are forwarded as they are, and rebuild_once derives their time from the gap between the address
// sets and iptables.
class TimedSquid : public SquidProgram {
public:
    explicit TimedSquid(std::unique_ptr<SquidProgram> real) : real_(std::move(real)) {}
    bool start() override {
        Pass pass(*this);
        return real_->start();
    }
    bool stop() override {
        Pass pass(*this);
        return real_->stop();
    }
    bool configure_proxy_helper_db() override {
        Pass pass(*this);
        return real_->configure_proxy_helper_db();
    }
    void generate_configuration(const json& network_information) override {
        Pass pass(*this);
        real_->generate_configuration(network_information);
    }
    bool apply_config() override {
        Pass pass(*this);
        // Set before the call, so an attempt that fails or throws still counts as applied,
        // matching the end stamp that is taken in those cases as well.
        stamps.squid_applied = true;
        return timed(&stamps.squid_apply_begin, &stamps.squid_apply_end,
                     [&] { return real_->apply_config(); });
    }
    bool restore() override {
        Pass pass(*this);
        return real_->restore();
    }
    bool reload() override {
        Pass pass(*this);
        return real_->reload();
    }

private:
    // The attributes as the rebuild has set them by now.
    struct Pass {
        // Made anew for every call, because the rebuild may change the states or lists between two
        // calls. The states are copied one way, while the three lent attributes return to the
        // double.
        explicit Pass(TimedSquid& self)
            : configuration(self.configuration, self.real_->configuration),
              rules(self.rules, self.real_->rules),
              routes(self.active_route_rules, self.real_->active_route_rules) {
            self.real_->state = self.state;
            self.real_->antivirus_state = self.antivirus_state;
        }
        Lent<json> configuration;
        Lent<std::vector<library::firewall::helpers::rules::FirewallRule>> rules;
        Lent<json> routes;
    };
    std::unique_ptr<SquidProgram> real_;
};

// Keeps the factories of the real programs and wraps what they produce. The lambdas capture them
// by value, since they are called long after this function has returned. The order of the three
// entries has to follow the fields of RebuildPrograms.
RebuildPrograms timed_programs() {
    RebuildPrograms real = library::firewall::firewall::real_programs();
    return {[real] { return std::unique_ptr<IpsetProgram>(new TimedIpset(real.ipset())); },
            [real] { return std::unique_ptr<IptablesProgram>(new TimedIptables(real.iptables())); },
            [real] { return std::unique_ptr<SquidProgram>(new TimedSquid(real.squid())); }};
}

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// --- CPU time
double seconds(const timeval& value) {
    return value.tv_sec + value.tv_usec / 1e6;
}

// Running totals in seconds, not the cost of a rebuild: only the difference between two readings
// means anything.
struct Cpu {
    double agent = 0;   // this process's own user + system time
    double worker = 0;  // that of the worker and its pool processes
    double host = 0;    // that of the programs both started and waited for
};

// Clock ticks of /proc/<pid>/stat: utime, stime, cutime, cstime; ppid.
bool proc_times(pid_t pid, long long& parent, double& own, double& children) {
    // A process may end between the listing of /proc and this read. The text is then empty, the
    // search below finds no parenthesis and the caller skips the process.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Skipping the parenthesis and the space makes f[0] the state, the third field of the line. An
    // index is thus the field number minus 3: the parent is field 4 and f[1], the user time field
    // 14 and f[11].
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() < 15) return false;
    // The kernel reports these times in clock ticks; at 100 ticks a second, 250 ticks are 2.5
    // seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    parent = std::stoll(f[1]);
    own = (std::stod(f[11]) + std::stod(f[12])) / tick;
    // Covers only children that the process has already waited for; a program still running adds
    // nothing yet.
    children = (std::stod(f[13]) + std::stod(f[14])) / tick;
    return true;
}

// This process and the worker with its pool processes.
Cpu cpu_now(pid_t worker) {
    Cpu cpu;
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    cpu.agent = seconds(self.ru_utime) + seconds(self.ru_stime);
    // The worker is a child of this process too, but it is waited for only after it has been
    // killed, between two rebuilds. Its time enters this total there and cancels out in the
    // difference that rebuild_once takes.
    cpu.host = seconds(children.ru_utime) + seconds(children.ru_stime);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc with a purely numeric name are processes; the others would make stoi
        // throw or be taken for a process id.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        long long parent = 0;
        double own = 0, waited = 0;
        if (!proc_times(pid, parent, own, waited)) continue;
        // Looks one level deep: the worker and its direct children. Programs started by a pool
        // process are reached through that process's waited-for time instead.
        if (pid != worker && parent != worker) continue;
        cpu.worker += own;
        // The worker's own children are its pool processes: agent time.
        if (pid != worker) cpu.host += waited;
    }
    return cpu;
}

// --- the node
std::string mac(int n) {
    // Seventeen characters and the terminating null fill the buffer exactly; the masks keep each
    // group at two digits. Device 5000 is 0x1388 and ends in 00:13:88.
    char text[18];
    std::snprintf(text, sizeof text, "aa:bb:cc:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}
std::string address(int n) {
    // The last octet stays between 1 and 250, so no network or broadcast address of a /24 comes
    // up. Device 249 gets the octets 0 and 250, device 250 gets 1 and 1, device 5000 gets 20 and
    // 1. Counting devices from 1 keeps them clear of the bridge's own address, which n = 0 would
    // give. The third octet limits n to 63999.
    return "10.60." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Builds the device file from the same mac and address functions that the rules and routes use, so
// their sources refer to devices listed here. The lists overlap: device 10 is active and not
// inspected, device 11 is active and local.
json devices(int count) {
    json active = json::object(), local = json::object(), no_inspection = json::object();
    json users = json::object(), groups = json::object(), tags = json::object();
    for (int n = 1; n <= count; ++n) {
        active[mac(n)] = address(n);
        if (n % 2) local[mac(n)] = address(n);
        if (n % 10 == 0) no_inspection[mac(n)] = address(n);
        // Indexing a missing key creates a null, which push_back turns into an array. With 5,000
        // devices each of the 1,000 users gets five: user 1 has devices 1000, 2000 and so on up to
        // 5000.
        users[std::to_string(n % 1000 + 1)].push_back({{"mac", mac(n)}, {"ip", address(n)}});
        if (n % 5 == 0) groups[std::to_string(n % 100 + 1)].push_back({{"ip", address(n)}, {"user_id", "1"}});
        if (n % 10 == 0) tags[std::to_string(n % 100 + 1)].push_back(address(n));
    }
    // The two empty lists are written out so that their keys exist. Note the three shapes of
    // entry: users hold a MAC and an IP, groups an IP and a user id, tags a bare IP.
    return {{"Devices",
             {{"active", active},
              {"local", local},
              {"guest", json::object()},
              {"bypass", json::object()},
              {"no_inspection", no_inspection}}},
            {"Users", users},
            {"Groups", groups},
            {"Tags", tags}};
}

// The device count must be at least 1, as it is used as a divisor, and should be the count given
// to devices(), so that a device rule names a MAC that is active.
json rules(int count, int device_count) {
    static const char* const kinds[] = {"user", "group", "device", "tag", "ip"};
    json list = json::array();
    for (int id = 1; id <= count; ++id) {
        const std::string kind = kinds[id % 5];
        // The type of source_id changes with the kind: text for a device's MAC or a network, a
        // number for users, groups and tags.
        const json source = kind == "device" ? json(mac(id % device_count + 1))
                            : kind == "ip"   ? json("10.60." + std::to_string(id % 20) + ".0/24")
                            : kind == "user" ? json(id % 1000 + 1)
                                             : json(id % 100 + 1);
        // Every third rule denies. The destinations differ from rule to rule: rule 249 ends in
        // 0.250, rule 250 in 1.1 and rule 1000 in 4.1.
        json rule = {
            {"id", id},
            {"source_type", kind},
            {"source_id", source},
            {"destination_type", "ip"},
            {"destination_id", "198.51." + std::to_string(id / 250) + "." + std::to_string(id % 250 + 1)},
            {"action", id % 3 ? "allow" : "deny"},
            {"destination_factor_type", ""},
            {"destination_factor_id", ""},
            {"module", nullptr},
            {"status", true}};
        // Has to come before the test for 4, since every multiple of 20 is also one of 4. Of 1,000
        // rules 50 become website rules and 200 port rules. A multiple of 20 is a multiple of 5 as
        // well, so the website rules all have a user as their source.
        if (id % 20 == 0) {
            rule["destination_factor_type"] = "website";
            rule["destination_factor_id"] = "site" + std::to_string(id) + ".example.com";
        } else if (id % 4 == 0) {
            rule["destination_factor_type"] = "port";
            rule["destination_factor_id"] = "tcp[443]";
        }
        list.push_back(rule);
    }
    return list;
}

void set_up_node(vesk::testing::FakeCloud& cloud, int rule_count, int device_count) {
    write_file("/etc/vesk/cloud_registration.json", R"({"client_id": "bench", "client_secret": "s"})");
    write_file("/opt/control.setvesk/version", "1.0\n");
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    // Points the service URL at the test cloud, which is why the cloud has to be up before the
    // node is set up.
    write_file("/etc/vesk/service_urls.json", platform::json_text::compact({{"config", cloud.url() + "/"}}));
    auto config = library::database::kvlink::RedisClient("config").connection();
    config.json_set("Cloud", ".", {{"token", "t"}});
    config.json_set("credential", ".", {{"site_id", 7}, {"node_id", 1}, {"sdn_id", 1}});
    write_file("/etc/vesk/kafka_settings.json",
               R"({"consumer": {"config": {"bootstrap.servers": "10.1.2.3:9093"}}})");
    write_file("/etc/vesk/firewall_settings", R"({"mode": "statefull", "ts_enabled": false})");
    write_file("/etc/vesk/proxy_settings", R"({"active": true})");
    write_file("/etc/vesk/ips_settings", R"({"active": false})");
    fs::create_directories(std::string(Paths::Configurations::vesk_configs));
    write_file("/tmp/VESK_CONFIG/antivirus_settings", R"({"active": false})");
    const std::string site_script(Paths::Scripts::apply_all_site_ipset);
    // A script that is already installed is left alone. The one written here uses -exist, so
    // creating the set again in the next rebuild is no error.
    if (!fs::exists(site_script)) {
        fs::create_directories(fs::path(site_script).parent_path());
        write_file(site_script, "#!/bin/sh\nipset create -exist site_7 hash:net\n");
        ::chmod(site_script.c_str(), 0755);
    }
    fs::create_directories("/etc/iproute2/rt_tables.d");
    // Overwriting lets the bench run again in the same sandbox, where the copy is already present.
    fs::copy_file(vesk::testing::source_dir() / "deploy/iproute2/rt_tables.d/vesk.conf",
                  "/etc/iproute2/rt_tables.d/vesk.conf", fs::copy_options::overwrite_existing);

    // The proxy's CA, for squid's own check.
    fs::create_directories("/etc/squid/ssl_cert");
    fs::create_directories("/var/log/squid");
    // Squid gets one PEM file with the certificate followed by its key. -nodes leaves the key
    // without a passphrase, so no prompt can hold up the check. The commands are chained with &&,
    // so the file is not put together after a failed openssl.
    qos_test::must(
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench-ca -days 30 -keyout /tmp/bench-ca.key "
        "-out /tmp/bench-ca.pem 2>/dev/null && cat /tmp/bench-ca.pem /tmp/bench-ca.key > "
        "/etc/squid/ssl_cert/vesk_proxy_ca.pem");

    // Leaves the bridge as the one interface row. Its /16 contains the generated device addresses,
    // and the configuration file below carries the same id, 26201.
    vesk::testing::mysql("DELETE FROM network_interfaces");
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network, edge_network, data) VALUES "
        "(26201, 'br0', 'bridge', '10.60.0.1', '10.60.0.0/16', NULL, NULL)");
    write_file("/etc/vesk/26201.config", R"({"data": {"ssl_inspection": true}})");
    // Stored under key 1, the interface_id that the ten policy routes below carry.
    library::database::kvlink::RedisClient("wan").connection().json_set("1", ".",
                                                                        {{"name", "qmv0"}, {"mark", 5}});

    write_file(std::string(Paths::Configurations::firewall_config),
               platform::json_text::compact(rules(rule_count, device_count)));
    write_file("/tmp/VESK_CONFIG/devices", platform::json_text::compact(devices(device_count)));
    json qos = json::array(), routes = json::array();
    // The limits grow with the rule, from 100 and 50 kbit to 2000 and 1000, so no two rules ask
    // for the same rates.
    for (int n = 1; n <= 20; ++n)
        qos.push_back({{"id", n},
                       {"source_type", nullptr},
                       {"destination_type", "ip"},
                       {"destination_id", "10.7.0." + std::to_string(n)},
                       {"limit_rx", 100 * n},
                       {"limit_tx", 50 * n},
                       {"limit_unit", "kbit"}});
    // The sources are the addresses of devices 1 to 10, so the routes concern hosts that the
    // device file lists as active.
    for (int n = 1; n <= 10; ++n)
        routes.push_back({{"id", n},
                          {"parent_id", 0},
                          {"source_type", "ip"},
                          {"source_id", address(n)},
                          {"interface_type", "cloud"},
                          {"interface_id", 1}});
    write_file(std::string(Paths::System::qos_json), platform::json_text::compact(qos));
    write_file(std::string(Paths::System::route_json), platform::json_text::compact(routes));
}

// A task worker with the QoS and routing tasks; ready once it answered.
pid_t start_worker(const std::string& path = "") {
    // Forks and replaces the child with the worker program. The caller owns the returned process
    // and has to kill it and wait for it.
    const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-taskhub").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open("/tmp/rebuild-bench-worker.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Changed in the child alone, so the search path of the bench itself stays as it was.
        if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "worker", "--imports",
                "tasks.qosjobs,tasks.routejobs,tests.library.firewall.rebuild_standins", "-l", "warning",
                "-c", "4", "--max-concurrency", "16", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _Exit leaves without running the exit
        // handlers that the child inherited from the bench.
        std::_Exit(127);
    }
    tasks::taskevents::EventOptions options;
    options.event = "route.flush_current_ruleset";
    const json probe = tasks::taskevents::generate_event_data(options);
    platform::taskq::SendOptions send;
    send.task_id = probe.at("id").get<std::string>();
    send.expires_in = 60;
    // Blocks until the worker has answered, for at most 60 seconds. Without this the first rebuild
    // would also measure the start of the worker.
    tasks::taskhub::executer().send_task("route.flush_current_ruleset", probe, send).get(60);
    return pid;
}

// A shim folder that notes each call's wall time of the host programs.
const char* const kTimed[] = {"ipset", "iptables-restore", "iptables", "squid", "tc", "ip", "pgrep"};
constexpr const char* kShimFolder = "/tmp/rebuild-bench-shim";
constexpr const char* kShimLog = "/tmp/rebuild-bench-shim.log";

// Has to run while PATH does not yet contain the shim folder; otherwise the look-up could find a
// shim and write one that calls itself.
void write_timing_shim() {
    fs::create_directories(kShimFolder);
    for (const char* program : kTimed) {
        const auto real = vesk::testing::sh(std::string("command -v ") + program).output;
        const std::string path = real.substr(0, real.find('\n'));
        const std::string shim = std::string(kShimFolder) + "/" + program;
        // Needs bash, whose EPOCHREALTIME gives seconds with microseconds. The exit status is
        // saved before echo replaces it, so the caller still sees the program's own result. Each
        // call appends its name, start and end as one line.
        write_file(shim, "#!/bin/bash\ns=$EPOCHREALTIME\n" + path + " \"$@\"\nrc=$?\necho \"" + program +
                             " $s $EPOCHREALTIME\" >> " + kShimLog + "\nexit $rc\n");
        ::chmod(shim.c_str(), 0755);
    }
}

// Adds up the calls and milliseconds for each program: a line from 12.250 to 12.300 adds 50 ms.
// Calls that overlap count in full, so the sums can exceed the wall time of the run. Without a log
// the result is empty.
std::map<std::string, std::pair<int, double>> shim_times() {
    std::map<std::string, std::pair<int, double>> times;
    std::ifstream in(kShimLog);
    std::string program;
    double from = 0, to = 0;
    while (in >> program >> from >> to) {
        times[program].first += 1;
        times[program].second += (to - from) * 1000;
    }
    return times;
}

// Works on its own copy, so the caller's order is kept. An even number of values gives the upper
// of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Run {
    // All figures are in milliseconds. The first six are wall times, the last three CPU times.
    double whole, selection, ipset, proxy, iptables, qos, agent, worker, host;
};

Run rebuild_once(library::firewall::firewall::Firewall& firewall, pid_t worker) {
    tasks::taskevents::EventOptions options;
    options.event = "firewall.rebuild";
    options.payload_data = json{{"internal", true}, {"proxy", true}};
    json record = tasks::taskevents::generate_event_data(options);
    // Without the reset, squid_applied and old times would carry over into a run in which the
    // proxy file is not applied.
    stamps = Stamps{};
    // The CPU readings lie outside the two wall clock stamps, so the walk through /proc does not
    // lengthen the measured rebuild.
    const Cpu before = cpu_now(worker);
    stamps.start = Clock::now();
    // A failed rebuild may leave phases unstamped, so it ends the bench instead of adding a
    // figure.
    if (!firewall.recreate_rules(record)) throw std::runtime_error("the rebuild answered false");
    stamps.end = Clock::now();
    const Cpu after = cpu_now(worker);
    Run run{};
    run.whole = ms(stamps.start, stamps.end);
    // Everything before the first address set call counts as selection.
    run.selection = ms(stamps.start, stamps.ipset_begin);
    run.ipset = ms(stamps.ipset_begin, stamps.ipset_end);
    run.iptables = ms(stamps.iptables_begin, stamps.iptables_end);
    const auto last = stamps.squid_applied ? stamps.squid_apply_end : stamps.iptables_end;
    // Two separate pieces. With address sets ending at 600 ms, iptables from 1000 to 1300 and the
    // proxy file applied from 1350 to 1700, the proxy gets 400 + 350 = 750 ms. The 50 ms between
    // iptables and the apply show up only in the whole.
    run.proxy = ms(stamps.ipset_end, stamps.iptables_begin) +
                (stamps.squid_applied ? ms(stamps.squid_apply_begin, stamps.squid_apply_end) : 0);
    // The remainder after the last stamped step, so other work at the end of the rebuild is
    // included too.
    run.qos = ms(last, stamps.end);
    run.agent = (after.agent - before.agent) * 1000;
    run.worker = (after.worker - before.worker) * 1000;
    run.host = (after.host - before.host) * 1000;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int rule_count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int device_count = argc > 2 ? std::atoi(argv[2]) : 5000;
    // Zero, a negative number or text still gives one run, so the medians below have a value.
    const int measured = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    ::signal(SIGPIPE, SIG_IGN);

    vesk::testing::FakeCloud cloud;
    set_up_node(cloud, rule_count, device_count);
    qos_test::Uplink uplink;
    pid_t worker = start_worker();

    library::firewall::firewall::Firewall firewall;
    // Set before the first rebuild, as the stamps come from these doubles alone.
    firewall.programs = timed_programs();
    rebuild_once(firewall, worker);  // first run: files and sets made from nothing
    std::vector<Run> runs;
    for (int n = 0; n < measured; ++n) runs.push_back(rebuild_once(firewall, worker));
    // Takes the median of one field across the runs. Each field is ranked by itself, so the
    // printed phases may come from different runs and need not add up to the whole.
    const auto med = [&](double Run::*field) {
        std::vector<double> values;
        for (const auto& run : runs) values.push_back(run.*field);
        return median(values);
    };

    // The 20 and the 10 in this text are fixed and repeat the loop limits in set_up_node; they
    // have to change together.
    std::printf(
        "firewall rebuild: %d rules, %d devices, proxy on, 20 QoS rules, 10 routes; median of %d runs\n",
        rule_count, device_count, measured);
    std::printf("  whole rebuild        %8.1f ms   (target 5000 ms)\n", med(&Run::whole));
    std::printf("    selection          %8.1f ms   (settings, devices, rules, inventory)\n",
                med(&Run::selection));
    std::printf("    address sets       %8.1f ms\n", med(&Run::ipset));
    std::printf(
        "    proxy              %8.1f ms   (helper data, signals, route.get_active_rules, file, check)\n",
        med(&Run::proxy));
    std::printf("    iptables           %8.1f ms\n", med(&Run::iptables));
    std::printf("    QoS and routes     %8.1f ms   (four tasks on the worker)\n", med(&Run::qos));
    std::printf("  CPU: agent's own     %8.1f ms   (this process %.1f ms, the worker and its pool %.1f ms)\n",
                med(&Run::agent) + med(&Run::worker), med(&Run::agent), med(&Run::worker));
    std::printf("       host programs   %8.1f ms   (shells and the programs they ran)\n", med(&Run::host));

    // One more run with the timing shim first on PATH, for this process and
    // a worker started anew with it.
    write_timing_shim();
    // Clears the log of an earlier bench; a missing file is no error here.
    fs::remove(kShimLog);
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string shimmed_path = std::string(kShimFolder) + ":" + path;
    worker = start_worker(shimmed_path);
    // Removed once more, as the probe task in start_worker may have run host programs through the
    // shim, and those calls do not belong to the rebuild.
    fs::remove(kShimLog);
    ::setenv("PATH", shimmed_path.c_str(), 1);
    const Run shimmed = rebuild_once(firewall, worker);
    ::setenv("PATH", path.c_str(), 1);
    std::printf(
        "  with a timing shim on PATH (commands run by name; each call's wall time), whole %.1f ms:\n",
        shimmed.whole);
    // Listed by name, as the map is ordered; a program that was not called through the shim has no
    // line.
    for (const auto& [program, figures] : shim_times())
        std::printf("    %-18s %4d calls %8.1f ms\n", program.c_str(), figures.first, figures.second);

    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
    // Runs after the worker is gone, so no task can add rules again. The semicolon lets the second
    // script run even if the first fails.
    vesk::testing::sh(std::string(Paths::Scripts::qos_rules_flush) + "; " +
                      std::string(Paths::Scripts::route_rules_flush));
    return 0;
}
