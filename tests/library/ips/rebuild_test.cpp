// The signature rebuild against the stand-in cloud: pages followed to the
// last with one remake, the markers in the configuration store, failures on
// the first and on a later page, refused entries, links that leave the
// configuration service, and the budget of the page walk.

#include <algorithm>

#include "rebuild_fixture.hpp"

namespace ips_test {
namespace {

const std::string kFirst = "/ips limit=200 order=ASC page=1 sort=created_at";

class RebuildTest : public CloudTest {};

TEST_F(RebuildTest, OnePageIsAddedAndRemadeOnce) {
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    kv({"SET", "ips_update_link", "left over"});
    cloud_.on("GET", "/ips", ok(page({sig("web", "alert a"), sig("web", "alert b"), sig("dns", "alert c")})));
    for (const bool remake_answer : {true, false}) {
        SCOPED_TRACE(remake_answer);
        CountingIPS ips;
        ips.remake_answer = remake_answer;
        EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(remake_answer));
        EXPECT_EQ(ips.remakes, 1);
        EXPECT_TRUE(ips.last_rebuild().completed);
        EXPECT_EQ(rules_of("web"), "alert a\nalert b\n");
        EXPECT_EQ(rules_of("dns"), "alert c\n");
        EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
        EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    }
    EXPECT_EQ(ips_requests(), (std::vector<std::string>{kFirst, kFirst}));
}

TEST_F(RebuildTest, ThreePagesAreWalkedByTheirLinks) {
    const std::string second = link("page=2&limit=200");
    const std::string third = link("page=3&limit=200");
    // The walk fails on the second, then on the third page: the stored link
    // is the page where it stopped, and nothing is remade.
    struct Case {
        const char* what;
        std::vector<CannedReply> replies;
        std::string link_left;
    };
    const std::vector<Case> cases = {
        {"second fails", {ok(page({sig("a", "alert 1")}, second)), CannedReply{500, "{}"}}, second},
        {"third fails",
         {ok(page({sig("a", "alert 1")}, second)), ok(page({sig("a", "alert 2")}, third)),
          CannedReply{500, "{}"}},
         third},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud_.clear();
        cloud_.on("GET", "/ips", c.replies);
        CountingIPS ips;
        EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(false));
        EXPECT_EQ(ips.remakes, 0);
        EXPECT_EQ(kv({"GET", "ips_update_link"}), c.link_left);
        EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    }
    // The whole walk: one remake, both markers gone, pages in order.
    cloud_.clear();
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    cloud_.on("GET", "/ips",
              {ok(page({sig("c", "alert 1")}, second)), ok(page({sig("d", "alert 2")}, third)),
               ok(page({sig("c", "alert 3")}))});
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(true));
    EXPECT_EQ(ips.remakes, 1);
    EXPECT_EQ(rules_of("c"), "alert 1\nalert 3\n");
    EXPECT_EQ(rules_of("d"), "alert 2\n");
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    EXPECT_EQ(ips_requests(),
              (std::vector<std::string>{kFirst, "/ips limit=200 page=2", "/ips limit=200 page=3"}));
}

TEST_F(RebuildTest, MembersSentAsJsonTextAreDecoded) {
    const std::string second = link("page=2");
    const json first = {{"entries", platform::json_text::compact(json::array({sig("t", "alert t1")}))},
                        {"meta", platform::json_text::compact(
                                     json{{"links", platform::json_text::compact(json{{"next", second}})}})}};
    cloud_.on("GET", "/ips", {ok(first), ok(page({sig("t", "alert t2")}))});
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(true));
    EXPECT_EQ(rules_of("t"), "alert t1\nalert t2\n");
    EXPECT_EQ(ips.remakes, 1);
}

TEST_F(RebuildTest, EmptyPagesEndTheWalkWithoutARemake) {
    // An empty first page touches neither marker. One that carries no list
    // at all says nothing of the signatures: a failure.
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    struct Case {
        json body;
        bool answer;
    };
    for (const Case& c : {Case{json{{"entries", json::array()}}, true}, Case{json::object(), false},
                          Case{json{{"entries", nullptr}}, false}, Case{json{{"entries", ""}}, false},
                          Case{json{{"other", 1}}, false}}) {
        cloud_.clear();
        cloud_.on("GET", "/ips", ok(c.body));
        CountingIPS ips;
        EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(c.answer)) << c.body.dump();
        EXPECT_EQ(ips.remakes, 0);
        EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");
    }
    // An empty following page: the link stays at it.
    kv({"DEL", "IPS_UPDATE_FAILED"});
    const std::string second = link("page=2");
    cloud_.clear();
    cloud_.on("GET", "/ips", {ok(page({sig("e", "alert e")}, second)), ok(page(json::array()))});
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(true));
    EXPECT_EQ(ips.remakes, 0);
    EXPECT_EQ(kv({"GET", "ips_update_link"}), second);
    EXPECT_EQ(rules_of("e"), "alert e\n");
}

TEST_F(RebuildTest, AFailedFirstPageSetsTheFlagAndRemakesNothing) {
    cloud_.on("GET", "/ips", CannedReply{500, R"({"error": "down"})"});
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(false));
    EXPECT_TRUE(ips.last_rebuild().first_page_failed);
    // Nothing changed: the engine and the alert relay keep running.
    EXPECT_EQ(ips.remakes, 0);
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");
    EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    const auto errors = new_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("ERROR | ips.rebuild_signatures.m: "), std::string::npos) << errors.front();

    // The same request given as the walk's link: false, no marker, no remake.
    kv({"DEL", "IPS_UPDATE_FAILED"});
    CountingIPS by_link;
    EXPECT_EQ(by_link.rebuild_signatures(link("page=4"), std::string("web")), std::optional<bool>(false));
    EXPECT_EQ(by_link.remakes, 0);
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    // The link was requested; the category was not used.
    EXPECT_EQ(ips_requests().back(), "/ips page=4");
}

TEST_F(RebuildTest, ARefusedEntryIsSkippedAndTheWalkGoesOn) {
    const std::string second = link("page=2");
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    cloud_.on(
        "GET", "/ips",
        {ok(page({sig("x", "alert 1")}, second)),
         ok(page({sig("x", "alert 2"), json{{"rule", "alert 3"}}, sig("x", "alert 4"), json("text")}))});
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(false));
    EXPECT_EQ(rules_of("x"), "alert 1\nalert 2\nalert 4\n");
    EXPECT_EQ(ips.last_rebuild().failed, 2);
    EXPECT_TRUE(ips.last_rebuild().completed);
    // The list was walked to its end: a recovery does not start it again.
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    EXPECT_EQ(ips.remakes, 1);
    const auto errors = new_errors();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) {
                                return line.rfind("ERROR | ips.rebuild_signatures.m: Signature refused: ",
                                                  0) == 0;
                            }),
              2)
        << ::testing::PrintToString(errors);
}

TEST_F(RebuildTest, LinksOutsideTheConfigurationServiceAreNotFollowed) {
    FakeCloud foreign;
    foreign.on("GET", "/ips", ok(page({sig("f", "alert f")})));
    const std::vector<std::string> links = {
        foreign.url() + "/ips?page=2",                                  // another port
        "http://127.0.0.2:" + std::to_string(cloud_.port()) + "/ips",   // another host
        "https://127.0.0.1:" + std::to_string(cloud_.port()) + "/ips",  // another scheme
        "http://user@127.0.0.1:" + std::to_string(cloud_.port()) + "/ips",
        "/ips?page=2",
    };
    for (const auto& next : links) {
        SCOPED_TRACE(next);
        kv({"DEL", "IPS_UPDATE_FAILED", "ips_update_link"});
        cloud_.clear();
        cloud_.on("GET", "/ips", ok(page({sig("o", "alert o")}, next)));
        CountingIPS ips;
        // The first page fails before its entries are added: the flag is
        // set, nothing is remade.
        EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(false));
        EXPECT_TRUE(ips.last_rebuild().first_page_failed);
        EXPECT_EQ(ips.remakes, 0);
        EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");
        EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
        // A stored foreign link is refused as well.
        CountingIPS resumed;
        EXPECT_EQ(resumed.rebuild_signatures(next), std::optional<bool>(false));
    }
    EXPECT_TRUE(foreign.requests().empty());
    EXPECT_FALSE(fs::exists(std::string(kRules) + "f.rules"));
    EXPECT_FALSE(fs::exists(std::string(kRules) + "o.rules"));
}

TEST_F(RebuildTest, TheCategoryIsEncodedIntoTheFirstQuery) {
    cloud_.on("GET", "/ips", ok(page(json::array())));
    CountingIPS ips;
    EXPECT_EQ(ips.rebuild_signatures(std::nullopt, std::string("a b&page=9#x")), std::optional<bool>(true));
    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(ips_requests(),
              (std::vector<std::string>{
                  "/ips filter_category=a b&page=9#x limit=200 order=ASC page=1 sort=created_at"}));
}

TEST_F(RebuildTest, PagesPastTheBudgetEndTheWalk) {
    const std::string second = link("page=2");
    cloud_.on("GET", "/ips",
              {CannedReply{200, platform::json_text::compact(page({sig("s", "alert 1")}, second)),
                           "application/json", 1100},
               ok(page({sig("s", "alert 2")}))});
    CountingIPS ips;
    ips.page_walk_budget = std::chrono::seconds(1);
    EXPECT_EQ(ips.rebuild_signatures(), std::optional<bool>(false));
    EXPECT_EQ(ips_requests().size(), 1u);
    EXPECT_EQ(kv({"GET", "ips_update_link"}), second);
    EXPECT_EQ(rules_of("s"), "alert 1\n");
    EXPECT_EQ(ips.remakes, 0);
}

}  // namespace
}  // namespace ips_test
