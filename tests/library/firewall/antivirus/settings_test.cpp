// The antivirus settings (stored size, fetch from the stand-in cloud,
// whitelist, save) and the squidclamav configuration file.

#include <sched.h>

#include "av_fixture.hpp"
#include "platform/taskq/app.hpp"
#include "platform/taskq/message.hpp"
#include "tests/support/in_child.hpp"

namespace av_test {
namespace {

using library::firewall::antivirus::SettingsError;
using vesk::testing::redis;

// The messages queued on the task queue's default list (database 3).
std::vector<platform::taskq::TaskMessage> queued() {
    // Stays empty when the list is missing or drained, so callers can test for "nothing queued"
    // with empty().
    std::vector<platform::taskq::TaskMessage> messages;
    // LRANGE from 0 to -1 reads the whole list without taking anything off it, so calling this
    // twice gives the same messages and a test must delete the list itself to start afresh.
    const std::string raw = redis({"LRANGE", "celery", "0", "-1"}, vesk::testing::kRedisPort, 3);
    if (raw.empty()) return messages;
    std::istringstream lines(raw);
    // One line of the reply is one encoded message; this holds as long as an encoded message has
    // no raw line feed in it.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) messages.push_back(platform::taskq::decode(line).message);
    return messages;
}

// Replaces the whole "clamav" document, since "." is its root: keys other than max_fs are gone
// afterwards. The size keeps its JSON type, so 10 and "10" are stored as different values.
void store_size(const json& size) {
    library::database::kvlink::RedisClient("config").connection().json_set("clamav", ".",
                                                                           json{{"max_fs", size}});
}

using SettingsTest = AvTest;

// The constructor reads the stored size as it is into max_size_in_kb and derives max_file_size
// from it by multiplying by 1024, with 500000 standing in when there is no usable size.
TEST_F(SettingsTest, StoredSizeAtConstruction) {
    struct Case {
        const char* name;
        std::optional<json> stored;
        long long max_file_size;
    };
    // 10 and "10" both give 10 * 1024 = 10240. The number 0 and the empty text count as no size
    // and give 500000, but the text "0" is not empty, so it is converted and gives 0 * 1024 = 0.
    const std::vector<Case> cases = {
        {"none", std::nullopt, 500000},
        {"10", 10, 10240},
        {"text 10", "10", 10240},
        {"0", 0, 500000},
        {"text 0", "0", 0},
        {"empty text", "", 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::flush_redis();
        if (c.stored) store_size(*c.stored);
        Antivirus settings;
        // With nothing stored the field is a JSON null, not 0 or an empty text.
        EXPECT_EQ(settings.max_size_in_kb, c.stored.value_or(nullptr));
        EXPECT_EQ(settings.max_file_size, c.max_file_size);
        EXPECT_EQ(settings.fields(), json({{"max_size_in_kb", c.stored.value_or(nullptr)},
                                           {"max_file_size", c.max_file_size},
                                           {"settings_file", "/tmp/VESK_CONFIG/antivirus_settings"},
                                           {"file_types", json::array()}}));
    }
    // A text that is not a number stops construction instead of falling back to 500000, and a
    // Clamav cannot be built on such a store either.
    store_size("ten");
    EXPECT_THROW(Antivirus{}, SettingsError);
    EXPECT_THROW(Clamav{}, SettingsError);
}

// Without a worker the save task is queued and never answered: the fetch
// waits its (shortened) bound; what matters here is what it queued.
TEST_F(SettingsTest, FetchKeepsTheSectionWritesTheWhitelistAndHandsTheSizeToTheSave) {
    struct Case {
        const char* name;
        std::string body;
        json size;
        json types;
        std::string whitelist;
    };
    // The section may arrive as an object or as JSON text inside the JSON. A size given as text
    // stays text all the way into the queued message; the default of 50 is a number.
    const std::vector<Case> cases = {
        {"section as JSON text",
         R"({"configurations": {"antivirus": "{\"max_file_size\": 10, \"file_types\": [\"exe\", \"zip\"]}"}})",
         10,
         {"exe", "zip"},
         "exe\nzip\n"},
        {"size as text, no types", R"({"configurations": {"antivirus": {"max_file_size": "20"}}})", "20",
         json::array(), ""},
        {"missing size gives 50",
         R"({"configurations": {"antivirus": {"file_types": ["pdf"]}}})",
         50,
         {"pdf"},
         "pdf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // queued() does not consume messages, so without this the second case would find two and
        // fail the count of one.
        redis({"DEL", "celery"}, vesk::testing::kRedisPort, 3);
        std::error_code ignored;
        // The case without types expects no whitelist file at all, so the one written by the case
        // before it has to go first.
        fs::remove(kWhitelist, ignored);
        cloud_.clear();
        cloud_.on("GET", "/sites/12", CannedReply{200, c.body});
        Antivirus settings;
        // Nobody answers the task here, so every case waits this long in full.
        settings.save_wait_seconds = 0.5;
        json parent = json::object();
        // The timeout comes last: the fields are set, the whitelist is written and the task is
        // queued before the wait begins, which is why all of it can be checked after the throw.
        EXPECT_THROW(settings.request_antivirus_options(parent), platform::taskq::TaskTimeout);
        EXPECT_EQ(settings.max_size_in_kb, c.size);
        EXPECT_EQ(settings.file_types, c.types);
        // A fetched 10 would make 10240, but the derived limit is worked out in the constructor
        // and keeps its value from there.
        EXPECT_EQ(settings.max_file_size, 500000) << "not recomputed";
        if (c.whitelist.empty())
            EXPECT_FALSE(fs::exists(kWhitelist));
        else
            EXPECT_EQ(read_file(kWhitelist), c.whitelist);
        const auto messages = queued();
        // Asserted, not expected, because the lines below index the first message.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].task, "antivirus.save_settings");
        // The size travels in the message itself with its type unchanged, so the process that
        // saves it needs nothing from this object.
        EXPECT_EQ(messages[0].kwargs["payload"]["data"], json({{"max_size_in_kb", c.size}}));
        EXPECT_EQ(messages[0].id, messages[0].kwargs["id"]);
        ASSERT_EQ(cloud_.requests().size(), 1u);
        EXPECT_EQ(cloud_.requests()[0].path, "/sites/12");
    }
}

// An answer is checked in full before anything is written: a bad size or list entry must leave the
// object, the whitelist, the store and the queue as they were. An empty answer is no error and
// gives false.
TEST_F(SettingsTest, FetchThatCannotUseTheAnswerChangesNothing) {
    // The old whitelist and the stored 7 are there to make any change visible.
    write_file(kWhitelist, "old\n");
    store_size(7);
    struct Case {
        const char* name;
        std::string body;
        bool raises;
    };
    // The two values with a line feed would otherwise start a line of their own in files that are
    // read line by line.
    const std::vector<Case> cases = {
        {"empty answer", "", false},
        {"hostile size", R"({"configurations": {"antivirus": {"max_file_size": "10\nredirect x"}}})", true},
        {"fractional size", R"({"configurations": {"antivirus": {"max_file_size": 10.5}}})", true},
        {"entry with a line feed",
         R"({"configurations": {"antivirus": {"file_types": ["exe\nredirect x"]}}})", true},
        {"entry not a text", R"({"configurations": {"antivirus": {"file_types": [5]}}})", true},
        {"map for the list", R"({"configurations": {"antivirus": {"file_types": {"a": "exe"}}}})", true},
        {"section text not JSON", R"({"configurations": {"antivirus": "{nope"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.on("GET", "/sites/12", CannedReply{200, c.body});
        Antivirus settings;
        json parent = json::object();
        if (c.raises)
            EXPECT_ANY_THROW(settings.request_antivirus_options(parent));
        else
            EXPECT_EQ(settings.request_antivirus_options(parent), false);
        EXPECT_EQ(settings.max_size_in_kb, 7);
        EXPECT_EQ(settings.file_types, json::array());
        EXPECT_EQ(read_file(kWhitelist), "old\n");
        EXPECT_EQ(config_doc("clamav"), json({{"max_fs", 7}}));
        EXPECT_TRUE(queued().empty());
    }
    // A refused connection raises; without a site id nothing is asked.
    write_file("/etc/vesk/service_urls.json",
               platform::json_text::indented(json{{"config", "http://127.0.0.1:1/"}}, 4));
    // Port 1 has no listener, so the connection is refused at once.
    json parent = json::object();
    EXPECT_THROW(Antivirus().request_antivirus_options(parent), library::helper::api::RequestError);
    write_file("/etc/vesk/service_urls.json",
               platform::json_text::indented(json{{"config", cloud_.url() + "/"}}, 4));
    cloud_.clear();
    library::database::kvlink::RedisClient("config").connection().json_del("credential");
    EXPECT_ANY_THROW(Antivirus().request_antivirus_options(parent));
    EXPECT_TRUE(cloud_.requests().empty());
}

// Saving writes the size to the store and to an environment variable of this process; the store
// keeps the JSON type while the variable holds plain text.
TEST_F(SettingsTest, SaveStoresTheGivenSizeElseTheObjectsOwn) {
    Antivirus settings;
    settings.max_size_in_kb = "30";
    EXPECT_TRUE(settings.save_settings());
    EXPECT_EQ(config_doc("clamav"), json({{"max_fs", "30"}}));
    EXPECT_STREQ(std::getenv("VESK_AV_max_file_size"), "30");
    EXPECT_TRUE(settings.save_settings(json(40)));
    EXPECT_EQ(config_doc("clamav"), json({{"max_fs", 40}}));
    EXPECT_STREQ(std::getenv("VESK_AV_max_file_size"), "40");
    // The size is checked before the store is touched, so the 40 saved above survives.
    EXPECT_THROW(settings.save_settings(json("4\n0")), SettingsError);
    EXPECT_EQ(config_doc("clamav"), json({{"max_fs", 40}}));
    Antivirus fresh;
    // The new object has read 40 from the store, so the field must be cleared by hand. A null size
    // is saved as JSON null and appears as "None" in the environment.
    fresh.max_size_in_kb = nullptr;
    fresh.save_settings();
    EXPECT_EQ(config_doc("clamav"), json({{"max_fs", nullptr}}));
    EXPECT_STREQ(std::getenv("VESK_AV_max_file_size"), "None");
}

// A Cloud (and so a Clamav) can be built on a node that is not registered.
TEST_F(SettingsTest, ControlObjectBuildsWithoutARegistration) {
    // The registration is first needed by the fetch, so a missing one shows there as
    // MissingCredentials and not in a constructor.
    fs::remove("/etc/vesk/cloud_registration.json");
    EXPECT_NO_THROW(Clamav{});
    json parent = json::object();
    EXPECT_THROW(Antivirus().request_antivirus_options(parent), library::helper::api::MissingCredentials);
}

// Runs `body` in a child with a network of its own: a bridge with an
// address and, when `route`, a route towards 8.8.8.8. The Redis connection is
// opened before the switch and reused.
std::string in_own_network(bool route, const std::function<std::string()>& body) {
    return vesk::testing::run_in_child([&] {
        // A socket stays in the network namespace it was created in, so this connection still
        // reaches Redis after the switch, while a new one would meet an empty loopback. The value
        // read is not used.
        library::database::kvlink::RedisClient("config").connection().json_get("clamav", "max_fs");
        // Failures come back as text, so the caller's comparison with "ok" shows which step went
        // wrong. The child alone changes its network; files it writes are seen by the parent.
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
        std::string setup =
            "ip link set lo up && ip link add avbr0 type bridge && "
            "ip addr add 192.0.2.10/24 dev avbr0 && ip link set avbr0 up";
        // The gateway lies inside the bridge's /24, so the kernel accepts the route although no
        // host answers there. The bridge's address is the one expected in the redirect line.
        if (route) setup += " && ip route add 8.8.8.8/32 via 192.0.2.1 dev avbr0";
        if (vesk::testing::sh(setup).status != 0) return std::string("network set-up failed");
        return body();
    });
}

TEST_F(SettingsTest, GenerationRendersBacksUpAndRestores) {
    store_size(10);
    write_file(kWhitelist, "exe\nzip\n");
    const std::string conf = "/etc/c-icap/squidclamav.conf";
    const std::string backup = "/etc/vesk/backup/squidclamav.conf.backup";

    // Without a backup, restoring gives false and creates no configuration file.
    EXPECT_FALSE(Clamav::restore()) << "no backup yet";
    EXPECT_FALSE(fs::exists(conf));
    const std::string first = in_own_network(true, [] {
        Clamav().generate_configuration();
        return std::string("ok");
    });
    ASSERT_EQ(first, "ok");
    EXPECT_FALSE(fs::exists(backup)) << "the first generation had nothing to back up";
    const std::string rendered = read_file(conf);
    // The stored 10 appears twice, as 10 * 1024 = 10240K and as 10 MB, and each whitelist line
    // becomes one anchored pattern.
    for (const char* line : {"maxsize 10240K\n", "redirect http://192.0.2.10:9999/\n", "abortcontent ^exe$\n",
                             "abortcontent ^zip$\n", "(10 MB)", "/tmp/VESK_CONFIG/antivirus_settings"})
        EXPECT_NE(rendered.find(line), std::string::npos) << line << "\n" << rendered;

    // The second generation moves the limit to 20 * 1024 = 20480K, so the backup and the new file
    // can be told apart.
    store_size(20);
    ASSERT_EQ(in_own_network(true,
                             [] {
                                 Clamav().generate_configuration();
                                 return std::string("ok");
                             }),
              "ok");
    EXPECT_EQ(read_file(backup), rendered);
    EXPECT_NE(read_file(conf).find("maxsize 20480K\n"), std::string::npos);

    EXPECT_TRUE(Clamav::restore());
    EXPECT_EQ(read_file(conf), rendered);

    // No route to the resolver: the write fails and the file stays.
    const std::string failed = in_own_network(false, [] {
        // The store still holds 20, so a write that went through would show as 20480K instead of
        // the restored 10240K.
        Clamav().write_configuration();
        return std::string("written");
    });
    // The child's exception arrives as text with this prefix; rfind from position 0 matches only
    // at the start.
    EXPECT_EQ(failed.rfind("exception: ", 0), 0u) << failed;
    EXPECT_EQ(read_file(conf), rendered);
}

// A size fetched in one process and saved in another reaches the file
// generated in a third: the size travels with the save task and the
// generation reads the store and the whitelist file.
TEST_F(SettingsTest, FetchedSizeAndTypesReachTheFileAcrossProcesses) {
    cloud_.on("GET", "/sites/12",
              CannedReply{
                  200, R"({"configurations": {"antivirus": {"max_file_size": 15, "file_types": ["iso"]}}})"});
    const std::string fetched = vesk::testing::run_in_child([] {
        Antivirus settings;
        settings.save_wait_seconds = 0.5;
        json parent = json::object();
        // The timeout is expected, as no worker runs; the task is already queued by then and the
        // parent reads it from Redis.
        try {
            settings.request_antivirus_options(parent);
        } catch (const platform::taskq::TaskTimeout&) {
        }
        return std::string("fetched");
    });
    ASSERT_EQ(fetched, "fetched");
    const auto messages = queued();
    ASSERT_EQ(messages.size(), 1u);
    // Taken from the message and not written out again, so the save below gets exactly what the
    // fetch sent.
    const json size = messages[0].kwargs["payload"]["data"]["max_size_in_kb"];
    // The save task's body in another process: a fresh settings object.
    ASSERT_EQ(vesk::testing::run_in_child(
                  [&] { return std::string(Antivirus().save_settings(size) ? "saved" : "no"); }),
              "saved");
    ASSERT_EQ(in_own_network(true,
                             [] {
                                 Clamav().write_configuration();
                                 return std::string("ok");
                             }),
              "ok");
    const std::string rendered = read_file("/etc/c-icap/squidclamav.conf");
    // 15 * 1024 = 15360; the size came through the store and the type through the whitelist file.
    EXPECT_NE(rendered.find("maxsize 15360K\n"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("abortcontent ^iso$\n"), std::string::npos) << rendered;
}

}  // namespace
}  // namespace av_test
