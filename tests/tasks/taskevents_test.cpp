/*
 * Checks how generate_event_data builds event records: fresh ones filled from defaults, options
 * and the node's identifiers, and derived ones made by rewriting a parent record. Identifiers come
 * through an installed reader and are cached across calls, so that cache, the reader and the
 * warning sink are state shared between tests. A test that depends on identifiers therefore resets
 * the cache and installs its reader before the first record is made. Some tests read a credential
 * document from the store, others count reads in memory. The remaining ones cover text forms, time
 * stamps and new ids directly.
 */
#include "tasks/taskevents.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "library/database/kvlink.hpp"
#include "tests/support/servers.hpp"

using namespace tasks::taskevents;
using Clock = std::chrono::system_clock;

namespace {

// Collects keys in the map's own iteration order, so comparing two results checks the order of the
// fields as well as their presence.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// Writes at the root path, so a second call replaces the whole document instead of merging into
// it.
void store_credential(const json& document) {
    library::database::kvlink::RedisClient("config").connection().json_set("credential", ".", document);
}

// Each test starts with empty stores, an empty identity cache, the node's
// credential document as the source of identifiers and warnings collected.
class EventData : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // The cache outlives a test. Without this reset, identifiers found by an earlier test
        // would be used and the credential document of this one would not be read.
        reset_identity_cache();
        // Replaces whatever reader an earlier test left installed, such as one that counts or
        // throws.
        set_identity_reader(credential_identity_reader());
        set_warning_sink([this](const std::string& line) { warnings.push_back(line); });
    }
    std::vector<std::string> warnings;
};

// Counts the reads of each identifier and answers with what the test sets.
struct CountingReader {
    // Tests fill these by designated initializers, so the struct has to stay an aggregate and the
    // fields have to keep this order.
    std::optional<long long> sdn, site, node;
    int sdn_reads = 0, site_reads = 0, node_reads = 0;
    // The lambdas work on this object's own fields, so the object must stay alive and in place
    // while the reader is in use. Their order is sdn, site, node.
    IdentityReader reader() {
        return {[this] {
                    ++sdn_reads;
                    return sdn;
                },
                [this] {
                    ++site_reads;
                    return site;
                },
                [this] {
                    ++node_reads;
                    return node;
                }};
    }
};

// The fixed 4 is the UUID version, and [89ab] covers the digits whose top two bits are 10, the
// standard variant. Upper-case digits do not match.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The fraction is either absent or exactly six digits, because a time on a whole second is written
// without one.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)");

}  // namespace

TEST_F(EventData, FreshRecordOfThisNodeWithEveryDefaultInOrder) {
    // Numbers and text are mixed on purpose: 34 and "1" must both come out as text in the record.
    store_credential({{"node_id", 34}, {"site_id", "1"}, {"sdn_id", 23}});
    const json record = generate_event_data({.event = "system.heartbeat"});

    EXPECT_EQ(keys_of(record), (std::vector<std::string>{
                                   "id", "sdn_id", "site_id", "correlation_id", "initiator_event_id",
                                   "omitter_event_id", "type", "source", "destination", "event", "status",
                                   "payload", "is_async", "timeouts", "delay", "created_at", "updated_at"}));
    const std::string id = record["id"];
    EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
    // Leaves out id and the two time stamps, which differ on each run; correlation_id is compared
    // with the id just generated.
    const json expected_rest = {
        {"sdn_id", "23"},
        {"site_id", "1"},
        {"correlation_id", id},
        {"initiator_event_id", ""},
        {"omitter_event_id", ""},
        {"type", "request"},
        {"source", {{"id", "34"}, {"type", "node"}}},
        {"destination", {{"id", "34"}, {"type", "node"}}},
        {"event", "system.heartbeat"},
        {"status", "in_progress"},
        {"payload",
         {{"success", nullptr}, {"message", {{"code", ""}, {"text", ""}}}, {"data", json::object()}}},
        {"is_async", false},
        {"timeouts", {{"delivery", nullptr}, {"task", nullptr}}},
        {"delay", 0},
    };
    for (const auto& [key, value] : expected_rest.items()) {
        EXPECT_EQ(record[key], value) << key;
        // The serialized text also shows the order inside nested maps such as payload, which the
        // key list above does not reach.
        EXPECT_EQ(record[key].dump(), value.dump()) << key << ": member order";
    }
    EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(), kStamp)) << record["created_at"];
    // Equality holds down to the microsecond, so both fields have to come from one clock reading;
    // two readings could differ.
    EXPECT_EQ(record["created_at"], record["updated_at"]);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(EventData, IdentifiersAreReadUntilKnownThenNeverAgain) {
    // Not provisioned yet: "None" everywhere, nothing logged, asked again next time.
    const json early = generate_event_data({.event = "system.monitor"});
    for (const char* key : {"sdn_id", "site_id"}) EXPECT_EQ(early[key], "None") << key;
    EXPECT_EQ(early["source"]["id"], "None");
    EXPECT_EQ(early["destination"]["id"], "None");
    // A missing credential document counts as "not known yet", unlike a value that cannot be
    // converted, which does produce a warning.
    EXPECT_TRUE(warnings.empty());

    store_credential({{"node_id", "34"}, {"site_id", 1}, {"sdn_id", "23"}});
    const json first = generate_event_data({.event = "system.monitor"});
    EXPECT_EQ(first["sdn_id"], "23");
    EXPECT_EQ(first["source"]["id"], "34");

    // Known values are cached for the life of the process.
    store_credential({{"node_id", 99}, {"site_id", 99}, {"sdn_id", 99}});
    const json second = generate_event_data({.event = "system.monitor"});
    EXPECT_EQ(second["destination"]["id"], "34");
    EXPECT_EQ(second["site_id"], "1");
    // Only the identifiers are cached; each fresh record still gets an id and a correlation_id of
    // its own.
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_NE(second["correlation_id"], first["correlation_id"]);
}

TEST_F(EventData, FirstCallAloneReadsTheStore) {
    CountingReader counting{.sdn = 23, .site = 1, .node = 34};
    set_identity_reader(counting.reader());
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.insert(generate_event_data({.event = "x.y"})["id"].get<std::string>());
    // Three distinct ids show that three separate records were made, so the single reads below are
    // due to the cache.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(counting.sdn_reads, 1);
    EXPECT_EQ(counting.site_reads, 1);
    EXPECT_EQ(counting.node_reads, 1);
}

// Caching works per identifier: with sdn at 0 and node at 34, two calls read sdn twice but node
// once.
TEST_F(EventData, ZeroCountsAsUnknownAndIsAskedAgain) {
    CountingReader counting{.sdn = 0, .site = 1, .node = 34};
    set_identity_reader(counting.reader());
    generate_event_data({.event = "x.y"});
    generate_event_data({.event = "x.y"});
    EXPECT_EQ(counting.sdn_reads, 2);
    EXPECT_EQ(counting.node_reads, 1);
}

TEST_F(EventData, ReadFailureIsLoggedAndTheRecordIsMadeAllTheSame) {
    // Only node_id is unusable here, so the other two must still be filled in and exactly one
    // warning logged.
    store_credential({{"node_id", "not a number"}, {"site_id", 1}, {"sdn_id", 23}});
    const json record = generate_event_data({.event = "system.monitor"});
    EXPECT_EQ(record["source"]["id"], "None");
    EXPECT_EQ(record["site_id"], "1");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the line is the conversion error's own
    // text and is left open.
    EXPECT_EQ(warnings[0].rfind("node_id could not handle. ex: ", 0), 0u) << warnings[0];

    // A store that cannot answer: every identifier is logged, nothing cached.
    reset_identity_cache();
    warnings.clear();
    set_identity_reader(
        {[]() -> std::optional<long long> { throw std::runtime_error("Connection refused"); },
         []() -> std::optional<long long> { throw std::runtime_error("Connection refused"); },
         []() -> std::optional<long long> { throw std::runtime_error("Connection refused"); }});
    const json offline = generate_event_data({.event = "system.monitor"});
    EXPECT_EQ(offline["sdn_id"], "None");
    EXPECT_EQ(warnings, (std::vector<std::string>{"sdn_id could not handle. ex: Connection refused",
                                                  "site_id could not handle. ex: Connection refused",
                                                  "node_id could not handle. ex: Connection refused"}));
}

TEST(EventDataOptions, OptionsOverrideDefaultsIdsInTextForm) {
    reset_identity_cache();
    CountingReader counting{.sdn = 23, .site = 1, .node = 34};
    set_identity_reader(counting.reader());
    // The reader holds 23, 1 and 34, and the options give other values, so a field filled from the
    // wrong place shows up below.
    const json record = generate_event_data({.event = "vpn.sync",
                                             .payload_data = json{{"k", 1}},
                                             .id = 5,
                                             .sdn_id = nullptr,
                                             .site_id = 7,
                                             .correlation_id = 8,
                                             .type = "response",
                                             .source_id = "cloud-1",
                                             .source_type = "cloud",
                                             .destination_id = 12,
                                             .payload_success = true,
                                             .payload_code = "E1",
                                             .payload_message = "hi",
                                             .is_async = true,
                                             .timeouts_delivery = 30,
                                             .delay = 4,
                                             .created_at = "c",
                                             .updated_at = "u"});
    EXPECT_EQ(record["id"], "5");
    EXPECT_EQ(record["correlation_id"], 8) << "taken unchanged, not in text form";
    // An explicit null is a given value, not an absent option: it becomes "None" and the reader's
    // 23 is not used.
    EXPECT_EQ(record["sdn_id"], "None");
    EXPECT_EQ(record["site_id"], "7");
    EXPECT_EQ(record["source"], (json{{"id", "cloud-1"}, {"type", "cloud"}}));
    // Only the destination id was given, so its type falls back to "node"; the task timeout below
    // likewise stays null.
    EXPECT_EQ(record["destination"], (json{{"id", "12"}, {"type", "node"}}));
    EXPECT_EQ(record["payload"].dump(),
              R"({"success":true,"message":{"code":"E1","text":"hi"},"data":{"k":1}})");
    EXPECT_EQ(record["timeouts"].dump(), R"({"delivery":30,"task":null})");
    EXPECT_EQ(record["delay"], 4);
    EXPECT_EQ(record["created_at"], "c");
    EXPECT_EQ(record["updated_at"], "u");

    // Without an id option the correlation_id equals the generated id. With one, it is a separate
    // new UUID, so callers cannot expect the two to match.
    const json by_id = generate_event_data({.event = "vpn.sync", .id = 5});
    EXPECT_EQ(by_id["id"], "5");
    EXPECT_TRUE(std::regex_match(by_id["correlation_id"].get<std::string>(), kUuid4)) << "new id, not 5";
}

// Null and booleans are spelled as Python's str() would spell them, and an empty string stays
// empty, so it remains distinct from null.
TEST(EventDataOptions, TextForms) {
    const std::vector<std::pair<json, std::string>> cases = {
        {23, "23"}, {-4, "-4"}, {nullptr, "None"}, {"abc", "abc"}, {"", ""}, {true, "True"}, {false, "False"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(text_form(value), text) << value.dump();
}

TEST(EventDataOptions, TimeStampFormsInLocalTime) {
    const char* saved = std::getenv("TZ");
    // Copied because the later setenv calls may invalidate the text getenv points to. After this,
    // the pointer serves only to tell whether TZ was set.
    const std::string saved_tz = saved ? saved : "";
    // 2023-06-19 09:42:51 UTC; a fixed zone five and a half hours east.
    const Clock::time_point base{std::chrono::seconds(1687167771)};
    using std::chrono::microseconds;
    struct Case {
        const char* zone;
        microseconds fraction;
        const char* stamp;
    };
    // POSIX zone strings count hours west of UTC, so "IST-5:30" lies east: 09:42:51 plus 5:30
    // gives 15:12:51, while "EST5" gives 04:42:51. A fraction is padded to six digits, so 5
    // microseconds become .000005, and zero leaves it out.
    const std::vector<Case> cases = {
        {"UTC0", microseconds(0), "2023-06-19 09:42:51"},
        {"UTC0", microseconds(5), "2023-06-19 09:42:51.000005"},
        {"UTC0", microseconds(999999), "2023-06-19 09:42:51.999999"},
        {"UTC0", microseconds(120000), "2023-06-19 09:42:51.120000"},
        {"IST-5:30", microseconds(0), "2023-06-19 15:12:51"},
        {"EST5", microseconds(1), "2023-06-19 04:42:51.000001"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed TZ; local time conversion need not look at the
        // variable again by itself.
        tzset();
        // A non-fatal check, so a mismatch does not leave the test before TZ is restored.
        EXPECT_EQ(time_stamp(base + c.fraction), c.stamp) << c.zone << " +" << c.fraction.count() << "us";
    }
    // An unset TZ and an empty one mean different zones, so an unset variable has to be removed
    // again, not set to "".
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(EventDataOptions, NewIdsAreVersionFourAndDistinct) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_event_id();
        // Stops at the first malformed id instead of reporting up to a thousand failures.
        ASSERT_TRUE(std::regex_match(id, kUuid4)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

// Supplies a complete parent record and an in-memory reader, so no store is needed. Several parent
// values differ from what a fresh record would hold, for example sdn_id "5" against the reader's
// 23, so a field wrongly refilled becomes visible. Its time stamps use a "T" and an offset, which
// kStamp does not match.
class ParentEvent : public ::testing::Test {
protected:
    void SetUp() override {
        reset_identity_cache();
        set_identity_reader(counting.reader());
        parent = {{"id", "P"},
                  {"sdn_id", "5"},
                  {"site_id", "6"},
                  {"correlation_id", "C"},
                  {"initiator_event_id", ""},
                  {"omitter_event_id", "O"},
                  {"type", "request"},
                  {"source", {{"id", "cloud"}, {"type", "cloud"}}},
                  {"destination", {{"id", "34"}, {"type", "node"}}},
                  {"event", "firewall.rebuild"},
                  {"status", "in_progress"},
                  {"payload",
                   {{"success", nullptr}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}}},
                  {"is_async", true},
                  {"timeouts", {{"delivery", 10}, {"task", 20}}},
                  {"delay", 3},
                  {"created_at", "2023-01-01T00:00:00.000000+00:00"},
                  {"updated_at", "2023-01-01T00:00:00.000000+00:00"}};
    }
    CountingReader counting{.sdn = 23, .site = 1, .node = 34};
    json parent;
};

TEST_F(ParentEvent, DerivedRecordIsTheParentChangedInPlace) {
    // A copy is needed because the call writes into parent itself.
    const json before = parent;
    // The id and sdn_id options are passed to show that they have no effect when a parent is
    // given.
    const json derived = generate_event_data({.event = "firewall.refresh",
                                              .payload_data = json{{"check", true}},
                                              .parent = &parent,
                                              .id = "ignored",
                                              .sdn_id = 99});
    EXPECT_EQ(derived, parent);
    // The parent's old id moves here before a new one takes its place, which links the derived
    // record to the one it came from.
    EXPECT_EQ(parent["initiator_event_id"], "P");
    EXPECT_TRUE(std::regex_match(parent["id"].get<std::string>(), kUuid4));
    EXPECT_EQ(parent["event"], "firewall.refresh");
    EXPECT_EQ(parent["payload"]["data"], (json{{"check", true}}));
    // The parent's original stamp does not fit this pattern, so a match proves the field was
    // rewritten.
    EXPECT_TRUE(std::regex_match(parent["updated_at"].get<std::string>(), kStamp));
    for (const char* kept : {"sdn_id", "site_id", "correlation_id", "omitter_event_id", "type", "source",
                             "destination", "status", "is_async", "timeouts", "delay", "created_at"})
        EXPECT_EQ(parent[kept], before[kept]) << kept;
    EXPECT_EQ(parent["payload"]["success"], nullptr);
    EXPECT_EQ(parent["payload"]["message"], before["payload"]["message"]);
    EXPECT_EQ(keys_of(parent), keys_of(before)) << "field order kept";
}

TEST_F(ParentEvent, SecondSubTaskChainsOnTheFirstOnesId) {
    generate_event_data({.event = "a.one", .parent = &parent});
    // Saved as a string of its own, since the next call overwrites parent["id"]. The chain runs
    // from "P" to this id and then to a third, under the same correlation_id "C".
    const std::string first_id = parent["id"];
    EXPECT_EQ(parent["payload"]["data"], json::object()) << "no data given: an empty map";
    generate_event_data({.event = "a.two", .parent = &parent});
    EXPECT_EQ(parent["initiator_event_id"], first_id);
    EXPECT_NE(parent["id"], first_id);
    EXPECT_EQ(parent["correlation_id"], "C");
}

TEST_F(ParentEvent, EmptyOrMissingParentGivesAFreshRecord) {
    json empty_map = json::object();
    json null_value = nullptr;
    // The cast gives all three list elements the type json*, which the deduced initializer list
    // requires.
    for (json* given : {&empty_map, &null_value, static_cast<json*>(nullptr)}) {
        const json record = generate_event_data({.event = "x.y", .parent = given});
        EXPECT_EQ(record["source"]["id"], "34");
        EXPECT_EQ(record["correlation_id"], record["id"]);
        // 17 is the number of fields in the full key list checked for a fresh record.
        EXPECT_EQ(record.size(), 17u);
    }
    // The fresh record is only returned; an empty map passed as parent is not filled in.
    EXPECT_EQ(empty_map, json::object());
}

TEST_F(ParentEvent, RefusedCallsLeaveTheParentUntouched) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
        bool with_event;
    };
    const std::vector<Case> cases = {
        {"no event", [](json&) {}, false},
        {"parent without id", [](json& p) { p.erase("id"); }, true},
        {"parent without payload", [](json& p) { p.erase("payload"); }, true},
        {"payload not a map", [](json& p) { p["payload"] = "text"; }, true},
    };
    for (const auto& c : cases) {
        // Called again for each case because the previous one may have removed or replaced fields
        // of parent.
        SetUp();
        c.spoil(parent);
        // Taken after the spoiling, so the comparison is with exactly what the call received.
        const json before = parent;
        EventOptions options{.parent = &parent};
        if (c.with_event) options.event = "x.y";
        EXPECT_THROW(generate_event_data(options), EventDataError) << c.what;
        // Holds only if all checks come before the first write: a missing payload found after the
        // id was replaced would leave a half-changed parent.
        EXPECT_EQ(parent, before) << c.what;
    }
    EXPECT_THROW(generate_event_data({}), EventDataError) << "fresh record without event";
}
