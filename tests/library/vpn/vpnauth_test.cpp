// The login worker's parts: the stable MAC arithmetic, the counter and the
// token documents on the sandbox's Redis, the event log file, and the
// worker's cloud client against the stand-in cloud.

#include "library/vpn/vpnauth.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "library/device/device.hpp"
#include "library/helper/api.hpp"
#include "platform/http.hpp"
#include "tests/library/vpn/vpnauth_fixture.hpp"

namespace {

using library::vpn::vpnauth::Clock;
using library::vpn::vpnauth::Cloud;
using library::vpn::vpnauth::VPNAuth;
using namespace vpnauth_test;

// ------------------------------------------------------- stable MAC address

TEST(StableMac, HashAndAddressVectors) {
    // A hash of 0 in the table means the number itself is not compared. Only the address is then
    // checked, as for "ABC".
    struct Case {
        std::string uuid;
        std::uint64_t hash;
        std::string mac;
    };
    // The address is the hash in hex, highest digit first, filled up with zeros on the right to
    // twelve digits and cut into pairs. The third case shows the filling: 15592719430484 is
    // e2e7680b354 in hex, eleven digits, so one 0 is added and the last pair reads 40. The empty
    // text is hashed like any other and gives an address of its own.
    const std::vector<Case> cases = {
        {"abc", 79412593264700ULL, "48:39:af:69:88:3c"},
        {"ABC", 0, "48:3c:e8:fd:eb:bc"},
        {"3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f809a1b", 15592719430484ULL, "e2:e7:68:0b:35:40"},
        {"", 22093287000000ULL, "14:17:fe:86:07:c0"},
    };
    for (const auto& c : cases) {
        const std::uint64_t hash = VPNAuth::hashcode(c.uuid);
        if (c.hash) {
            EXPECT_EQ(hash, c.hash) << c.uuid;
        }
        EXPECT_EQ(VPNAuth::integer_to_mac(hash), c.mac) << c.uuid;
        EXPECT_EQ(VPNAuth::integer_to_mac(VPNAuth::hashcode(c.uuid)), c.mac) << "stable: " << c.uuid;
    }
    // 255 is just "ff" in hex, and the ten zeros that fill it up go behind it, so the low byte
    // ends up in the first pair. Filling on the left would give 00:00:00:00:00:ff and change the
    // address of every hash shorter than twelve digits.
    EXPECT_EQ(VPNAuth::integer_to_mac(255), "ff:00:00:00:00:00");
    EXPECT_EQ(VPNAuth::integer_to_mac(0), "00:00:00:00:00:00");
    // The low 32 bits are read as an unsigned number: -1 has all of them set and becomes 2^32 - 1
    // = 4294967295. Small values that are not negative come back as they are.
    EXPECT_EQ(VPNAuth::zero_fill_right_shift(-1), 4294967295LL);
    EXPECT_EQ(VPNAuth::zero_fill_right_shift(7), 7);
    EXPECT_EQ(VPNAuth::zero_fill_right_shift(0), 0);
}

TEST(StableMac, RandomAddressesKeepThePattern) {
    // The first three bytes are fixed and the last three are drawn, which leaves 2^24 = 16777216
    // possible addresses.
    const std::regex pattern("05:00:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string mac = VPNAuth::randomize_mac();
        ASSERT_TRUE(std::regex_match(mac, pattern)) << mac;
        seen.insert(mac);
    }
    // Two draws may give the same address by chance, so the test does not ask for 2000 different
    // ones. A generator that repeated itself would fall far below 1900.
    EXPECT_GT(seen.size(), 1900u) << "every call draws anew";
}

TEST(WorkerKeys, FormatKey) {
    // The key has the look of a Python list with one string in it, brackets and quotes included.
    EXPECT_EQ(VPNAuth::format_key("abc"), "['abc']");
}

// ------------------------------------------------------------ worker state

class WorkerState : public NodeTest {};

// The steps share one Redis key and run in order, so each one starts from what the step before it
// left. The first needs the counter to be missing, and "check of -1" needs the decrement just
// before it. A new step has to fit into this chain.
TEST_F(WorkerState, CounterAndTokens) {
    VPNAuth worker;
    auto config = RedisClient("config").connection();
    struct Step {
        std::string name;
        std::function<void()> run;
        std::string counter;  // "(nil)" when the key is missing
    };
    // This returns a function that does the writing, which is why the steps call it twice, as in
    // set_to("0")(). The value is copied into that function, while the connection is held by
    // reference and has to outlive it.
    const auto set_to = [&](const std::string& value) {
        return [&config, value] { config.set("ovpn_client_count", value); };
    };
    // Counting starts from 0 when the key is missing, so the first increment gives 1 and the first
    // decrement gives -1. The check deletes a negative counter instead of setting it to 0, and
    // leaves 0 and above alone.
    const std::vector<Step> steps = {
        {"increment on missing", [&] { worker.increment_remote_client_counter(); }, "1"},
        {"reset", [&] { config.del({"ovpn_client_count"}); }, "(nil)"},
        {"decrement on missing", [&] { worker.decrement_remote_client_counter(); }, "-1"},
        {"check of -1", [&] { worker.check_remote_client_counter(); }, "(nil)"},
        {"check on missing", [&] { worker.check_remote_client_counter(); }, "(nil)"},
        {"0 kept",
         [&] {
             set_to("0")();
             worker.check_remote_client_counter();
         },
         "0"},
        {"5 kept",
         [&] {
             set_to("5")();
             worker.check_remote_client_counter();
         },
         "5"},
        {"-3 deleted",
         [&] {
             set_to("-3")();
             worker.check_remote_client_counter();
         },
         "(nil)"},
    };
    for (const auto& step : steps) {
        step.run();
        EXPECT_EQ(counter(), step.counter) << step.name;
    }
    // The last step deleted the key, so this value stands alone. The check throws on text it
    // cannot read as a number, before it deletes anything.
    set_to("x1")();
    EXPECT_ANY_THROW(worker.check_remote_client_counter());
    EXPECT_EQ(counter(), "x1") << "a value that is no number stays";

    // An unknown user gives no value rather than an error. The second token replaces the first,
    // and the stored document then holds the token member and nothing else.
    EXPECT_EQ(worker.get_user_token("ann@example.com"), std::nullopt);
    EXPECT_TRUE(worker.set_user_auth("ann@example.com", "t-1"));
    EXPECT_TRUE(worker.set_user_auth("ann@example.com", "t-2"));
    EXPECT_EQ(worker.get_user_token("ann@example.com"), "t-2");
    EXPECT_EQ(user_document("ann@example.com"), (json{{"token", "t-2"}}));
    // Storing an empty token still reports success. It is the reading side that treats it as no
    // token, so the result of set_user_auth does not tell whether the user now has one.
    EXPECT_TRUE(worker.set_user_auth("bob@example.com", ""));
    EXPECT_EQ(worker.get_user_token("bob@example.com"), std::nullopt) << "an empty token is none";
}

TEST_F(WorkerState, MacOfAnAddressAtThisSiteAndNode) {
    // Both rows belong to site 7 and differ in the node, 5 or 9. The worker finds just the first,
    // so the node is part of the lookup along with the address.
    vesk::testing::mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:01', '10.8.0.6', 7, 5), "
        "('02:00:00:00:00:02', '10.8.0.7', 7, 9)");
    VPNAuth worker;
    EXPECT_EQ(worker.get_mac_by_ip_from_db("10.8.0.6"), json("02:00:00:00:00:01"));
    // No match is the JSON value false and not null or an empty text, so a caller has to test for
    // that before it uses the result as an address.
    EXPECT_EQ(worker.get_mac_by_ip_from_db("10.8.0.7"), json(false)) << "another node's row";
}

TEST_F(WorkerState, WritelogAppendsTwoLinesPerCall) {
    const std::filesystem::path log = "/var/log/vpnserverevent.log";
    // The file starts with a line of its own, so the pattern below also shows that writelog
    // appends and does not start the file afresh.
    vesk::testing::write_file(log, "earlier\n");
    VPNAuth::writelog("first");
    VPNAuth::writelog("second");
    const std::string text = vesk::testing::read_file(log);
    // regex_match has to cover the whole text, so one line too many or in the wrong order fails
    // the test. The time is seconds with a fraction, and the message follows it after " : ".
    const std::regex form(
        "earlier\nLearn Address: \n[0-9]+\\.[0-9]+ : first\nLearn Address: \n[0-9]+\\.[0-9]+ : second\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    // It names users and their addresses: made owner and group only,
    // whatever the umask, and a file made before is put right.
    struct Case {
        std::string name;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"made under umask 0", [] { ::umask(0); }},
        {"made under umask 022", [] { ::umask(022); }},
        {"an earlier file readable by all",
         [&] {
             vesk::testing::write_file(log, "earlier\n");
             // The mode is set on its own after the write, because the umask of 022 would cut a
             // new file down to 0644 at most.
             std::filesystem::permissions(log, std::filesystem::perms(0666));
         }},
    };
    for (const auto& c : cases) {
        // Without this the file of the case before would still be there, and the first two cases
        // would test an existing file instead of a newly made one.
        std::filesystem::remove(log);
        // The umask belongs to the whole process. This call sets a known start value and hands
        // back the old one in the same step, and the old one is restored after the write so that
        // later tests are not affected.
        const mode_t umask_before = ::umask(022);
        c.before();
        VPNAuth::writelog("line");
        ::umask(umask_before);
        struct stat status {};
        ASSERT_EQ(::stat(log.c_str(), &status), 0) << c.name;
        // The mask drops the file type bits and keeps the permission bits together with the set-id
        // and sticky bits, so none of those may be set either. 0640 is read and write for the
        // owner, read for the group, nothing for others.
        EXPECT_EQ(status.st_mode & 07777, 0640u) << c.name;
    }

    // A link in its place is not written through.
    std::filesystem::remove(log);
    // The target exists and is empty beforehand, so text in it afterwards could only have come
    // through the link.
    vesk::testing::write_file("/tmp/vpnauth-elsewhere", "");
    std::filesystem::create_symlink("/tmp/vpnauth-elsewhere", log);
    EXPECT_ANY_THROW(VPNAuth::writelog("line"));
    EXPECT_EQ(vesk::testing::read_file("/tmp/vpnauth-elsewhere"), "");
    // This removes the link itself and not the file it points to, so the next user of the log path
    // finds it free.
    std::filesystem::remove(log);
}

// The user's sign-in carries the password: it follows a redirect to its own
// server (307 repeats the POST) and to no other.
TEST_F(WorkerState, SignInFollowsRedirectsOnlyToItsOwnServer) {
    vesk::testing::write_file("/tmp/vpnauth-redirect.py", R"(import http.server, sys
other = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path in ("/here/user", "/away/user"):
            target = "/final" if self.path == "/here/user" else other + "/auth/user"
            answer = b'{"status": false, "results": {}}'
            self.send_response(307)
            self.send_header("Location", target)
        else:
            open("/tmp/vpnauth-redirect-final.txt", "wb").write(body)
            answer = b'{"status": true, "results": {"token": "final-tok"}}'
            self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
s = http.server.HTTPServer(("127.0.0.1", 18712), H)
open("/tmp/vpnauth-redirect.ready", "w").close()
s.serve_forever()
)");
    // The marker and the saved body of an earlier run are deleted first, since an old marker would
    // end the wait before this listener is up. The script makes the marker once its port is bound,
    // and the loop looks for it up to 50 times, 0.1 s apart. The timeout of 30 s ends the listener
    // even if the test stops halfway.
    const auto listener = vesk::testing::sh(
        "rm -f /tmp/vpnauth-redirect.ready /tmp/vpnauth-redirect-final.txt; (timeout 30 /usr/bin/python3 "
        "/tmp/vpnauth-redirect.py " +
        cloud_.url() +
        " >/dev/null 2>&1 & echo $! > /tmp/vpnauth-redirect.pid); for i in $(seq 50); do [ -f "
        "/tmp/vpnauth-redirect.ready ] && break; sleep 0.1; done");
    ASSERT_EQ(listener.status, 0);
    // The sign-in adds /user to the auth address, so the setting .../away leads to the script's
    // path /away/user. Each sign-in below builds a new VPNAuth after the file is written, so that
    // it starts with the address meant for it.
    const auto with_auth_at = [&](const std::string& url) {
        vesk::testing::write_file(
            "/etc/vesk/service_urls.json",
            platform::json_text::compact(
                json{{"auth", url}, {"device", cloud_.url() + "/device"}, {"log", cloud_.url() + "/log"}}));
    };

    with_auth_at("http://127.0.0.1:18712/away");
    EXPECT_EQ(VPNAuth().authenticate("ann@example.com", "pw-1"), json(false)) << "the redirect's own answer";
    EXPECT_TRUE(requests_to("/auth/user").empty()) << "the password went to no other server";
    EXPECT_TRUE(user_document("ann@example.com").is_null());

    with_auth_at("http://127.0.0.1:18712/here");
    EXPECT_EQ(VPNAuth().authenticate("ann@example.com", "pw-2"), json(true));
    // The two sign-ins use different passwords, so pw-2 in the saved body shows that it came from
    // this one, with its body repeated after the redirect.
    EXPECT_EQ(json::parse(vesk::testing::read_file("/tmp/vpnauth-redirect-final.txt"))["password"], "pw-2");
    EXPECT_EQ(user_document("ann@example.com"), (json{{"token", "final-tok"}}));
    // The listener may already be gone, so the result of kill is dropped.
    vesk::testing::sh("kill $(cat /tmp/vpnauth-redirect.pid) 2>/dev/null; true");
}

TEST_F(WorkerState, TheRunsDeadlineIsASetting) {
    struct Case {
        std::string file;  // "" for none
        double seconds;
    };
    // A positive number is taken as seconds, with or without a fraction. No file, a negative
    // number, a number given as text and a file that is not JSON each fall back to 20 seconds
    // instead of stopping the worker.
    const std::vector<Case> cases = {
        {"", 20},
        {R"({"cloud_deadline": 3})", 3},
        {R"({"cloud_deadline": 0.5})", 0.5},
        {R"({"cloud_deadline": -1})", 20},
        {R"({"cloud_deadline": "3"})", 20},
        {"not json", 20},
    };
    for (const auto& c : cases) {
        // The file is removed even for the case without one, since the case before may have left
        // its own.
        std::filesystem::remove(VPNAuth::deadline_settings_file);
        if (!c.file.empty()) vesk::testing::write_file(VPNAuth::deadline_settings_file, c.file);
        // The time is taken before the worker is built, so the distance to the deadline is the
        // setting plus the time the constructor took. The tolerance of one second covers that.
        const auto before = Clock::now();
        VPNAuth worker;
        const double left = std::chrono::duration<double>(worker.deadline - before).count();
        EXPECT_NEAR(left, c.seconds, 1.0) << c.file;
        // The worker and its cloud client hold the same point in time, not two that were worked
        // out separately, so the client's requests use up the run's time and do not get an
        // allowance of their own.
        EXPECT_EQ(worker.cloud->deadline, worker.deadline) << c.file;
    }
}

// ------------------------------------------------------------- cloud client

class WorkerCloud : public NodeTest {
protected:
    // The pause between tries is replaced by one that returns at once. Without that, the cases
    // with fifteen tries would really wait between them.
    std::unique_ptr<Cloud> client() {
        auto made = std::make_unique<Cloud>();
        made->sleep = [](auto) {};
        return made;
    }
    // When nothing is thrown the result is "(none)", so a missing error shows up as a plain
    // difference in the text comparison.
    static std::string error_of(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(none)";
    }
};

TEST_F(WorkerCloud, TheFourErrorTexts) {
    std::map<std::string, std::string> store = {{"id", ""}, {"key", "k"}, {"auth", cloud_.url() + "/auth"}};
    // The lookup reads the map by reference, so a later change to the map reaches clients that
    // already exist. A tag that is not in the map gives an empty text, which counts as not set.
    const auto lookup = [&store](const std::string& tag) { return store[tag]; };
    EXPECT_EQ(error_of([&] { Cloud c(lookup); }), R"({"code": "apilib.001", "text": "Client id not set"})");
    store = {{"id", "n"}, {"key", ""}};
    EXPECT_EQ(error_of([&] { Cloud c(lookup); }),
              R"({"code": "apilib.002", "text": "Client secret not set"})");

    store = {{"id", "n"}, {"key", "k"}, {"auth", cloud_.url() + "/auth"}};
    Cloud signed_in(lookup);
    // With its id cleared, the client asks the lookup again at sign-in instead of failing at
    // construction. This path has codes of its own, without the dot: apilib001 and not apilib.001.
    signed_in.id.clear();
    store["id"] = "";
    EXPECT_EQ(error_of([&] { signed_in.authenticate_node(); }),
              R"({"code": "apilib001", "text": "Client id not set in db"})");
    store = {{"id", "n"}, {"key", ""}};
    // The key was good when the client was built, and is found missing here, so the secret is read
    // again together with the id.
    signed_in.id.clear();
    EXPECT_EQ(error_of([&] { signed_in.authenticate_node(); }),
              R"({"code": "apilib002", "text": "Client secret not set in db"})");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(WorkerCloud, SignIn) {
    struct Case {
        std::string name;
        std::vector<CannedReply> replies;
        int start;
        bool result;
        std::size_t requests;
    };
    // The count starts at start and the tries end at 15, so a sign-in from 0 sends at most fifteen
    // requests and one from 15 sends none. A 401 and a 503 are tried again, while 400, 408 and a
    // 200 with status false end the call after one request. A reply list with one entry stands for
    // the same answer to each try.
    const std::vector<Case> cases = {
        {"401 every time", {{401, R"({"status": false})"}}, 0, false, 15},
        {"400 once", {{400, R"({"status": false})"}}, 0, false, 1},
        {"408 once", {{408, "{}"}}, 0, false, 1},
        {"503 then 200", {{503, "{}"}, {200, kSignIn}}, 0, true, 2},
        {"status false", {{200, R"({"status": false, "results": {}})"}}, 0, false, 1},
        {"count 15", {{200, kSignIn}}, 15, false, 0},
    };
    for (const auto& c : cases) {
        // A token stored by an earlier case would make the check for "nothing stored" fail.
        vesk::testing::flush_redis();
        cloud_.clear();
        cloud_.on("POST", "/auth/node", c.replies);
        auto cloud = client();
        EXPECT_EQ(cloud->authenticate_node(c.start), c.result) << c.name;
        EXPECT_EQ(requests_to("/auth/node").size(), c.requests) << c.name;
        const json stored = RedisClient("config").connection().json_get("Cloud");
        // A sign-in that works leaves the token in two places: the Cloud document in Redis and the
        // environment of this process.
        if (c.result) {
            EXPECT_EQ(stored, (json{{"token", "node-tok"}})) << c.name;
            EXPECT_STREQ(std::getenv("VESK_node_token"), "node-tok");
        } else {
            EXPECT_TRUE(stored.is_null()) << c.name << ": nothing stored";
        }
    }
    cloud_.clear();
    // The table retries a 401 that has a JSON body fifteen times. With an empty body the same
    // status throws after one request, so the body is parsed before the status can lead to another
    // try.
    cloud_.on("POST", "/auth/node", CannedReply{401, ""});
    EXPECT_ANY_THROW(client()->authenticate_node()) << "an empty body ends the call";
    EXPECT_EQ(requests_to("/auth/node").size(), 1u);

    // The lambda runs at once and returns a copy of the request, so it stays valid after the list
    // it came from is gone.
    const auto sent = [&] {
        cloud_.clear();
        cloud_.on("POST", "/auth/node", CannedReply{200, kSignIn});
        client()->authenticate_node();
        return requests_to("/auth/node").at(0);
    }();
    EXPECT_EQ(json::parse(sent.body), (json{{"client_id", "node-7"}, {"client_secret", "s3cret"}}));
    std::vector<std::string> names;
    for (const auto& [name, value] : sent.headers) names.push_back(name);
    EXPECT_EQ(sent.header("User-Agent"), "VESK-CONTROL");
    EXPECT_EQ(sent.header("OS"), "3.1.0");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "") << "the sign-in carries no token";
}

TEST_F(WorkerCloud, Communicate) {
    struct Case {
        std::string name;
        std::vector<CannedReply> replies;
        json result;
        std::size_t requests;
        std::size_t sign_ins;
    };
    // A 401 leads to a new sign-in and uses up more of the count than a 500 does. Eight requests
    // fit a count that goes up by two each time: 0, 2, 4 and on to 14, with 16 past the limit of
    // 15. A 500 goes up by one and reaches fifteen requests. A 501 is final, unlike 500 and 502.
    const std::vector<Case> cases = {
        {"500 every time", {{500, "{}"}}, false, 15, 0},
        {"401 every time, sign-ins good", {{401, "{}"}}, false, 8, 8},
        {"400", {{400, "{}"}}, false, 1, 0},
        {"408", {{408, "{}"}}, false, 1, 0},
        {"501", {{501, "{}"}}, false, 1, 0},
        {"200 gives results",
         {{200, R"({"results": [1, {"a": "b"}]})"}},
         json::parse(R"([1, {"a": "b"}])"),
         1,
         0},
        {"502 then 200", {{502, "{}"}, {200, R"({"results": true})"}}, true, 2, 0},
    };
    for (const auto& c : cases) {
        vesk::testing::flush_redis();
        // The token has to be stored after the flush, which would delete it. With it in place no
        // sign-in is needed up front, so the sign-ins counted below come from 401 answers.
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "stored-tok"}});
        cloud_.clear();
        cloud_.on("POST", "/auth/node", CannedReply{200, kSignIn});
        cloud_.on("POST", "/target", c.replies);
        EXPECT_EQ(client()->communicate(cloud_.url() + "/target", json{{"k", 1}}), c.result) << c.name;
        EXPECT_EQ(requests_to("/target").size(), c.requests) << c.name;
        EXPECT_EQ(requests_to("/auth/node").size(), c.sign_ins) << c.name;
    }

    // With the stored token; a GET without a payload sends no body.
    cloud_.clear();
    cloud_.on("GET", "/target", CannedReply{200, R"({"results": 3})"});
    auto cloud = client();
    // The last argument picks GET over POST, and 0 is the count to start from. The result is the
    // results member of the answer and not the whole document.
    EXPECT_EQ(cloud->communicate(cloud_.url() + "/target", nullptr, 0, false), json(3));
    const auto gets = requests_to("/target");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].method, "GET");
    EXPECT_EQ(gets[0].body, "");
    // The last case of the table made no sign-in, so the token stored at its start is still the
    // one in Redis.
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer stored-tok");
    EXPECT_EQ(gets[0].header("OS"), "3.1.0");

    // The count: 15 sends nothing to the target, but a missing token still
    // signs in first.
    vesk::testing::flush_redis();
    cloud_.clear();
    cloud_.on("POST", "/auth/node", CannedReply{200, kSignIn});
    EXPECT_EQ(client()->communicate(cloud_.url() + "/target", json::object(), 15), json(false));
    EXPECT_EQ(requests_to("/target").size(), 0u);
    EXPECT_EQ(requests_to("/auth/node").size(), 1u);

    // The sign-in just above stored a token, so these calls go straight to the target. A 200
    // without a body or without results throws, whereas a failed status gives false, so callers
    // have to be ready for both.
    cloud_.clear();
    cloud_.on("POST", "/target", CannedReply{200, ""});
    EXPECT_ANY_THROW(client()->communicate(cloud_.url() + "/target", json::object()));
    cloud_.on("POST", "/target", CannedReply{200, R"({"status": true})"});
    EXPECT_ANY_THROW(client()->communicate(cloud_.url() + "/target", json::object())) << "no results";
}

// What a raw listener on port 18711 received, one request per connection
// (the stand-in's header map loses the order, and it reads no GET body).
std::vector<std::string> raw_requests(int count, const std::function<void()>& send) {
    // The script serves a fixed number of connections, one after the other. It reads up to the
    // blank line and then as many bytes as Content-Length names, since a body can arrive in a
    // later packet. The Content-Length of 14 in the answer is the length of {"results": 1}.
    vesk::testing::write_file("/tmp/vpnauth-raw.py", R"(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 18711))
s.listen(4)
open("/tmp/vpnauth-raw.ready", "w").close()
for i in range(int(sys.argv[1])):
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += c.recv(4096)
    open("/tmp/vpnauth-raw-%d.txt" % i, "wb").write(head + b"\r\n\r\n" + body)
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{"results": 1}')
    c.close()
)");
    const auto listener = vesk::testing::sh(
        "rm -f /tmp/vpnauth-raw*.txt /tmp/vpnauth-raw.ready; (timeout 20 /usr/bin/python3 "
        "/tmp/vpnauth-raw.py " +
        std::to_string(count) +
        " >/dev/null 2>&1 &); for i in $(seq 50); do [ -f /tmp/vpnauth-raw.ready ] && break; sleep 0.1; "
        "done");
    EXPECT_EQ(listener.status, 0);
    // The callback has to make exactly count requests, each on its own connection. With fewer, a
    // file read below would be missing, and with more, nothing would be listening any longer.
    send();
    std::vector<std::string> out;
    // The script writes each request to its file before it answers, so once the callback has its
    // replies the files are there to read.
    for (int i = 0; i < count; ++i)
        out.push_back(vesk::testing::read_file("/tmp/vpnauth-raw-" + std::to_string(i) + ".txt"));
    return out;
}

TEST_F(WorkerCloud, HeadersInOrderAndAGetCarriesTheBody) {
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok"}});
    auto cloud = client();
    const auto raw = raw_requests(2, [&] {
        EXPECT_EQ(cloud->communicate("http://127.0.0.1:18711/x", json{{"a", 1}}), json(1));
        EXPECT_EQ(cloud->communicate("http://127.0.0.1:18711/x", json{{"q", "ä"}}, 0, false), json(1));
    });
    // The search includes the line break before the name and the colon behind it, so it finds a
    // header line and not the same word inside a value.
    const auto at = [](const std::string& text, const std::string& name) {
        return text.find("\r\n" + name + ": ");
    };
    // Checking the last header for presence is enough. A missing one is at npos, the largest value
    // there is, so each comparison below would fail if its left side were missing.
    ASSERT_NE(at(raw[0], "Authorization"), std::string::npos) << raw[0];
    EXPECT_LT(at(raw[0], "content-type"), at(raw[0], "User-Agent")) << raw[0];
    EXPECT_LT(at(raw[0], "User-Agent"), at(raw[0], "OS")) << raw[0];
    EXPECT_LT(at(raw[0], "OS"), at(raw[0], "Authorization")) << raw[0];
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // text begins with the request line.
    EXPECT_EQ(raw[0].rfind("POST /x ", 0), 0u) << raw[0];
    EXPECT_EQ(raw[1].rfind("GET /x ", 0), 0u) << raw[1];
    EXPECT_NE(raw[1].find("\r\n\r\n{\"q\": \"\\u00e4\"}"), std::string::npos) << raw[1];
}

TEST_F(WorkerCloud, TokenDocumentIsShared) {
    auto first = client();
    EXPECT_EQ(first->node_token, std::nullopt);
    cloud_.on("POST", "/target", CannedReply{200, R"({"results": 1})"});
    first->communicate(cloud_.url() + "/target", json::object());
    EXPECT_EQ(requests_to("/auth/node").size(), 1u) << "no token: the first request signs in";

    // A second client and the general cloud client read what it stored.
    EXPECT_EQ(client()->node_token, "node-tok");
    library::helper::api::Cloud general;
    EXPECT_TRUE(general.get_node_authtok());
    EXPECT_EQ(general.node_token, "node-tok");

    // A token another process stores replaces the one in memory.
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "other-tok"}});
    // The client still had node-tok in memory from its own sign-in. It reads the document again
    // for this request, so a token renewed by one process is picked up by the others without a new
    // sign-in.
    first->communicate(cloud_.url() + "/target", json::object());
    EXPECT_EQ(requests_to("/target").back().header("Authorization"), "Bearer other-tok");

    // An empty text and a single blank count as no token, and the one in memory is kept. Two
    // blanks, further down, are taken as a token.
    for (const char* blank : {"", " "}) {
        RedisClient("config").connection().json_set("Cloud", ".", json{{"token", blank}});
        EXPECT_FALSE(first->get_node_authtok());
        EXPECT_EQ(first->node_token, "other-tok") << "left unchanged";
    }
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "  "}});
    EXPECT_TRUE(first->get_node_authtok());
}

TEST_F(WorkerCloud, DeviceEventsOnlyFromTheMasterOrTheActiveNode) {
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok"}});
    library::device::device::Device device("02:00:00:00:00:09", 7, 5);
    device.ip = "10.8.0.9";
    device.site_id = "7";
    device.node_id = 5;
    struct Case {
        std::string name;
        json nodes;
        std::string active;
        std::size_t sent;
    };
    // This node is 5. It sends when the nodes document names it as master, as a number or as text,
    // or when the active key holds its number. Either one is enough, and with neither the call
    // returns without a request.
    const std::vector<Case> cases = {
        {"master", {{"master", 5}}, "9", 1},
        {"master as text", {{"master", "5"}}, "", 1},
        {"active", {{"master", 9}}, "5", 1},
        {"neither", {{"master", 9}}, "8", 0},
    };
    for (const auto& c : cases) {
        cloud_.clear();
        cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
        RedisClient("node").connection().json_set("nodes", ".", c.nodes);
        RedisClient("node").connection().set("active", c.active);
        client()->send_arp_event("new", device);
        EXPECT_EQ(requests_to("/log/event").size(), c.sent) << c.name;
    }
    cloud_.clear();
    cloud_.on("POST", "/log/event", CannedReply{200, R"({"results": {}})"});
    // The last case left another node as master and active, so without this line both events would
    // be dropped.
    RedisClient("node").connection().json_set("nodes", ".", json{{"master", 5}});
    client()->send_arp_event("remove", device, "42", "198.51.100.4");
    client()->send_arp_event("new", device);
    const auto events = bodies_to("/log/event");
    ASSERT_EQ(events.size(), 2u);
    std::vector<std::string> members;
    for (const auto& [name, value] : events[0].items()) members.push_back(name);
    // The order of the members is checked as well as their names, because the list is filled in
    // document order and compared as a whole.
    EXPECT_EQ(members, (std::vector<std::string>{"ip", "mac", "time", "name", "user_id", "event", "public_ip",
                                                 "site_id", "node_id"}));
    // The user id was passed as the text "42" and the site id set as the text "7", and both go out
    // as numbers. When user and address are left out, as in the second event, the members are
    // still there and hold null.
    EXPECT_EQ(events[0]["user_id"], json(42));
    EXPECT_EQ(events[0]["event"], json("remove"));
    EXPECT_EQ(events[0]["public_ip"], json("198.51.100.4"));
    EXPECT_EQ(events[0]["site_id"], json(7));
    EXPECT_EQ(events[0]["mac"], json("02:00:00:00:00:09"));
    EXPECT_TRUE(std::regex_match(events[0]["time"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_TRUE(events[1]["user_id"].is_null());
    EXPECT_TRUE(events[1]["public_ip"].is_null());
}

TEST_F(WorkerCloud, TheDeadlineCutsTheTries) {
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok"}});
    // Each answer takes 400 ms. With pauses switched off, tries start at about 0, 400 and 800 ms,
    // and the next would start at 1200 ms, past the deadline of 1000. That gives two or three
    // requests, where all fifteen would take six seconds.
    cloud_.on("POST", "/slow", CannedReply{500, "{}", "application/json", 400});
    auto cloud = client();
    cloud->deadline = Clock::now() + std::chrono::milliseconds(1000);
    const auto started = Clock::now();
    EXPECT_EQ(cloud->communicate(cloud_.url() + "/slow", json::object()), json(false));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_GE(requests_to("/slow").size(), 2u);
    EXPECT_LE(requests_to("/slow").size(), 3u);

    // A cloud that cannot be reached: the retries stop at the deadline too.
    cloud->deadline = Clock::now() + std::chrono::milliseconds(500);
    EXPECT_EQ(cloud->communicate("http://127.0.0.1:9/x", json::object()), json(false));
    cloud_.clear();
    cloud->deadline = Clock::now();
    EXPECT_FALSE(cloud->authenticate_node());
    EXPECT_TRUE(cloud_.requests().empty()) << "no try starts after the deadline";
}

TEST_F(WorkerCloud, UnreachableCloudGivesFalseAfterFifteenTries) {
    auto cloud = client();
    // The address is changed on the finished client, so its sign-in goes to a port where nothing
    // is expected to listen. A refused connection ends in false like a bad status and does not
    // throw.
    cloud->auth_domain = "http://127.0.0.1:9";
    EXPECT_FALSE(cloud->authenticate_node());
    // With a token stored, communicate has no need to sign in first, so the failure comes from the
    // target itself.
    RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok"}});
    EXPECT_EQ(cloud->communicate("http://127.0.0.1:9/x", json::object()), json(false));
}

TEST(WorkerVersion, VersionFileOrDefault) {
    vesk::testing::write_file("/opt/control.setvesk/version", "4.2.1\n");
    // The line break at the end of the file is not part of the version.
    EXPECT_EQ(library::vpn::vpnauth::_get_version(), "4.2.1");
    std::filesystem::remove("/opt/control.setvesk/version");
    EXPECT_EQ(library::vpn::vpnauth::_get_version(), "control-0.0.0");
}

TEST(WorkerSession, DefaultsAndDeadline) {
    const auto session = library::vpn::vpnauth::request_retry_session();
    EXPECT_EQ(session.retries, 20);
    EXPECT_EQ(session.back_off, 3);
    EXPECT_FALSE(session.deadline);
    // The pause doubles from one retry to the next. Starting from 3 s it would be 3 * 2^9 = 1536 s
    // at the tenth, so the limit of 120 s applies.
    EXPECT_DOUBLE_EQ(session.wait_before_retry(10).count(), 120) << "the pause has a ceiling";

    // Against a closed port: pauses of 0, 0.2 and 0.4 s; the one after would
    // pass the deadline, so the request fails there instead of trying on.
    auto bounded = library::vpn::vpnauth::request_retry_session(
        20, 0.1, std::nullopt, Clock::now() + std::chrono::milliseconds(900));
    std::vector<double> pauses;
    // The pauses are recorded but also really waited for, because the deadline is measured on the
    // clock. If no time passed, the pause of 0.8 s would still fit and the list would have a
    // fourth entry.
    bounded.sleep = [&pauses](library::system::settings::Seconds pause) {
        pauses.push_back(pause.count());
        library::system::settings::real_sleep(pause);
    };
    platform::http::Request request;
    request.url = "http://127.0.0.1:9/";
    EXPECT_THROW(bounded.send(request), platform::http::TransportError);
    EXPECT_EQ(pauses, (std::vector<double>{0, 0.2, 0.4}));
}

}  // namespace
