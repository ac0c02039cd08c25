// The address files of the hosts the node must always reach and of the logo
// host: names resolved by resolvers of the test's own (the host's resolver
// through a private resolv.conf, and a second one for the fallback), files
// compared byte for byte with Python's JSON writer, and the tasks the
// operations send run by a real worker with stand-ins.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "library/helper/product.hpp"
#include "library/helper/settings.hpp"
#include "platform/process.hpp"
#include "platform/taskq/message.hpp"
#include "tasks/taskevents.hpp"
#include "tests/service/services_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace services_test {
namespace {

using library::helper::settings::Paths;
using vesk::testing::read_file;
using vesk::testing::redis;
using vesk::testing::redis_records;

// Each resolver has a loopback address of its own, so that two dnsmasq processes can both listen
// on port 53 at the same time.
constexpr const char* kResolver = "127.0.0.78";  // the host's resolver
constexpr const char* kFallback = "127.0.0.79";  // the logo host's fallback
constexpr const char* kCloudFile = "/etc/vesk/cloud_communication_ips.json";

// A failing command marks the test as failed but does not stop it: the output, perhaps empty, is
// still returned and the caller carries on with it.
std::string sh(const std::string& command) {
    const auto result = platform::process::run_args({"sh", "-c", command}, 60);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    return result.out;
}

// What Python's json.dumps(value, indent=4, sort_keys=True) writes for the
// file's value.
std::string python_layout(const fs::path& file) {
    // The script sits in single quotes for the shell and so uses none itself. The path is appended
    // unquoted as sys.argv[1], so it must hold no spaces or shell characters.
    return sh(
        "/usr/bin/python3 -c 'import json, sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4, "
        "sort_keys=True))' " +
        file.string());
}

// For comparing answers whose order is not fixed. The conversion throws if the value is anything
// but a list of strings, which fails the test.
std::vector<std::string> sorted(const json& values) {
    std::vector<std::string> list = values.get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    return list;
}

// The directory and the two resolvers are shared by the whole suite, while the saved files and the
// worker belong to one test. Tests call the operations directly in this process; the worker runs
// the rebuild tasks that those operations send.
class AddressFiles : public ServicesTest {
protected:
    // The resolv.conf has to be written before it is bound over the system's. One attempt with a
    // timeout of one second keeps look-ups that are meant to fail short.
    static void SetUpTestSuite() {
        dir_ = vesk::testing::sandbox_dir() / ("address-files-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        write_file(dir_ / "resolv.conf",
                   std::string("nameserver ") + kResolver + "\noptions timeout:1 attempts:1\n");
        vesk::testing::enter_private_mounts();
        vesk::testing::bind_privately_over(dir_ / "resolv.conf", "/etc/resolv.conf");
        // Names without a record here, such as ntp2.test or missing.test, do not resolve.
        // logo.test has two addresses so that the order of answers can change, and logo-fb.test is
        // known to the second resolver only, which forces the fallback.
        resolver_pid_ =
            dnsmasq(kResolver, "host",
                    " --host-record=broker.test,192.0.2.1"
                    " --host-record=ntp0.test,192.0.2.10 --host-record=ntp1.test,192.0.2.11"
                    " --host-record=shared.test,192.0.2.10 --host-record=cfg.test,192.0.2.20"
                    " --host-record=probe1.test,192.0.2.30 --host-record=www.probe1.test,192.0.2.31"
                    " --host-record=logo.test,192.0.2.40 --host-record=logo.test,192.0.2.41"
                    " --host-record=logo1.test,192.0.2.42");
        fallback_pid_ =
            dnsmasq(kFallback, "fallback",
                    " --host-record=logo-fb.test,192.0.2.50 --host-record=logo-fb.test,192.0.2.51");
    }
    static void TearDownTestSuite() {
        // A pid stays 0 if its resolver never started, and kill with pid 0 would signal the test's
        // own process group.
        for (const int pid : {resolver_pid_, fallback_pid_})
            if (pid > 0) ::kill(pid, SIGTERM);
    }
    // dnsmasq moves to the background, so the shell returns and the process id has to come from
    // the pid file. Names under test are answered from the given records alone and never
    // forwarded. The records text must start with a space, as it is appended straight after the
    // pid file's path.
    static int dnsmasq(const char* address, const std::string& name, const std::string& records) {
        const fs::path pid_file = dir_ / (name + ".pid");
        sh("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --local=/test/ "
           "--listen-address=" +
           std::string(address) + " --bind-interfaces --port=53 --pid-file=" + pid_file.string() + records);
        return std::stoi(read_file(pid_file));
    }

    // The real files are saved before they are removed, in the order of files(), with nullopt for
    // one that did not exist. Settings are written before the worker starts.
    void SetUp() override {
        ServicesTest::SetUp();
        for (const fs::path& file : files())
            saved_.push_back(fs::exists(file) ? std::optional(read_file(file)) : std::nullopt);
        for (const fs::path& file : files()) fs::remove(file);
        write_service_urls({{"config", "https://cfg.test"}, {"log", "https://log.test/v1/path"}});
        // Two brokers are listed although only the first may be used; the second has an address of
        // its own, so using it would show up in the cloud file.
        write_file(kafka_file(),
                   R"({"consumer": {"config": {"bootstrap.servers": "broker.test:9092,cfg.test:9092"}}})");
        worker_.emplace(std::vector<std::string>{"--imports", "tests.service.maintenance_jobs"});
    }
    void TearDown() override {
        // The worker goes first, so that no task it still runs can write while the files are put
        // back. A file that did not exist before the test is removed again.
        worker_.reset();
        for (std::size_t i = 0; i < files().size(); ++i) {
            if (saved_[i])
                write_file(files()[i], *saved_[i]);
            else
                fs::remove(files()[i]);
        }
        fs::remove("/etc/vesk/service_urls.json");
    }

    // The order is a contract: saved_ is matched by index, and the accessors below pick entries 1,
    // 2 and 3. Reordering the list would make tests check the wrong file.
    static std::vector<fs::path> files() {
        return {kCloudFile, std::string(Paths::Configurations::service_domain_translation),
                std::string(Paths::Configurations::captive_domain_translation),
                std::string(Paths::Configurations::logo_ips_file)};
    }
    static fs::path service_file() { return files()[1]; }
    static fs::path captive_file() { return files()[2]; }
    static fs::path logo_file() { return files()[3]; }
    static fs::path kafka_file() { return dir_ / "kafka_settings.json"; }
    static void write_service_urls(const json& urls) {
        write_file("/etc/vesk/service_urls.json", urls.dump());
    }

    // The NTP and captive groups each mix names that resolve with names that do not, so a group
    // can succeed in part. Tests replace the host lists when they need a whole group to fail.
    std::unique_ptr<Services> translator() {
        auto services = make_services();
        services->kafka_settings_file = kafka_file();
        services->ntp_hosts = {"ntp0.test", "ntp1.test", "ntp2.test", "ntp3.test"};
        services->captive_hosts = {"probe1.test", "www.probe1.test", "missing.test"};
        return services;
    }
    static json record(const char* event) { return tasks::taskevents::generate_event_data({.event = event}); }

    // The queued retries of the domain translation: waiting on the broker's
    // list or held by the worker until their start (the worker's own
    // start-up burst sends one with a far shorter countdown).
    static std::vector<platform::taskq::Decoded> queued_translations() {
        std::vector<std::string> raws;
        for (const auto& raw : redis_lines({"LRANGE", "celery", "0", "-1"})) raws.push_back(raw);
        // Messages the worker has taken but not finished are kept in this hash. An entry is
        // normally an array with the message first, either as a string or as an object that has to
        // be dumped again before decoding; an entry that is no array is taken as the message
        // itself.
        for (const auto& entry : redis_lines({"HVALS", "unacked"})) {
            const json held = json::parse(entry);
            if (!held.is_array())
                raws.push_back(entry);
            else
                raws.push_back(held.at(0).is_string() ? held.at(0).get<std::string>() : held.at(0).dump());
        }
        std::vector<platform::taskq::Decoded> found;
        for (const auto& raw : raws) {
            auto decoded = platform::taskq::decode(raw);
            if (decoded.message.task != "system.translate_domains" || !decoded.message.eta) continue;
            // The limit lies between the two kinds of countdown: a retry due in about 300 seconds
            // is kept, the start-up one with its far shorter wait is dropped.
            if (*decoded.message.eta - platform::taskq::Clock::now() < std::chrono::seconds(200)) continue;
            found.push_back(std::move(decoded));
        }
        return found;
    }
    // Splits the client's printed reply into one value per line. An empty reply and "(nil)" both
    // mean no values, and blank lines are skipped.
    static std::vector<std::string> redis_lines(const std::vector<std::string>& words) {
        const std::string text = redis(words, vesk::testing::kRedisPort, 3);
        std::vector<std::string> lines;
        if (text.empty() || text == "(nil)") return lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    // The count grows over a test until the key is deleted, so later checks must allow for earlier
    // rebuilds.
    static std::size_t rebuilds() { return redis_records("test:recreate_ipset").size(); }

    static inline fs::path dir_;
    static inline int resolver_pid_ = 0;
    static inline int fallback_pid_ = 0;
    std::vector<std::optional<std::string>> saved_;
    std::optional<vesk::testing::WorkerProcess> worker_;
};

// --------------------------------------------------------- translation

TEST_F(AddressFiles, EachGroupIsWrittenAsPythonWritesItAndTheSetsAreRebuilt) {
    json kwargs = record("system.translate_domains");
    translator()->translate_domains(kwargs);

    // Only the first broker's host.
    EXPECT_EQ(json::parse(read_file(kCloudFile)), json::array({"192.0.2.1"}));
    // The NTP servers that resolve and the config service; the path of the
    // log service's URL stays part of its name, which resolves to nothing.
    EXPECT_EQ(sorted(json::parse(read_file(service_file()))),
              (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.20"}));
    EXPECT_EQ(sorted(json::parse(read_file(captive_file()))),
              (std::vector<std::string>{"192.0.2.30", "192.0.2.31"}));
    // The layout is compared with Python's own output for the same value, so indentation and
    // separators count as well. json.dumps ends without a newline, and so must these files.
    for (const fs::path& file : {fs::path(kCloudFile), service_file(), captive_file()}) {
        EXPECT_EQ(read_file(file), python_layout(file)) << file;
        EXPECT_NE(read_file(file).back(), '\n');
    }
    // Three files were written, yet a single rebuild is sent for all of them.
    const auto sent = redis_records("test:recreate_ipset");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "firewall.recreate_ipset");
    EXPECT_TRUE(logged("INFO | Translate domains: Successfully completed"));
    // Names such as ntp2.test and missing.test did not resolve, but each group still found some
    // address, so the run counts as a success and queues no retry.
    EXPECT_TRUE(queued_translations().empty());
}

TEST_F(AddressFiles, AFailedGroupQueuesOneRetryAndFailsTheRun) {
    // Leaves the service group with nothing that resolves: the config entry is gone, and the two
    // NTP hosts set below have no records.
    write_service_urls({{"log", "https://log.test/v1/path"}});
    fs::remove(kafka_file());
    // An outdated address, so that the check further down proves the captive file was replaced
    // although another group failed.
    write_file(captive_file(), "[\"198.51.100.1\"]");
    auto services = translator();
    services->ntp_hosts = {"ntp7.test", "ntp8.test"};
    services->captive_hosts = {"probe1.test"};
    json first = record("system.translate_domains");
    try {
        services->translate_domains(first);
        ADD_FAILURE() << "the run succeeded";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Failed to translate domains");
    }
    // The failed group's file stays; the others are written, the sets rebuilt.
    EXPECT_FALSE(fs::exists(service_file()));
    EXPECT_FALSE(fs::exists(kCloudFile));
    EXPECT_EQ(json::parse(read_file(captive_file())), json::array({"192.0.2.30"}));
    EXPECT_EQ(rebuilds(), 1u);
    const std::string setup = library::helper::product::get_domain("setup");
    // The names of the failed group are logged the way Python prints a list, with the log
    // service's path still attached to its host.
    EXPECT_TRUE(logged("DEBUG | Could not translate service domains: ['ntp7.test', 'ntp8.test', '" + setup +
                       "', 'log.test/v1/path']"));
    EXPECT_GE(lines_with("Failed to translate domains"), 1);

    auto retries = queued_translations();
    ASSERT_EQ(retries.size(), 1u);
    const auto& retry = retries[0].message;
    ASSERT_TRUE(retry.eta);
    const double countdown =
        std::chrono::duration<double>(*retry.eta - platform::taskq::Clock::now()).count();
    // The retry is due 300 seconds after it was sent, and the time left is measured a little
    // later, so it can be at most 300; the lower bound leaves ten seconds for a slow machine.
    EXPECT_GT(countdown, 290);
    EXPECT_LE(countdown, 300);
    EXPECT_EQ(retry.kwargs["event"], "system.translate_domains");
    // The id travels in the arguments too, and the run further down that is given these arguments
    // is not held back by its own queued message.
    EXPECT_EQ(retry.kwargs["id"], retry.id);

    // A second failed run while that retry waits queues none.
    json second = record("system.translate_domains");
    EXPECT_ANY_THROW(services->translate_domains(second));
    // The second run has other event data than the queued retry, so it finds that retry waiting
    // and must not add to it.
    EXPECT_EQ(queued_translations().size(), 1u);
    EXPECT_TRUE(logged("INFO | Translate domains: A retry is queued already; none added"));

    // Once the retry runs, its own failure queues the next one.
    json retry_kwargs = retry.kwargs;
    EXPECT_ANY_THROW(services->translate_domains(retry_kwargs));
    // This assignment replaces the messages that retry refers to, so retry must not be used from
    // here on; its arguments were copied beforehand for that reason.
    retries = queued_translations();
    // Two are expected because the method was called directly: the first retry was never taken off
    // the queue, and the new one joins it.
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_NE(retries[0].message.id, retries[1].message.id);
}

TEST_F(AddressFiles, AFailingRebuildOrABrokenBrokerSettingFailsTheRun) {
    redis({"SET", "test:recreate_ipset_fail", "1"});
    json kwargs = record("system.translate_domains");
    try {
        translator()->translate_domains(kwargs);
        ADD_FAILURE() << "the run succeeded";
    } catch (const std::exception& error) {
        // The failure of a task in the worker reaches the caller's exception, so the operation has
        // to wait for the rebuild's outcome and not merely send it.
        EXPECT_NE(std::string(error.what()).find("the address sets failed"), std::string::npos)
            << error.what();
    }
    // A failed rebuild does not undo the written files, but it does queue a retry as a failed
    // group would.
    EXPECT_TRUE(fs::exists(service_file()));
    EXPECT_EQ(queued_translations().size(), 1u);
    redis({"DEL", "test:recreate_ipset_fail"});

    // Settings without the broker list: nothing resolved, nothing rebuilt.
    redis({"DEL", "test:recreate_ipset"}, vesk::testing::kRedisPort, 0);
    // Left over from the first half; it has to go, or the check that this run writes no service
    // file could not hold.
    fs::remove(service_file());
    write_file(kafka_file(), R"({"consumer": {"config": {}}})");
    json again = record("system.translate_domains");
    EXPECT_ANY_THROW(translator()->translate_domains(again));
    EXPECT_FALSE(fs::exists(service_file()));
    EXPECT_EQ(rebuilds(), 0u);
}

// ----------------------------------------------------------------- logo

TEST_F(AddressFiles, TheLogoFileFollowsTheHostsAddressesAndAChangeRebuildsTheSets) {
    auto services = make_services();
    // Host and label differ so that the log checks can tell them apart: the look-up uses the host,
    // the message shows the label.
    services->logo_host = "logo1.test";
    services->logo_host_label = "logo1";
    json kwargs = record("system.resolve_logo_ips");
    services->resolve_logo_ips(kwargs);

    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(json::parse(read_file(logo_file())), (json{{"logo_ips", {"192.0.2.42"}}}));
    EXPECT_EQ(read_file(logo_file()), python_layout(logo_file()));
    EXPECT_EQ(rebuilds(), 1u);
    EXPECT_TRUE(logged("INFO | RESOLVE_LOGO_IPS: logo1 domain resolved successfully. ips: ['192.0.2.42']"));
    EXPECT_TRUE(logged("INFO | RESOLVE_LOGO_IPS: Resolved IP addresses added to logo_ips file. old ips: []"));

    // The same list again: nothing written, nothing rebuilt.
    const auto written = fs::last_write_time(logo_file());
    json again = record("system.resolve_logo_ips");
    services->resolve_logo_ips(again);
    // An unchanged modification time shows that the file was not even rewritten with the same
    // content.
    EXPECT_EQ(fs::last_write_time(logo_file()), written);
    EXPECT_EQ(rebuilds(), 1u);

    // Two addresses, which the resolver hands out in turns: the file keeps
    // the order of each answer, and every new order is a change.
    services->logo_host = "logo.test";
    services->logo_host_label = "logo";
    // Starts as the single address of logo1.test, and expected starts at 1 for the rebuild already
    // made. If the first answer is .40, .41, expected becomes 2 and reordered stays 0, as the old
    // list had one entry. If the next is .41, .40, they become 3 and 1.
    json previous = json::parse(read_file(logo_file())).at("logo_ips");
    std::size_t expected = 1;
    int reordered = 0;
    for (int run = 0; run < 5; ++run) {
        json kwargs_run = record("system.resolve_logo_ips");
        services->resolve_logo_ips(kwargs_run);
        std::string answer;
        // There is no early exit, so the last matching line wins, which is the one from the
        // current run.
        for (const auto& line : info_lines())
            if (line.find("logo domain resolved successfully. ips: ") != std::string::npos) answer = line;
        // Cuts the text after "ips: ", five characters long, and turns Python's single quotes into
        // double ones so that the list parses as JSON.
        answer = answer.substr(answer.find("ips: ") + 5);
        std::replace(answer.begin(), answer.end(), '\'', '"');
        const json fresh = json::parse(answer);
        EXPECT_EQ(sorted(fresh), (std::vector<std::string>{"192.0.2.40", "192.0.2.41"}));
        if (fresh != previous) ++expected;
        if (previous.size() == 2 && fresh != previous) ++reordered;
        EXPECT_EQ(json::parse(read_file(logo_file())).at("logo_ips"), fresh);
        EXPECT_EQ(rebuilds(), expected);
        previous = fresh;
    }
    // Without at least one changed order in five runs, the rule that a new order is a change would
    // not have been tested.
    EXPECT_GE(reordered, 1);
}

TEST_F(AddressFiles, TheFallbackAsksOnlyItsResolverAndReplacesABareArray) {
    // The bare list already holds the addresses that the fallback will return, yet it must still
    // be rewritten as an object with logo_ips and cause one rebuild.
    write_file(logo_file(), R"(["192.0.2.50", "192.0.2.51"])");
    vesk::testing::Shim shim;
    // Records each call of dig. The full argument line is compared below, so exactly one call is
    // allowed, aimed at the fallback with one try of two seconds.
    shim.on_path({"dig"});
    auto services = make_services();
    services->logo_host = "logo-fb.test";
    services->fallback_resolver = kFallback;
    json kwargs = record("system.resolve_logo_ips");
    services->resolve_logo_ips(kwargs);

    EXPECT_EQ(shim.lines("dig"), (std::vector<std::string>{std::string("dig @") + kFallback +
                                                           " +time=2 +tries=1 +short A logo-fb.test"}));
    EXPECT_EQ(sorted(json::parse(read_file(logo_file())).at("logo_ips")),
              (std::vector<std::string>{"192.0.2.50", "192.0.2.51"}));
    EXPECT_EQ(read_file(logo_file()), python_layout(logo_file()));
    EXPECT_EQ(rebuilds(), 1u);
    EXPECT_GE(lines_with("RESOLVE_LOGO_IPS"), 2);
}

TEST_F(AddressFiles, WhenBothLookUpsFailTheStoredListStays) {
    // Three starting points: the object layout, a bare list, and an empty string standing for no
    // file at all.
    for (const std::string& stored :
         std::vector<std::string>{R"({"logo_ips": ["192.0.2.99"]})", R"(["192.0.2.99"])", ""}) {
        SCOPED_TRACE(stored);
        if (stored.empty())
            fs::remove(logo_file());
        else
            write_file(logo_file(), stored);
        auto services = make_services();
        services->logo_host = "nothing.test";
        services->fallback_resolver = kFallback;
        json kwargs = record("system.resolve_logo_ips");
        services->resolve_logo_ips(kwargs);
        if (stored.empty())
            EXPECT_FALSE(fs::exists(logo_file()));
        else
            EXPECT_EQ(read_file(logo_file()), stored);
    }
    // Counted after all three rounds, so none of them may have sent a rebuild.
    EXPECT_EQ(rebuilds(), 0u);
    EXPECT_EQ(lines_with("Resolved IP addresses added"), 0);
}

}  // namespace
}  // namespace services_test
