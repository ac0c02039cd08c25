/*
 * Checks the interface usage logger from the raw counter text up to the posted reports. Text in
 * the form of /proc/net/dev is parsed into one row per interface, a reading is built from each
 * row, and two readings give the bytes and throughput of the period between them. The logger tests
 * run this against a recorded cloud, a counters file they rewrite and a clock they move by hand,
 * so no test waits for a real interval. A cycle fetches the cloud's interface list, reads the
 * counters and posts, in that order, because only listed names are reported.
 */
#include "library/log/interfaces.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/library/log/log_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using library::log::interfaces::InterfaceInfo;
using library::log::interfaces::InterfaceInfoLogger;
using library::log::interfaces::json;
using library::log::interfaces::parse_net_dev;
using vesk::testing::CannedReply;
using vesk::testing::StopLoop;
using vesk::testing::write_file;

// The parser takes its column names from the second line, split at '|' into the name column, the
// receive columns and the transmit columns. The same word stands on both sides, so the parsed
// names carry a recv_ or trans_ prefix.
constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";
constexpr const char* kErrors = "/var/log/VESK/interface_log/error.log";
constexpr const char* kInfo = "/var/log/VESK/interface_log/info.log";

struct Counters {
    std::string name;
    long long rx;
    long long tx;
};

// Each row has the 16 values the header asks for: rx is the first receive column, tx the first
// transmit column, that is the ninth value. The fixed 10 and 20 land in the packet columns, where
// a shift by one would show.
std::string net_dev(const std::vector<Counters>& rows) {
    std::string text = kHeader;
    for (const auto& r : rows)
        text += "  " + r.name + ": " + std::to_string(r.rx) + " 10 0 0 0 0 0 0 " + std::to_string(r.tx) +
                " 20 0 0 0 0 0 0\n";
    return text;
}

// Keeps the order of the rows, which the tests compare as well as the names.
std::vector<std::string> row_names(const std::vector<std::pair<std::string, json>>& rows) {
    std::vector<std::string> names;
    for (const auto& [name, row] : rows) names.push_back(name);
    return names;
}

// --- /proc/net/dev

TEST(NetDevParse, ColumnsFromTheHeaderSplit) {
    const auto rows = parse_net_dev(net_dev({{"lo", 100, 100}, {"eth0", 5, 7}}));
    ASSERT_EQ(row_names(rows), (std::vector<std::string>{"lo", "eth0"}));
    const json& eth0 = rows[1].second;
    EXPECT_EQ(eth0["ifname"], "eth0");
    EXPECT_EQ(eth0["recv_bytes"], 5);
    EXPECT_EQ(eth0["recv_packets"], 10);
    EXPECT_EQ(eth0["recv_multicast"], 0);
    EXPECT_EQ(eth0["trans_bytes"], 7);
    EXPECT_EQ(eth0["trans_packets"], 20);
    EXPECT_EQ(eth0["trans_compressed"], 0);
    // 8 receive columns, 8 transmit columns and the name.
    EXPECT_EQ(eth0.size(), 17u);
}

TEST(NetDevParse, LinesThatAreSkippedReplacedOrShort) {
    // Covers three rules: a line without a colon is skipped, a short line is accepted, and a
    // repeated name keeps its first position but takes the later values. So eth0 stays ahead of
    // eth1 although its final line comes last.
    const std::string text = std::string(kHeader) +
                             "this line has no colon\n"
                             "  eth0: 1 2\n"          // fewer values than columns
                             "  eth1: 9 0 0 0 0 0 0 0 4 0 0 0 0 0 0 0\n"
                             "  eth0: 3 0 0 0 0 0 0 0 4 0 0 0 0 0 0 0\n";
    const auto rows = parse_net_dev(text);
    ASSERT_EQ(row_names(rows), (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(rows[0].second["recv_bytes"], 3) << "a later line of a name replaces the earlier one";
    // A short line fills the columns from the left and leaves the others out, instead of setting
    // them to zero.
    EXPECT_EQ(parse_net_dev(std::string(kHeader) + "  eth0: 1 2\n")[0].second,
              json::parse(R"({"recv_bytes": 1, "recv_packets": 2, "ifname": "eth0"})"));
    // Empty text counts as no interfaces and is no failure, unlike the single header line in the
    // next test.
    EXPECT_TRUE(parse_net_dev("").empty());
    EXPECT_TRUE(parse_net_dev(kHeader).empty());
}

TEST(NetDevParse, MalformedTextsFail) {
    // One bad line fails the whole text, so a caller gets either all rows or none. The kind of
    // exception is left open.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a single line", "Inter-|   Receive |  Transmit\n"},
        {"two ':' in a line", std::string(kHeader) + "  eth0: 1 2:3\n"},
        {"a header with two parts", "x\n face |bytes packets\n  eth0: 1 2\n"},
        {"a header with four parts", "x\n face |bytes|bytes|bytes\n  eth0: 1 2\n"},
        {"a value that is no integer", std::string(kHeader) + "  eth0: 1 x\n"},
    };
    for (const auto& [what, text] : cases) EXPECT_ANY_THROW(parse_net_dev(text)) << what;
}

// --- the arithmetic of one reading

json row(long long rx, long long tx) {
    return json{{"ifname", "eth1"}, {"recv_bytes", rx}, {"trans_bytes", tx}};
}

TEST(InterfaceReading, ThroughputAndPeriodBytes) {
    InterfaceInfo empty;
    EXPECT_FALSE(empty.ifname);
    EXPECT_EQ(empty.bytes, 0);

    // A fresh reading holds the raw counters in upload and download, and their sum in bytes, here
    // 1,250,000. calculate_load() later replaces the first two with the difference, so the earlier
    // reading has to be passed in with its counters intact.
    const InterfaceInfo previous(row(1'000'000, 250'000), 1000);
    InterfaceInfo now(row(4'000'000, 1'000'000), 1300);
    EXPECT_EQ(now.bytes, 5'000'000);
    // The sum rose from 1,250,000 to 5,000,000 in 300 seconds: 3,750,000 bytes times 8 bits,
    // divided by 300, is 100,000 bits per second.
    now.calculate_througput(previous.bytes, previous.epoch);
    // The arguments are upload first, then download. Both are byte counts, so swapping them would
    // compile and give wrong periods.
    now.calculate_load(previous.upload, previous.download);
    EXPECT_EQ(now.download, 3'000'000);
    EXPECT_EQ(now.upload, 750'000);
    EXPECT_DOUBLE_EQ(now.throughput_bps, 100'000.0);
    EXPECT_EQ(now.bytes, 5'000'000) << "the total is not recomputed";

    // The epoch equals the previous one, so no time has passed; the result is 0 where a division
    // by zero would otherwise occur.
    InterfaceInfo same_second(row(9'000'000, 9'000'000), 1000);
    same_second.calculate_througput(previous.bytes, previous.epoch);
    EXPECT_EQ(same_second.throughput_bps, 0.0);

    // The receive counter was reset: the period's bytes are the new counter.
    InterfaceInfo reset(row(400, 250'100), 1010);
    reset.calculate_load(previous.upload, previous.download);
    EXPECT_EQ(reset.download, 400);
    EXPECT_EQ(reset.upload, 100);
}

// --- the logger

class InterfaceLoggerTest : public vesk::testing::CloudNodeTest {
protected:
    void SetUp() override {
        CloudNodeTest::SetUp();
        counters_ = vesk::testing::sandbox_dir() / "net_dev";
        // A counters file left by an earlier test would hide the missing-file case.
        fs::remove(counters_);
        // The node id is stored as text on purpose; the first report must carry it as the number
        // 12.
        credentials(json{{"sdn_id", 7}, {"node_id", "12"}});
        cloud_.on("POST", "/usage/interfaces", CannedReply{200, "{}"});
        list({{{"name", "eth1"}, {"id", 31}}});
    }
    // Replaces the whole document at the root path, so members of an earlier call do not linger.
    // It has to run before logger(), as the ids are already set once the logger is built.
    static void credentials(const json& document) {
        library::database::kvlink::RedisClient("config").connection().json_set("credential", ".", document);
    }
    void list(const json& items) { cloud_.on("GET", "/interfaces/private", CannedReply{200, items.dump()}); }
    void counters(const std::vector<Counters>& rows) { write_file(counters_, net_dev(rows)); }

    // Builds a logger that does not really sleep: each pause is recorded and on_pause_ may then
    // change files or throw to leave run(). The hooks capture the fixture, so the logger must not
    // outlive it.
    std::unique_ptr<InterfaceInfoLogger> logger() {
        InterfaceInfoLogger::Hooks hooks;
        hooks.now = [this] { return clock_; };
        hooks.sleep = [this](double seconds) {
            pauses_.push_back(seconds);
            if (on_pause_) on_pause_();
        };
        hooks.counters_file = counters_.string();
        return std::make_unique<InterfaceInfoLogger>(std::move(hooks));
    }
    // One pass of the work without run()'s pause and error handling, so an exception reaches the
    // test directly.
    void cycle(InterfaceInfoLogger& logger) {
        logger.get_cloud_interface_list();
        logger.get_interfaces_info();
        logger.send_to_cloud();
    }
    // The bodies posted to "/usage/interfaces", as JSON.
    std::vector<json> posts() const {
        std::vector<json> bodies;
        for (const auto& r : cloud_.requests())
            if (r.path == "/usage/interfaces") bodies.push_back(json::parse(r.body));
        return bodies;
    }
    // name: {download, upload, throughput} of one post.
    static std::map<std::string, std::tuple<long long, long long, double>> totals(const json& post) {
        std::map<std::string, std::tuple<long long, long long, double>> result;
        for (const auto& r : post)
            result[r["interface"]["name"].get<std::string>()] = {r["download"]["bytes"]["total"].get<long long>(),
                                                                 r["upload"]["bytes"]["total"].get<long long>(),
                                                                 r["throughput"].get<double>()};
        return result;
    }

    fs::path counters_;
    // Moves only when a test changes it, which makes the elapsed seconds, and so the throughput,
    // exact.
    long long clock_ = 1'700'000'000;
    std::vector<double> pauses_;
    std::function<void()> on_pause_;
};

TEST_F(InterfaceLoggerTest, FirstCycleReportsZerosThenThePeriodValues) {
    // Written before the logger is built, because sleep_time is expected to be set by the
    // constructor.
    write_file("/etc/vesk/log_files", R"({"interval_interface": 300})");
    auto logger = this->logger();
    EXPECT_EQ(logger->sleep_time, 300);
    counters({{"lo", 500, 500}, {"eth1", 1'000'000, 250'000}, {"eth2", 1, 1}});
    // There is no earlier reading to subtract yet, so this cycle reports zeros and not the
    // counters' totals since boot.
    cycle(*logger);

    clock_ += 300;
    counters({{"lo", 900, 900}, {"eth1", 4'000'000, 1'000'000}, {"eth2", 1, 1}});
    cycle(*logger);

    const auto bodies = posts();
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_EQ(bodies[0].size(), 1u) << "only names the cloud lists are reported";
    const json& first = bodies[0][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sdn_id", "node_id", "time", "interface", "throughput", "download",
                                              "upload"}));
    EXPECT_EQ(first["sdn_id"], 7);
    EXPECT_EQ(first["node_id"], 12);
    EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << first["time"];
    EXPECT_EQ(first["interface"], json::parse(R"({"id": 31, "name": "eth1", "status": 1})"));
    // Packet and error totals are sent as null, although the counters file does hold packet
    // numbers.
    EXPECT_EQ(first["download"], json::parse(R"({"packets": {"total": null}, "bytes": {"total": 0},
                                                 "error": {"total": null}})"));
    EXPECT_EQ(first["throughput"], 0);

    const json& second = bodies[1][0];
    EXPECT_EQ(second["download"]["bytes"]["total"], 3'000'000);
    EXPECT_EQ(second["upload"]["bytes"]["total"], 750'000);
    // Checked apart from the value, since an integer 100000 would compare equal.
    EXPECT_TRUE(second["throughput"].is_number_float());
    EXPECT_DOUBLE_EQ(second["throughput"].get<double>(), 100'000.0);
    EXPECT_EQ(second["upload"]["packets"]["total"], nullptr);
}

TEST_F(InterfaceLoggerTest, ResetNewAndVanishedInterfaces) {
    // The id of eth3 is text here, to check that it is converted on the way out.
    list({{{"name", "eth1"}, {"id", 31}}, {{"name", "eth2"}, {"id", 32}}, {{"name", "eth3"}, {"id", "33"}}});
    auto logger = this->logger();
    counters({{"eth1", 1000, 1000}, {"eth2", 50, 50}});
    cycle(*logger);

    // eth1's receive counter was reset; eth3 appears; eth2 goes away.
    clock_ += 10;
    // Received bytes of eth1 fell from 1000 to 200 and count as 200; sent bytes rose by 500. The
    // throughput is (200 + 500) * 8 / 10 = 560, from the two period amounts: the sum of the
    // counters fell from 2000 to 1700 and could not give it.
    counters({{"eth1", 200, 1500}, {"eth3", 7'000, 8'000}});
    cycle(*logger);
    // eth2 comes back and is new again.
    clock_ += 10;
    // For eth1 the period is 100 each way, so 200 * 8 / 10 = 160. The earlier reading of eth2 was
    // dropped when it vanished, so it starts from zeros and not from 60 - 50.
    counters({{"eth1", 300, 1600}, {"eth3", 7'100, 8'000}, {"eth2", 60, 60}});
    cycle(*logger);

    const auto bodies = posts();
    ASSERT_EQ(bodies.size(), 3u);
    using T = std::tuple<long long, long long, double>;
    EXPECT_EQ(totals(bodies[1]), (std::map<std::string, T>{{"eth1", T{200, 500, (200 + 500) * 8 / 10.0}},
                                                          {"eth3", T{0, 0, 0.0}}}));
    EXPECT_EQ(totals(bodies[2]), (std::map<std::string, T>{{"eth1", T{100, 100, 160.0}},
                                                          {"eth2", T{0, 0, 0.0}},
                                                          {"eth3", T{100, 0, 80.0}}}));
    EXPECT_EQ(bodies[1][1]["interface"]["id"], 33) << "an id given as text is sent as a number";
    // Records follow the order in which the names were first seen.
    EXPECT_EQ(bodies[2][0]["interface"]["name"], "eth1");
    EXPECT_EQ(bodies[2][1]["interface"]["name"], "eth3");
    // In the first cycle eth2 came before eth3, and the cloud lists it earlier too. It lost its
    // place by vanishing and is added at the end on its return.
    EXPECT_EQ(bodies[2][2]["interface"]["name"], "eth2");
}

TEST_F(InterfaceLoggerTest, CloudListItemsAndAnEmptyList) {
    // Only the last item is usable: the others have the id 0, an empty name or no name, and are
    // passed over without failing the list.
    list({{{"name", "eth1"}, {"id", 0}}, {{"name", ""}, {"id", 5}}, {{"id", 6}}, {{"name", "eth2"}, {"id", 9}}});
    auto logger = this->logger();
    logger->get_cloud_interface_list();
    EXPECT_EQ(logger->interface_ids, (std::map<std::string, json>{{"eth2", 9}}));

    // Names the cloud no longer lists keep their ids; an empty list adds nothing.
    list(json::array());
    logger->get_cloud_interface_list();
    EXPECT_EQ(logger->interface_ids, (std::map<std::string, json>{{"eth2", 9}}));

    // With no listed interface read, nothing is posted and nothing logged.
    counters({{"eth1", 1, 1}});
    mark(kInfo);
    cycle(*logger);
    EXPECT_TRUE(posts().empty());
    for (const auto& line : new_lines(kInfo)) EXPECT_EQ(line.find("Sending Interfaces Log"), std::string::npos);

    // A list request that fails keeps the ids and is logged.
    cloud_.on("GET", "/interfaces/private", CannedReply{500, "{}"});
    mark(kErrors);
    // The failure does not leave the method as an exception, so a cycle can go on with the ids it
    // already has.
    logger->get_cloud_interface_list();
    const auto lines = new_lines(kErrors);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR | Interface Log: Failed getting interfaces list from cloud", 0), 0u) << lines[0];
    EXPECT_EQ(logger->interface_ids.size(), 1u);
}

TEST_F(InterfaceLoggerTest, MissingOrEmptyCountersFile) {
    auto logger = this->logger();
    logger->get_cloud_interface_list();
    mark(kErrors);
    logger->get_interfaces_info();
    EXPECT_EQ(new_lines(kErrors),
              std::vector<std::string>{"ERROR | Interface info logger: " + counters_.string() +
                                       " path does not exists."});
    // Before any reading there is nothing to report from, and this is an exception and not an
    // empty report.
    EXPECT_ANY_THROW(logger->create_cloud_interface_log()) << "no records before a first read";

    counters({{"eth1", 100, 100}});
    logger->get_interfaces_info();
    clock_ += 1;
    counters({{"eth1", 150, 100}});
    logger->get_interfaces_info();
    fs::remove(counters_);
    // A missing file leaves the last readings and the last report as they were, so the 50 bytes of
    // 150 - 100 are still there.
    logger->get_interfaces_info();
    ASSERT_EQ(logger->create_cloud_interface_log().size(), 1u);
    EXPECT_EQ(logger->create_cloud_interface_log()[0]["download"]["bytes"]["total"], 50)
        << "the previous report is sent again";

    // A file without interface lines warns; a malformed one changes nothing.
    write_file(counters_, "");
    mark(kErrors);
    logger->get_interfaces_info();
    EXPECT_EQ(new_lines(kErrors), std::vector<std::string>{"WARNING | Interface info logger: Interface info not "
                                                           "found in " + counters_.string() + "."});
    // An empty file is treated differently from a missing one: it counts as a reading without
    // interfaces and clears both sets.
    EXPECT_TRUE(logger->interfaces->names().empty());
    EXPECT_TRUE(logger->log_interfaces->names().empty());

    counters({{"eth1", 100, 100}});
    logger->get_interfaces_info();
    // The good eth1 line stands ahead of the bad one, so this shows that nothing is stored until
    // the whole text has been parsed.
    write_file(counters_, net_dev({{"eth1", 900, 900}}) + "  bad: 1:2\n");
    EXPECT_ANY_THROW(logger->get_interfaces_info());
    // Still the counter from the reading before, not 900. After the clearing above eth1 was new
    // again, so no difference was taken.
    EXPECT_EQ(logger->interfaces->at("eth1").download, 100);
}

TEST_F(InterfaceLoggerTest, IntervalFromTheSettingsFile) {
    // No value for file means that the file does not exist, and an empty line means that nothing
    // may be logged.
    struct Case {
        const char* what;
        std::optional<std::string> file;
        long long interval;
        std::string line;
    };
    const std::string loading = "ERROR | Interface Log: Failed loading settings from file";
    // A fractional number is cut down, so 2.9 gives 2. The number 1 gives the default 300 without
    // a log line, while the other cases that fall back to 300 log one, with separate texts for an
    // empty object and for a missing file.
    const std::vector<Case> cases = {
        {"text 60", R"({"interval_interface": "60"})", 60, ""},
        {"the number 1", R"({"interval_interface": 1})", 300, ""},
        {"the number 2.9", R"({"interval_interface": 2.9})", 2, ""},
        {"the number 10", R"({"interval_interface": 10})", 10, ""},
        {"a missing member", R"({"interval_http_log": 10})", 300, loading},
        {"text that is no number", R"({"interval_interface": "ten"})", 300, loading},
        {"an empty object", "{}", 300,
         "ERROR | Interface Log: Cloud Interval Settings File Contains empty list or is empty"},
        {"a list", "[1]", 300, loading},
        {"no file", std::nullopt, 300,
         "WARNING | Interface Log: Cloud Log interval Settings File not Found on System"},
        {"invalid JSON", "{", 300, loading},
    };
    auto logger = this->logger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("/etc/vesk/log_files");
        if (c.file) write_file("/etc/vesk/log_files", *c.file);
        mark(kErrors);
        EXPECT_EQ(logger->get_sleep_interval(), c.interval);
        const auto lines = new_lines(kErrors);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
            // Only the beginning is compared, because a message may go on with the details of the
            // failure.
            EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        }
    }
}

TEST_F(InterfaceLoggerTest, RunReadsTheIntervalAfterEachPairOfCycles) {
    write_file("/etc/vesk/log_files", R"({"interval_interface": 30})");
    auto logger = this->logger();
    counters({{"eth1", 1, 1}});
    // The file changes during the first pause, but the second pause still uses 30: the interval is
    // read again only after two cycles. StopLoop at the fourth pause passes through run() and ends
    // it.
    on_pause_ = [this] {
        if (pauses_.size() == 1) write_file("/etc/vesk/log_files", R"({"interval_interface": 45})");
        if (pauses_.size() == 4) throw StopLoop{};
    };
    EXPECT_THROW(logger->run(), StopLoop);
    EXPECT_EQ(pauses_, (std::vector<double>{30, 30, 45, 45}));
    EXPECT_EQ(posts().size(), 4u);
}

TEST_F(InterfaceLoggerTest, WithoutAnSdnIdEveryCycleFailsAndTheLoopStartsOver) {
    // Empty text and a missing member must both leave the id unset. The loop also leaves the
    // second document stored, which the logger built after it then uses.
    for (const json& stored : {json{{"sdn_id", ""}, {"node_id", 12}}, json{{"node_id", 12}}}) {
        SCOPED_TRACE(stored.dump());
        credentials(stored);
        EXPECT_FALSE(this->logger()->sdn_id);
    }
    write_file("/etc/vesk/log_files", R"({"interval_interface": 30})");
    auto logger = this->logger();
    counters({{"eth1", 1, 1}});
    on_pause_ = [this] {
        if (pauses_.size() == 3) throw StopLoop{};
    };
    mark(kErrors);
    EXPECT_THROW(logger->run(), StopLoop);
    // After a failed cycle the loop pauses for 1 second and not for the 30 from the settings file.
    EXPECT_EQ(pauses_, (std::vector<double>{1, 1, 1}));
    const auto lines = new_lines(kErrors);
    // One line for each failed cycle: the error is caught inside run(), logged, and the loop goes
    // on.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("ERROR | Interface Log: Error Occured: ", 0), 0u) << line;
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(logger->interfaces) << "the readings survive the restart";
}

}  // namespace
