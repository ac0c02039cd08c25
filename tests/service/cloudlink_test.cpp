/*
 * Checks the helpers that prepare the node's Kafka link and read values for it. The credentials
 * come from a registration file, which Cloud reads when they are first needed, and
 * complete_settings merges them with a section of the settings file, adding the topic and, for the
 * consumer, the group. LinkFiles supplies both files, and the failure tests overwrite them case by
 * case. The remaining tests need no files: they give timestamps, numbers and log values straight
 * to the parsing and masking functions.
 */
#include "service/cloudlink.hpp"

#include "link_fakes.hpp"
#include "tests/support/secret_names.hpp"

#include <gtest/gtest.h>

namespace {

using library::helper::api::Cloud;
using library::helper::api::MissingCredentials;
using service::cloudlink::json;
using vesk::testing::LinkFiles;
using vesk::testing::write_file;

TEST(CloudCredentials, ReadFromRegistrationAndRequired) {
    auto files = LinkFiles::make("cloud", "127.0.0.1:1");
    Cloud cloud(files.registration());
    EXPECT_EQ(cloud.id(), "node-client");
    EXPECT_EQ(cloud.secret(), "s3cret-value");

    // Both fields must be non-empty strings. The number 5 is refused as a secret, not turned into
    // the text "5".
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"no secret", R"({"client_id": "x"})"},
        {"empty id", R"({"client_id": "", "client_secret": "y"})"},
        {"not JSON", "client_id=x"},
        {"number secret", R"({"client_id": "x", "client_secret": 5})"},
    };
    for (const auto& [name, text] : bad) {
        // The file is rewritten before a new Cloud is built, so each case starts without
        // credentials read from an earlier text.
        write_file(files.registration(), text);
        // Built without reading; the first need of the credentials fails.
        Cloud unregistered{files.registration()};
        // Either getter needs the whole registration to be valid: in the first case id() throws
        // although "x" is present, because the secret is missing. The second call shows that one
        // failed read does not let the next one through.
        EXPECT_THROW(unregistered.id(), MissingCredentials) << name;
        EXPECT_THROW(unregistered.secret(), MissingCredentials) << name;
    }
    // An absent file raises the same exception type as a broken one, so callers can handle both
    // alike.
    EXPECT_THROW(Cloud{files.dir / "absent.json"}.id(), MissingCredentials);
}

TEST(KafkaSettings, CompletedWithNodeCredentialsGroupAndTopic) {
    auto files = LinkFiles::make("settings", "127.0.0.1:9092");
    Cloud cloud(files.registration());
    // Node 34 gives the group "node_34" and the topic "main.node_34".
    auto consumer = service::cloudlink::complete_settings(files.settings(), "consumer", 34, cloud, true);
    EXPECT_EQ(consumer["topic"], "main.node_34");
    // The whole object is compared, so a lost or additional key fails the test, and so does a
    // number such as 6000 turned into text.
    EXPECT_EQ(consumer["config"],
              json::parse(R"({"bootstrap.servers": "127.0.0.1:9092", "group.id": "node_34",
        "auto.offset.reset": "earliest", "ssl.key.password": "file-secret", "session.timeout.ms": 6000, "log_level": 2,
        "sasl.username": "node-client", "sasl.password": "s3cret-value"})"));

    // The producer is completed with false as the last argument and gets no group.id, a setting
    // that belongs to Kafka consumers. It still gets the topic and the credentials.
    auto producer = service::cloudlink::complete_settings(files.settings(), "producer", 34, cloud, false);
    EXPECT_EQ(producer["topic"], "main.node_34");
    EXPECT_FALSE(producer["config"].contains("group.id"));
    EXPECT_EQ(producer["config"]["sasl.password"], "s3cret-value");
}

TEST(KafkaSettings, BrokenFilesAreErrors) {
    auto files = LinkFiles::make("settings-bad", "x:1");
    Cloud cloud(files.registration());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"consumer without config", R"({"consumer": {"topic": "t"}})"},
        {"empty consumer", R"({"consumer": {}})"},
        {"null consumer", R"({"consumer": null})"},
        {"no consumer", R"({"producer": {"config": {}}})"},
        {"config not a map", R"({"consumer": {"config": "x"}})"},
        {"not JSON", R"({"consumer": {"config": {"ssl.key.password": "hunter2" )"},
        {"a list", "[]"},
    };
    // A file without the section or its config, or none at all, is refused
    // with what the file must hold.
    const std::string shape =
        " must hold {\"consumer\": {\"config\": {...}}, \"producer\": {\"config\": {...}}}, each \"config\" "
        "the Kafka client's settings from the node's registration at the cloud (bootstrap.servers and the "
        "like); the node adds sasl.username and sasl.password (from its cloud registration), group.id and "
        "the topic";
    for (const auto& [name, text] : cases) {
        write_file(files.settings(), text);
        try {
            service::cloudlink::complete_settings(files.settings(), "consumer", 1, cloud, true);
            // Reached only when nothing was thrown. The failure is recorded without ending the
            // loop, so the other cases still run.
            ADD_FAILURE() << name << ": no error";
        } catch (const std::exception& error) {
            const std::string what = error.what();
            // A JSON parser's message can quote the input near the error. The broken text stops
            // just after a password for that reason, and the message must not repeat it.
            EXPECT_EQ(what.find("hunter2"), std::string::npos) << name << ": " << what;
            // Text that is not JSON is held to the secrecy check alone. The other cases must also
            // name the file and the shape it needs, found as a substring because the words before
            // it differ by case.
            if (std::string_view(name) != "not JSON") {
                EXPECT_NE(what.find("; " + files.settings().string() + shape), std::string::npos)
                    << name << ": " << what;
            }
        }
    }
    const auto none = files.dir / "none.json";
    try {
        service::cloudlink::complete_settings(none, "consumer", 1, cloud, true);
        ADD_FAILURE() << "no error without the file";
    } catch (const std::exception& error) {
        // Without a file the full message is fixed: the system's error 2 with the path, then the
        // same path and shape as above.
        EXPECT_EQ(std::string(error.what()),
                  "[Errno 2] No such file or directory: '" + none.string() + "'; " + none.string() + shape);
    }
}

TEST(CreatedAt, TwoDigitSecondsAndOptionalFraction) {
    using namespace std::chrono;
    // Builds the expected UTC instant by subtracting the offset from the local time. With -05:00
    // the offset is -300 minutes, so 09:42:51 becomes 14:42:51; with +0130, 23:59:59.999999
    // becomes 22:29:59.999999.
    auto at = [](int h, int m, int s, int us, int offset_minutes = 0) {
        return sys_days(year{2023} / June / 19) + hours(h) + minutes(m) + seconds(s) + microseconds(us) -
               minutes(offset_minutes);
    };
    // The first two digits after the last colon are the seconds and up to six more are the
    // fraction, filled with zeros on the right. So "5125" is 51 s and 250000 µs, and "515" is 51 s
    // and 500000 µs.
    const std::vector<std::tuple<const char*, sys_time<microseconds>>> good = {
        {"2023-06-19T09:42:51123456+0000", at(9, 42, 51, 123456)},
        {"2023-06-19T09:42:51-05:00", at(9, 42, 51, 0, -300)},
        {"2023-06-19T09:42:5125+00:00", at(9, 42, 51, 250000)},
        {"2023-06-19T09:42:515Z", at(9, 42, 51, 500000)},
        {"2023-06-19T09:42:51Z", at(9, 42, 51, 0)},
        {"2023-06-19T23:59:59999999+0130", at(23, 59, 59, 999999, 90)},
    };
    for (const auto& [text, expected] : good)
        EXPECT_EQ(service::cloudlink::parse_created_at(text), expected) << text;

    // The later entries have the right shape but values out of range: 30 February, hour 24, minute
    // 60, second 60 and an offset of 24 hours. They must be refused, not rolled over into the next
    // unit.
    const char* bad[] = {
        "2023-06-19T09:42:51.123456+0000",  // a point before the fraction
        "2023-06-19 09:42:51123456+0000",   // a blank for T
        "2023-06-19T09:42:511234567+0000",  // seven fraction digits
        "2023-06-19T09:42:5+0000",          // one-digit seconds
        "2023-06-19T09:42:51",              // no offset
        "2023-06-19T09:42:51+0000 ",        // text after the offset
        "2023-02-30T09:42:51Z",             // no such day
        "2023-06-19T24:00:00Z",
        "2023-06-19T09:60:00Z",
        "2023-06-19T09:42:60Z",
        "2023-06-19T09:42:51+2400",
        "",
    };
    for (const char* text : bad)
        EXPECT_THROW(service::cloudlink::parse_created_at(text), std::invalid_argument) << text;
}

TEST(WholeNumber, IntegersAndDigitTexts) {
    EXPECT_EQ(service::cloudlink::whole_number(12), 12);
    EXPECT_EQ(service::cloudlink::whole_number("12"), 12);
    EXPECT_EQ(service::cloudlink::whole_number(" -7 "), -7);
    // A JSON number loses its fraction, so 60.9 gives 60, while the text "1.5" below is refused.
    EXPECT_EQ(service::cloudlink::whole_number(60.9), 60);
    // The twenty-digit text is beyond the 64-bit range and must raise an error instead of
    // wrapping. A boolean is refused although C++ would convert it to 1.
    for (const json& bad : {json("abc"), json(""), json("1.5"), json("12a"), json(nullptr), json(true),
                            json("99999999999999999999"), json::object()})
        EXPECT_THROW(service::cloudlink::whole_number(bad), std::invalid_argument) << bad.dump();
}

TEST(Masking, LogTextsMaskEverySecretName) {
    vesk::testing::expect_secret_names_masked(
        service::cloudlink::log_text(vesk::testing::secret_names_record()), "log_text");
    // The Kafka settings as the start line shows them.
    const auto settings = json::parse(R"({"config": {"sasl.password": "p1", "sasl.username": "u",
        "ssl.key.password": "p2", "ssl.key.pem": "PEM"}, "key": null})");
    // The secrets sit one level down, under "config", so masking has to reach nested objects. The
    // user name and the null key must stay readable.
    const auto text = service::cloudlink::log_text(settings);
    for (const char* secret : {"p1", "p2", "PEM"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const char* kept : {"\"u\"", "\"key\": null"}) EXPECT_NE(text.find(kept), std::string::npos) << text;
    // A string that is not valid JSON comes back as a quoted JSON string, without an exception.
    EXPECT_EQ(service::cloudlink::log_text(json("not json {")), "\"not json {\"");
    // Read as JSON, this text would nest 100000 arrays. A parser or walker recursing once per
    // level could exhaust the stack, which ends the test program instead of throwing.
    std::string deep(100000, '[');
    EXPECT_NO_THROW(service::cloudlink::log_text(json(deep)));
}

}  // namespace
