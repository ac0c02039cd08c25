// The setup API's routes for the node with the real utilities: system
// information and usage, shutdown and restart (the sandbox's shutdown stub),
// the connection checks against the stand-in cloud, the logs, the
// customization and the device look-up, with their failure answers and log
// lines.

#include <gtest/gtest.h>

#include <algorithm>

#include "library/helper/helper.hpp"
#include "tests/setupweb/api_client.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using namespace vesk::testing::setup_api;
using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;

// Checks the node routes by sending HTTP requests to a real API server that on_api() runs in a
// child process. Each script collects the replies, and whatever else can be seen only in the
// child, into one JSON object; that object comes back as text, and the parent compares it together
// with the system-log lines. Expectations inside the scripts are avoided for that reason. Settings
// changed in a script stay in the child, while files, database rows and stub scripts prepared
// beforehand are visible to both. The last test calls the failure guard directly, without a
// server. The command stubs are reset around each test because their calls and scripted answers
// are shared.
class SetupNodeApi : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
    }
    void TearDown() override { vesk::testing::reset_stubs(); }
};

// The success body as the tests compare it. exchange() parses a reply and the test dumps it again,
// so spacing in the reply does not matter, but the order of the keys does, because ordered_json
// keeps it.
std::string ok_body(const json& results) {
    return json{{"status", true}, {"results", results}}.dump();
}

TEST_F(SetupNodeApi, SystemInformationUsageShutdownAndRestart) {
    ApiNode node;
    vesk::testing::write_file("/opt/control.setvesk/version", "control-3.1.4\n");
    // Only the restart is made to fail; `shutdown -h now` keeps the stub's normal answer, so one
    // run covers both outcomes.
    vesk::testing::script_stub_call("shutdown", "-r now", {1, "", "restart refused"});
    const auto [told, lines] = on_api(node, [](httplib::Client& client, Api&) {
        json out = json::object();
        // Refused without a token: nothing runs.
        out["shutdown_no_token"] = call(client, {"POST", "/api/system/shutdown"});
        // Taken before the sign-in, to show that the 401 came without any command being run.
        out["calls_before"] = vesk::testing::stub_calls();
        const auto token = bearer(sign_in(client));
        out["information"] = call(client, {"GET", "/api/system/information", "", "", token});
        out["usage"] = call(client, {"GET", "/api/system/usage", "", "", token});
        // The wrong method with a valid token: it must give 405 and add no command to the list
        // read below.
        out["shutdown_get"] = call(client, {"GET", "/api/system/shutdown", "", "", token});
        out["shutdown"] = call(client, {"POST", "/api/system/shutdown", "", "application/json", token});
        out["restart"] = call(client, {"POST", "/api/system/restart", "", "application/json", token});
        out["calls"] = vesk::testing::stub_calls();
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["shutdown_no_token"]["status"], 401);
    EXPECT_EQ(told["calls_before"], json::array());

    const json& information = told["information"]["body"]["results"];
    EXPECT_EQ(told["information"]["status"], 200);
    EXPECT_EQ(told["information"]["body"]["status"], true);
    EXPECT_EQ(information["version"], "control-3.1.4");
    EXPECT_TRUE(information["hostname"].is_string());
    // Hostname, uptime and usage depend on the machine, so only their types and keys are checked.
    EXPECT_TRUE(information["uptime"].is_number_integer());

    const json& usage = told["usage"]["body"]["results"];
    EXPECT_EQ(told["usage"]["status"], 200);
    for (const char* key : {"cpu", "memory", "load", "disk"}) EXPECT_TRUE(usage.contains(key)) << key;
    EXPECT_TRUE(usage["disk"].contains("/"));

    EXPECT_EQ(told["shutdown_get"]["status"], 405);
    EXPECT_EQ(told["shutdown"]["status"], 200);
    EXPECT_EQ(told["shutdown"]["body"].dump(), R"({"status":true})");
    EXPECT_EQ(told["restart"]["status"], 400);
    // The client gets a general text; the command, its status and its error output go to the log
    // alone.
    EXPECT_EQ(told["restart"]["body"].dump(), error_body("GeneralError", "Failed to restart system."));
    // Exactly two commands: neither the request without a token nor the GET request added one.
    EXPECT_EQ(told["calls"], (json{"shutdown -h now", "shutdown -r now"}));
    EXPECT_EQ(lines, (Lines{
                         "134|setup|Sign-in | Login successful",
                         "132|setup|API | Failed to restart system",
                         "131|setup|API | Exception: shutdown -r now failed with status 1: restart refused",
                     }));
}

// The connection checks against the stand-in cloud: its "/ip" stands for
// the public address service, its "/node" for the cloud's sign-in.
struct ConnectionCase {
    std::string name;
    std::string ip_url;  // "" for the stand-in's /ip
    CannedReply ip_reply;
    CannedReply sign_in;
    // Whether the node has a registration file with the client's id and secret; without one the
    // cloud is not asked at all.
    bool registered;
    std::string path;
    int status;
    std::string body;
    std::size_t sign_ins;  // sign-in requests the cloud got
};

TEST_F(SetupNodeApi, ConnectionChecks) {
    const CannedReply up{200, "192.0.2.1", "text/plain"};
    const CannedReply down{503, "busy", "text/plain"};
    const CannedReply accepted{200, R"({"status": true, "results": {"token": "tok-9"}})"};
    const CannedReply refused{401, "{}"};
    const std::string connections_failed = error_body("GeneralError", "Failed to check connections.");
    // A check that gets a bad answer or no connection is an ordinary result, false with status
    // 200. A check that cannot be made, here because of the ftp address, throws and gives 400. "no
    // internet" still has 1 sign-in, since a false first result does not stop the second check.
    // "initial" succeeds even with the 503 reply, because that route fails only on a thrown error.
    const std::vector<ConnectionCase> cases = {
        {"both", "", up, accepted, true, "/api/connection", 200,
         ok_body({{"internet_connection", true}, {"cloud_connection", true}}), 1},
        {"no internet", "", down, refused, true, "/api/connection", 200,
         ok_body({{"internet_connection", false}, {"cloud_connection", false}}), 1},
        {"internet only", "", up, accepted, true, "/api/connection/internet", 200,
         ok_body({{"internet_connection", true}}), 0},
        {"internet false", "", down, accepted, true, "/api/connection/internet", 200,
         ok_body({{"internet_connection", false}}), 0},
        {"cloud only", "", up, accepted, true, "/api/connection/cloud", 200,
         ok_body({{"cloud_connection", true}}), 1},
        {"cloud refused", "", up, refused, true, "/api/connection/cloud", 200,
         ok_body({{"cloud_connection", false}}), 1},
        {"not registered", "", up, accepted, false, "/api/connection/cloud", 200,
         ok_body({{"cloud_connection", false}}), 0},
        {"unreachable", "http://127.0.0.1:9/ip", up, accepted, true, "/api/connection/internet", 200,
         ok_body({{"internet_connection", false}}), 0},
        // A failing internet check ends the combined check: no sign-in.
        {"check fails", "ftp://example.invalid/", up, accepted, true, "/api/connection", 400,
         connections_failed, 0},
        {"initial", "", down, accepted, true, "/api/connection/initial", 200, R"({"status":true})", 0},
        {"initial fails", "ftp://example.invalid/", up, accepted, true, "/api/connection/initial", 400,
         error_body("GeneralError", "System check failed."), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each row, so the registration file of one row cannot leak into "not
        // registered".
        ApiNode node;
        if (c.registered)
            vesk::testing::write_file(node.etc / "cloud_registration.json",
                                      R"({"client_id": "node-client", "client_secret": "s3cret"})");
        // The initial check is the one route here that is called without a token.
        const bool open = c.path == "/api/connection/initial";
        const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api&) {
            // The stand-in cloud runs in the child that serves the API: a
            // process forked while the server's threads run may find its
            // allocator locked (it does under the sanitizers).
            FakeCloud cloud;
            cloud.on("GET", "/ip", c.ip_reply);
            cloud.on("POST", "/node", c.sign_in);
            vesk::testing::write_file(node.etc / "service_urls.json", json{{"auth", cloud.url()}}.dump());
            // Set in the child, so the parent's value stays as it was for the rows that follow.
            library::helper::helper::ServiceSettings::what_is_my_ip_url =
                c.ip_url.empty() ? cloud.url() + "/ip" : c.ip_url;
            httplib::Headers headers;
            if (!open) headers = bearer(sign_in(client));
            json out = call(client, {"GET", c.path, "", "", headers});
            std::size_t sign_ins = 0;
            // Each comparison adds 1 or 0, so requests for "/ip" are left out of the count.
            for (const auto& request : cloud.requests()) sign_ins += request.path == "/node";
            out["sign_ins"] = sign_ins;
            return out;
        });
        EXPECT_EQ(told["status"], c.status) << told.dump();
        EXPECT_EQ(told["body"].dump(), c.body);
        EXPECT_EQ(told["sign_ins"], c.sign_ins);
        if (c.status == 400) {
            // Guards the index below: with fewer than two lines, the unsigned size() - 2 would
            // wrap round to a huge number.
            ASSERT_GE(lines.size(), 2u);
            const std::string warning =
                c.path == "/api/connection" ? "Failed to check connections" : "System check failed";
            // Counted from the end, because rows with a token have the sign-in line in front.
            EXPECT_EQ(lines[lines.size() - 2], "132|setup|API | " + warning);
            // Only the beginning is compared, as the rest of the text depends on the error.
            EXPECT_EQ(lines.back().rfind("131|setup|API | Exception: the public address service", 0), 0u)
                << lines.back();
        } else {
            // A check that comes out false is no failure of the API, so it must leave no line of
            // this kind.
            for (const auto& line : lines) EXPECT_EQ(line.find("|setup|API |"), std::string::npos) << line;
        }
    }
}

TEST_F(SetupNodeApi, LogsCustomizationAndDevice) {
    ApiNode node;
    std::string setup_log;
    for (int i = 0; i < 600; ++i) setup_log += "setup line " + std::to_string(i) + "\n";
    vesk::testing::write_file(node.root / "setup-server.log", setup_log);
    vesk::testing::write_file(node.log / "worker" / "info.log", "first\nsecond\n");
    // "front" has the address the test's own client connects from, so it is the device found when
    // no forwarded address is given.
    vesk::testing::mysql(
        "INSERT INTO device (mac, ip, name, site_id, node_id) VALUES "
        "('02:00:00:00:00:01', '127.0.0.1', 'front', 7, 3), ('02:00:00:00:00:05', '10.0.0.5', 'laptop', 7, "
        "3)");
    const auto [told, lines] = on_api(node, [&](httplib::Client& client, Api& api) {
        json out = json::object();
        out["logs_no_token"] = call(client, {"GET", "/api/logs"});
        out["logs"] = call(client, {"GET", "/api/logs", "", "", bearer(sign_in(client))});
        // Puts the file into the wanted state and stores the reply under `key`. The old file is
        // removed first, so nullopt means that there is no file. The route is called without a
        // token.
        auto customization = [&](const std::string& key, const std::optional<std::string>& file) {
            std::filesystem::remove(node.root / "customization.json");
            if (file) vesk::testing::write_file(node.root / "customization.json", *file);
            out[key] = call(client, {"GET", "/api/customization"});
        };
        customization("none", std::nullopt);
        customization("empty", "{}");
        customization("broken", "{not json");
        customization("filled", R"({"logo_url": "https://example.com/logo.png", "alias": "Branch 7"})");
        // nullopt sends no X-Forwarded-For header at all, which leaves the server with the address
        // of the connection.
        auto device = [&](const std::string& key, const std::optional<std::string>& forwarded) {
            httplib::Headers headers;
            if (forwarded) headers.emplace("X-Forwarded-For", *forwarded);
            out[key] = call(client, {"GET", "/api/device", "", "", headers});
        };
        device("peer", std::nullopt);
        device("one", "10.0.0.5");
        device("unknown", "10.0.0.9");
        // A list of two addresses is refused as a whole; the first is not picked out of it.
        device("two", "10.0.0.5, 10.0.0.6");
        // The server drops a header line without a value, so an empty
        // address reaches the look-up only from elsewhere.
        device("blank", "");
        device("quoted", "10.0.0.5' OR '1'='1");
        // An IPv4 address in its IPv6-mapped form has to find the row stored as 10.0.0.5.
        device("mapped", "::ffff:10.0.0.5");
        // Called directly, so that the look-up gets exactly this text, with no HTTP parsing in
        // between that could change it.
        for (const char* address : {"", "10.0.0.5 ", "10.0.0.0/24"}) {
            try {
                api.utils.get_device_information(address);
                // An address that is let through leaves "accepted" in the list, so the comparison
                // below fails and shows which one it was.
                out["refused"].push_back("accepted");
            } catch (const std::invalid_argument&) {
                out["refused"].push_back(address);
            }
        }
        return out;
    });
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["logs_no_token"]["status"], 401);
    const json& logs = told["logs"]["body"]["results"];
    EXPECT_EQ(told["logs"]["status"], 200);
    // Stops the test here if the size is wrong, since the index 499 below needs all 500 entries.
    ASSERT_EQ(logs["setup"].size(), 500u);
    EXPECT_EQ(logs["setup"][0], "setup line 100");
    EXPECT_EQ(logs["setup"][499], "setup line 599");
    EXPECT_EQ(logs["worker"], (json{"first", "second"}));
    // The site's own lines, beside the system log: the sign-in before the read.
    const json& site = logs["site"];
    // Searched for within the lines, because each may carry further text, such as a time, in
    // front.
    EXPECT_TRUE(std::any_of(site.begin(), site.end(), [](const json& line) {
        return line.get<std::string>().find(" | INFO | Sign-in | Login successful") != std::string::npos;
    })) << site.dump();

    const std::string no_customization =
        json{{"status", false},
             {"messages",
              {{{"code", "CustomizationError"}, {"description", "Failed to fetch customization data."}}}},
             {"results", {{"status", -1}, {"logo_url", nullptr}, {"alias", nullptr}}}}
            .dump();
    // A missing file, an empty object and broken JSON look the same to the client: status 200,
    // with the failure told by the body's false status, the -1 and the null fields.
    for (const char* key : {"none", "empty", "broken"}) {
        EXPECT_EQ(told[key]["status"], 200) << key;
        EXPECT_EQ(told[key]["body"].dump(), no_customization) << key;
    }
    EXPECT_EQ(told["filled"]["status"], 200);
    EXPECT_EQ(
        told["filled"]["body"].dump(),
        R"({"status":true,"messages":[],"results":{"logo_url":"https://example.com/logo.png","alias":"Branch 7"}})");

    EXPECT_EQ(told["peer"]["status"], 200);
    EXPECT_EQ(told["peer"]["body"]["results"]["name"], "front");
    EXPECT_EQ(told["one"]["status"], 200);
    EXPECT_EQ(told["one"]["body"]["results"]["mac"], "02:00:00:00:00:05");
    EXPECT_EQ(told["one"]["body"]["results"]["ip"], "10.0.0.5");
    EXPECT_EQ(told["unknown"]["status"], 200);
    // A valid address without a row is a success with empty results, unlike an address that cannot
    // be read, which gives 400.
    EXPECT_EQ(told["unknown"]["body"].dump(), R"({"status":true,"results":{}})");
    const std::string device_failed =
        error_body("DeviceInformationError", "Failed to get device information.");
    // Same device as "peer": the blank header leaves only the address of the connection.
    EXPECT_EQ(told["blank"]["body"]["results"]["name"], "front");
    EXPECT_EQ(told["mapped"]["body"]["results"]["name"], "laptop");
    EXPECT_EQ(told["refused"], (json{"", "10.0.0.5 ", "10.0.0.0/24"}));
    for (const char* key : {"two", "quoted"}) {
        EXPECT_EQ(told[key]["status"], 400) << key;
        EXPECT_EQ(told[key]["body"].dump(), device_failed) << key;
    }

    // One line for the sign-in and three pairs of a message and its exception: one pair from the
    // customization reads, one for "two" and one for "quoted". The refusals from the direct calls
    // are caught in the script and leave no line.
    ASSERT_EQ(lines.size(), 7u) << json(lines).dump();
    EXPECT_EQ(lines[0], "134|setup|Sign-in | Login successful");
    EXPECT_EQ(lines[1], "132|setup|API | Failed to fetch customization data");
    // The text after the prefix comes from the exception and is not fixed here.
    EXPECT_EQ(lines[2].rfind("131|setup|API | Exception: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "132|setup|API | Failed to get device information");
    EXPECT_EQ(lines[4],
              R"(131|setup|API | Exception: the client address "10.0.0.5, 10.0.0.6" is not one IP address)");
    EXPECT_EQ(lines[5], "132|setup|API | Failed to get device information");
}

// An error whose text is empty: the error line is "Exception: ", which the
// system log ends at the colon.
TEST_F(SetupNodeApi, ErrorWithEmptyText) {
    ApiNode node;
    std::string answer;
    // Used without on_api(), as no server is needed: the guard is given a function that throws,
    // and its reply is turned into text for the parent.
    const Lines lines = vesk::testing::syslog_lines(
        node,
        [&] {
            Api api(node.utils_settings());
            const auto reply = setupweb::api::with_failure_guard(
                api, "Failed to get system usage",
                service::setupweb::utils::error_object("GeneralError", "Failed to get system usage."),
                []() -> platform::http_server::Reply { throw std::runtime_error(""); });
            // Status and body are joined because only one string comes back from the child.
            return std::to_string(reply.status) + " " + reply.body;
        },
        &answer);
    // The body is compared as the guard wrote it, with spaces after colons and commas. The HTTP
    // tests never see these, since they parse the body and dump it again.
    EXPECT_EQ(
        answer,
        R"(400 {"status": false, "messages": {"code": "GeneralError", "description": "Failed to get system usage."}})");
    EXPECT_EQ(lines, (Lines{"132|setup|API | Failed to get system usage", "131|setup|API | Exception:"}));
}

}  // namespace
