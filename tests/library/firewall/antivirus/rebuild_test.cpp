// The custom-signature rebuild against the stand-in cloud: pages fetched by
// their links, one clamav.add_signature per entry and one clamav.reload at
// the end, run by a real worker with the antivirus tasks; the markers in the
// key-value store; failures on the first and on a later page, refused
// entries; links that leave the configuration service.

#include <algorithm>

#include "av_fixture.hpp"
#include "tasks/taskhub.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace av_test {
namespace {

using vesk::testing::stub_calls;
using vesk::testing::WorkerProcess;

constexpr const char* kRules = "/var/lib/clamav/";
constexpr const char* kForceReload = "service clamav-daemon force-reload";

json page(json entries, json next = nullptr) {
    json body = {{"entries", std::move(entries)}};
    if (!next.is_null()) body["meta"] = {{"links", {{"next", next}}}};
    return body;
}
CannedReply ok(const json& body) {
    return CannedReply{200, platform::json_text::compact(body)};
}
json sig(const std::string& category, const std::string& rule) {
    return {{"category", category}, {"type", "ndb"}, {"rule", rule}, {"id", 1}};
}

class RebuildTest : public AvTest {
protected:
    void SetUp() override {
        AvTest::SetUp();
        clear_rules();
        kv({"DEL", "antivirus_update_link", "AV_UPDATE_FAILED"});
    }
    void TearDown() override {
        clear_rules();
        kv({"DEL", "antivirus_update_link", "AV_UPDATE_FAILED"});
        AvTest::TearDown();
    }
    static void clear_rules() {
        std::error_code ignored;
        fs::create_directories(kRules);
        for (const auto& entry : fs::directory_iterator(kRules)) fs::remove_all(entry.path(), ignored);
    }
    static std::string kv(const std::vector<std::string>& words) {
        auto store = library::database::kvlink::RedisClient("config").connection();
        const json reply = store.execute_command(words);
        return reply.is_null() ? "(nil)" : reply.is_string() ? reply.get<std::string>() : reply.dump();
    }
    std::vector<std::string> av_requests() const {
        std::vector<std::string> paths;
        for (const auto& request : cloud_.requests())
            if (request.path.rfind("/av", 0) == 0) {
                std::string line = request.path;
                for (const auto& [key, value] : request.params) line += " " + key + "=" + value;
                paths.push_back(line);
            }
        return paths;
    }
    static long reloads() {
        const auto calls = stub_calls();
        return std::count(calls.begin(), calls.end(), kForceReload);
    }
    json rebuild(const json& category = nullptr) {
        json kwargs = vesk::testing::event_record("antivirus.rebuild_signatures");
        Clamav clamav;
        return clamav.rebuild_signatures(kwargs, std::nullopt, category);
    }
    std::string link(const std::string& query) const { return cloud_.url() + "/av?" + query; }
};

TEST_F(RebuildTest, PagesAreFollowedToTheLastAndReloadedOnce) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});

    // One page: its entries, then the reload; the failure marker goes.
    kv({"SET", "AV_UPDATE_FAILED", "1"});
    cloud_.on("GET", "/av", ok(page(json::array({sig("one", "abc"), sig("one", "def")}))));
    EXPECT_EQ(rebuild(), true);
    EXPECT_EQ(read_file(std::string(kRules) + "one.ndb"), "abc\ndef\n");
    EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), "(nil)");
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(av_requests(), (std::vector<std::string>{"/av limit=200 order=ASC page=1 sort=created_at"}));

    // Three pages, entries, meta and links as JSON texts; an empty list on
    // the second page goes on to the third.
    cloud_.clear();
    vesk::testing::reset_stubs();
    const json second = {
        {"entries", "[]"},
        {"meta", platform::json_text::compact(
                     json{{"links", platform::json_text::compact(json{{"next", link("page=3")}})}})}};
    cloud_.on("GET", "/av",
              {ok({{"entries", platform::json_text::compact(json::array({sig("three", "p1")}))},
                   {"meta", {{"links", {{"next", link("page=2")}}}}}}),
               ok(second), ok(page(json::array({sig("three", "p3")}), ""))});
    EXPECT_EQ(rebuild(), true);
    EXPECT_EQ(read_file(std::string(kRules) + "three.ndb"), "p1\np3\n");
    EXPECT_EQ(av_requests(), (std::vector<std::string>{"/av limit=200 order=ASC page=1 sort=created_at",
                                                       "/av page=2", "/av page=3"}));
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), "(nil)");
    EXPECT_EQ(reloads(), 1);

    // One category, escaped in the query.
    cloud_.clear();
    cloud_.on("GET", "/av/", ok(page(json::array({sig("cat", "x1")}))));
    EXPECT_EQ(rebuild("a b&c=d"), true);
    EXPECT_EQ(av_requests(), (std::vector<std::string>{
                                 "/av/ filter_category=a b&c=d limit=200 order=ASC page=1 sort=created_at"}));
}

TEST_F(RebuildTest, EmptyPagesEndTheChainWithoutAReload) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    kv({"SET", "AV_UPDATE_FAILED", "1"});
    kv({"SET", "antivirus_update_link", "old"});
    // An empty list on the first page is true; a first page that carries no
    // list at all says nothing of the signatures: false.
    struct Case {
        json page;
        bool answer;
    };
    const json next = {{"links", {{"next", link("page=2")}}}};
    for (const Case& c :
         {Case{{{"entries", json::array()}, {"meta", next}}, true},
          Case{{{"entries", nullptr}, {"meta", next}}, false}, Case{{{"entries", ""}, {"meta", next}}, false},
          Case{{{"meta", next}}, false}, Case{json::object(), false}}) {
        SCOPED_TRACE(c.page.dump());
        cloud_.on("GET", "/av", ok(c.page));
        EXPECT_EQ(rebuild(), c.answer);
        EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "1");
        EXPECT_EQ(kv({"GET", "antivirus_update_link"}), "old");
    }
    // A page reached by a link that has no entries: true, its link stays.
    cloud_.clear();
    cloud_.on("GET", "/av",
              {ok(page(json::array({sig("e", "a")}), link("page=2"))), ok(page(json::array()))});
    EXPECT_EQ(rebuild(), true);
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), link("page=2"));
    EXPECT_EQ(reloads(), 0);
}

TEST_F(RebuildTest, AFailedFirstPageFlagsReloadsAndIsFalse) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});

    // The first page cannot be had, or leads nowhere: false, the marker, and
    // the reload all the same; none of its entries is written.
    const json entries = json::array({sig("m", "first")});
    struct Case {
        const char* what;
        CannedReply reply;
    };
    const std::vector<Case> cases = {
        {"HTTP 500", CannedReply{500, "{}"}},
        {"no map", ok(json::array({sig("m", "first")}))},
        {"entries no list", ok({{"entries", {{"rule", "x"}}}})},
        {"meta a number", ok({{"entries", entries}, {"meta", 5}})},
        {"meta the text of a list", ok({{"entries", entries}, {"meta", "[1]"}})},
        {"links a list", ok({{"entries", entries}, {"meta", {{"links", json::array({link("page=2")})}}}})},
        {"links a text", ok({{"entries", entries}, {"meta", {{"links", "\"next\""}}}})},
        {"next a number", ok({{"entries", entries}, {"meta", {{"links", {{"next", 2}}}}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv({"DEL", "AV_UPDATE_FAILED"});
        vesk::testing::reset_stubs();
        cloud_.clear();
        cloud_.on("GET", "/av", c.reply);
        const auto errors_before = new_errors().size();
        EXPECT_EQ(rebuild(), false);
        EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "1");
        EXPECT_EQ(reloads(), 1);
        EXPECT_FALSE(fs::exists(std::string(kRules) + "m.ndb"));
        EXPECT_EQ(av_requests().size(), 1u);
        const auto errors = new_errors();
        EXPECT_TRUE(std::any_of(errors.begin() + static_cast<long>(std::min(errors_before, errors.size())),
                                errors.end(),
                                [](const std::string& line) {
                                    return line.rfind("ERROR | antivirus.rebuild_signatures.m: ", 0) == 0;
                                }))
            << ::testing::PrintToString(errors);
    }

    // An entry without category fails its sub-task: it is skipped with an
    // error line, the others are written and loaded, and the answer is false.
    kv({"DEL", "AV_UPDATE_FAILED"});
    vesk::testing::reset_stubs();
    cloud_.clear();
    cloud_.on(
        "GET", "/av",
        ok(page(json::array({sig("f", "before"), json{{"type", "ndb"}, {"rule", "x"}}, sig("f", "after")}))));
    EXPECT_EQ(rebuild(), false);
    EXPECT_EQ(read_file(std::string(kRules) + "f.ndb"), "before\nafter\n");
    EXPECT_EQ(reloads(), 1);
    const auto errors = new_errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.rfind("ERROR | antivirus.rebuild_signatures.m: Signature not added: ", 0) == 0;
    })) << ::testing::PrintToString(errors);
}

TEST_F(RebuildTest, ALaterPageThatFailsIsFalseAndKeepsItsLink) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    // The second page fails: false, its link stays, no marker, no reload.
    kv({"DEL", "AV_UPDATE_FAILED"});
    vesk::testing::reset_stubs();
    cloud_.clear();
    cloud_.on("GET", "/av",
              {ok(page(json::array({sig("g", "one")}), link("page=2"))), CannedReply{502, "{}"}});
    EXPECT_EQ(rebuild(), false);
    EXPECT_EQ(read_file(std::string(kRules) + "g.ndb"), "one\n");
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), link("page=2"));
    EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(reloads(), 0);

    // The third page fails: the link moved on to it before it was fetched.
    cloud_.clear();
    cloud_.on("GET", "/av",
              {ok(page(json::array({sig("g", "two")}), link("page=2"))),
               ok(page(json::array({sig("g", "three")}), link("page=3"))), CannedReply{502, "{}"}});
    EXPECT_EQ(rebuild(), false);
    EXPECT_EQ(read_file(std::string(kRules) + "g.ndb"), "one\ntwo\nthree\n");
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), link("page=3"));
    EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(reloads(), 0);
}

// The reload at the end fails: the rebuild flags itself, reloads once more
// and passes the failure on; reached by a link, the last page answers false.
TEST_F(RebuildTest, AFailedReloadFlagsReloadsAgainAndFails) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    vesk::testing::script_stub_call("service", "* force-reload", {1, "", "cannot reload"});
    cloud_.on("GET", "/av", ok(page(json::array({sig("r", "one")}))));
    EXPECT_ANY_THROW(rebuild());
    EXPECT_EQ(read_file(std::string(kRules) + "r.ndb"), "one\n");
    EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "1");
    EXPECT_EQ(reloads(), 2);

    kv({"DEL", "AV_UPDATE_FAILED"});
    vesk::testing::reset_stubs();
    vesk::testing::script_stub_call("service", "* force-reload", {1, "", "cannot reload"});
    cloud_.clear();
    cloud_.on("GET", "/av",
              {ok(page(json::array({sig("r", "two")}), link("page=2"))),
               ok(page(json::array({sig("r", "three")})))});
    EXPECT_EQ(rebuild(), false);
    EXPECT_EQ(read_file(std::string(kRules) + "r.ndb"), "one\ntwo\nthree\n");
    EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "antivirus_update_link"}), "(nil)");
    EXPECT_EQ(reloads(), 1);
}

TEST_F(RebuildTest, ALinkThatLeavesTheConfigurationServiceIsNotFollowed) {
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    FakeCloud elsewhere;
    elsewhere.on("GET", "/av", ok(page(json::array({sig("h", "foreign")}))));
    const std::string port = std::to_string(cloud_.port());
    const std::vector<std::string> links = {
        elsewhere.url() + "/av?page=2",
        "http://127.0.0.1:" + port + "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/av?page=2",
        "https://127.0.0.1:" + port + "/av?page=2",
        "http://localhost:" + port + "/av?page=2",
        "/av?page=2",
    };
    for (const auto& next : links) {
        SCOPED_TRACE(next);
        cloud_.clear();
        vesk::testing::reset_stubs();
        cloud_.on("GET", "/av", ok(page(json::array({sig("h", "own")}), next)));
        // The page fails before its entries are written, as a first page.
        EXPECT_EQ(rebuild(), false);
        EXPECT_EQ(av_requests().size(), 1u);
        EXPECT_EQ(kv({"GET", "AV_UPDATE_FAILED"}), "1");
        EXPECT_EQ(reloads(), 1);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_FALSE(fs::exists(std::string(kRules) + "h.ndb"));
    // The same service written with a capital scheme and host is followed.
    cloud_.clear();
    cloud_.on("GET", "/av",
              {ok(page(json::array({sig("h", "own")}), "HTTP://127.0.0.1:" + port + "/av?page=2")),
               ok(page(json::array({sig("h", "second")})))});
    EXPECT_EQ(rebuild(), true);
    EXPECT_EQ(read_file(std::string(kRules) + "h.ndb"), "own\nsecond\n");
}

}  // namespace
}  // namespace av_test
