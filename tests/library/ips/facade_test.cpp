// The IPS task facade: the resynchronisation of the category files with the
// cloud's list (set aside, rebuilt, deleted or put back), the files a killed
// run left aside, and the recovery from the stored link.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "module/ips.hpp"
#include "rebuild_fixture.hpp"

namespace ips_test {
namespace {

class FacadeTest : public CloudTest {
protected:
    // A facade whose control counts its remakes.
    std::unique_ptr<module::ips::Gardal> facade() {
        auto gardal = std::make_unique<module::ips::Gardal>();
        gardal->make_ips = [this] {
            auto ips = std::make_unique<CountingIPS>();
            control_ = ips.get();
            return ips;
        };
        return gardal;
    }
    static std::string aside() { return std::string(kRules) + ".set-aside/"; }
    static std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    static void old_files() {
        write_file(std::string(kRules) + "web.rules", "alert kept\nalert dropped\n");
        write_file(std::string(kRules) + "gone.rules", "alert gone\n");
        write_file(std::string(kRules) + "local.rules", "alert local\n");
        write_file(std::string(kRules) + "suricata.rules", "alert main\n");
    }

    CountingIPS* control_ = nullptr;
};

TEST_F(FacadeTest, AResynchronisationLeavesOnlyTheCloudsSignatures) {
    old_files();
    cloud_.on("GET", "/ips", ok(page({sig("web", "alert kept"), sig("new", "alert new")})));
    for (const bool adding : {true, false}) {
        SCOPED_TRACE(adding ? "add" : "remove");
        auto gardal = facade();
        gardal->ips().rule_files = {"gone.rules"};
        EXPECT_EQ(adding ? gardal->add_signatures() : gardal->remove_signatures(), std::optional<bool>(true));
        EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "local.rules", "new.rules",
                                                           "suricata.rules", "web.rules"}));
        EXPECT_EQ(rules_of("web"), "alert kept\n");
        EXPECT_EQ(rules_of("new"), "alert new\n");
        EXPECT_EQ(rules_of("local"), "alert local\n");
        EXPECT_EQ(rules_of("suricata"), "alert main\n");
        EXPECT_EQ(control_->remakes, 1);
        // The dropped category is no longer listed for the engine.
        EXPECT_TRUE(control_->rule_files.empty());
    }
    // No signature in the cloud at all: every category file goes, and the
    // configuration is remade all the same.
    cloud_.clear();
    cloud_.on("GET", "/ips", ok(page(json::array())));
    auto gardal = facade();
    EXPECT_EQ(gardal->add_signatures(), std::optional<bool>(true));
    EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "local.rules", "suricata.rules"}));
    EXPECT_EQ(control_->remakes, 1);
    // A remake that fails is the answer.
    cloud_.clear();
    cloud_.on("GET", "/ips", ok(page({sig("web", "alert again")})));
    gardal = facade();
    gardal->ips();
    control_->remake_answer = false;
    EXPECT_EQ(gardal->add_signatures(), std::optional<bool>(false));
    EXPECT_EQ(rules_of("web"), "alert again\n");
}

TEST_F(FacadeTest, AFailingCloudPutsTheFilesBack) {
    old_files();
    const std::string second = link("page=2");
    struct Case {
        const char* what;
        std::vector<CannedReply> replies;
        int remakes;
        bool blocked = false;  // the file of category "blocked" cannot be written
    };
    const std::vector<Case> cases = {
        // The first page fails: only the way back remakes.
        {"first page", {CannedReply{500, "{}"}}, 1},
        // A later page fails after the first page was written.
        {"second page",
         {ok(page({sig("web", "alert other"), sig("part", "alert p")}, second)), CannedReply{500, "{}"}},
         1},
        // A 200 that carries no list says nothing about which categories went.
        {"no entries member", {ok(json::object())}, 1},
        {"entries null", {ok(json{{"entries", nullptr}})}, 1},
        {"entries empty text", {ok(json{{"entries", ""}})}, 1},
        // A list of which the node can take nothing says no more.
        {"every entry refused",
         {ok(page({json{{"rule", "alert r"}}, sig("../web", "alert r"), sig("web", "alert r\nalert s")}))},
         2},
        // Every page came, but one signature could not be written.
        {"a signature not written",
         {ok(page({sig("web", "alert other"), sig("blocked", "alert b")}))},
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cloud_.clear();
        cloud_.on("GET", "/ips", c.replies);
        if (c.blocked) fs::create_directory(std::string(kRules) + "blocked.rules");
        auto gardal = facade();
        EXPECT_EQ(gardal->add_signatures(), std::optional<bool>(false));
        if (c.blocked) fs::remove(std::string(kRules) + "blocked.rules");
        EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "gone.rules", "local.rules",
                                                           "suricata.rules", "web.rules"}));
        EXPECT_EQ(rules_of("web"), "alert kept\nalert dropped\n");
        EXPECT_EQ(rules_of("gone"), "alert gone\n");
        EXPECT_EQ(control_->remakes, c.remakes);
    }
}

// An entry the node refuses is left out, as the rebuild leaves it out: the
// rest of the cloud's list is in force, so a signature it dropped is gone
// and one it added is there, resynchronisation after resynchronisation. The
// answer says that not all of the list is in force.
TEST_F(FacadeTest, ARefusedEntryIsLeftOutAndTheRestOfTheListIsInForce) {
    old_files();
    struct Case {
        const char* what;
        json refused;
    };
    const std::vector<Case> cases = {
        {"no category", json{{"rule", "alert r"}}},
        {"a category with a slash", sig("../web", "alert r")},
        {"a rule of two lines", sig("web", "alert r\nalert s")},
        {"no map", json("alert r")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 2; ++round) {
            cloud_.clear();
            cloud_.on("GET", "/ips",
                      ok(page({sig("web", "alert kept"), c.refused, sig("new", "alert new")})));
            auto gardal = facade();
            EXPECT_EQ(gardal->add_signatures(), std::optional<bool>(false));
            EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "local.rules", "new.rules",
                                                               "suricata.rules", "web.rules"}));
            EXPECT_EQ(rules_of("web"), "alert kept\n");
            EXPECT_EQ(rules_of("new"), "alert new\n");
            EXPECT_EQ(control_->remakes, 1);
            EXPECT_FALSE(fs::exists(aside()));
        }
        old_files();
        fs::remove(std::string(kRules) + "new.rules");
    }
}

TEST_F(FacadeTest, FilesAKilledRunLeftAsideComeBack) {
    // Killed while the files were moved: what is in the folder is old too.
    fs::create_directories(aside());
    write_file(aside() + "a.rules", "alert a\n");
    write_file(std::string(kRules) + "b.rules", "alert b\n");
    facade();
    EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "a.rules", "b.rules"}));
    EXPECT_EQ(rules_of("a"), "alert a\n");

    // Killed during the rebuild: what it wrote goes, the old files come back.
    fs::create_directories(aside());
    fs::rename(std::string(kRules) + "a.rules", aside() + "a.rules");
    fs::rename(std::string(kRules) + "b.rules", aside() + "b.rules");
    write_file(aside() + ".all-moved", "");
    write_file(std::string(kRules) + "a.rules", "alert half\n");
    write_file(std::string(kRules) + "c.rules", "alert c\n");
    // While another run holds the lock, its files stay aside.
    const int fd = ::open((std::string(kRules) + ".set-aside.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    facade();
    EXPECT_TRUE(fs::exists(aside() + "b.rules"));
    ::close(fd);
    facade();
    EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "a.rules", "b.rules"}));
    EXPECT_EQ(rules_of("a"), "alert a\n");
    EXPECT_EQ(rules_of("b"), "alert b\n");

    // Killed while the old files were deleted after a rebuild that
    // succeeded: they were already out of the hidden folder, nothing of them
    // comes back and the rebuild's files stay.
    fs::create_directories(std::string(kRules) + ".set-aside.old");
    write_file(std::string(kRules) + ".set-aside.old/a.rules", "alert old a\n");
    facade();
    EXPECT_EQ(names(kRules), (std::vector<std::string>{".set-aside.lock", "a.rules", "b.rules"}));
    EXPECT_EQ(rules_of("a"), "alert a\n");
}

TEST_F(FacadeTest, RecoveryResumesFromTheStoredLink) {
    cloud_.on("GET", "/ips", ok(page({sig("r", "alert r")})));
    auto gardal = facade();
    kv({"SET", "ips_update_link", link("page=7")});
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    EXPECT_EQ(gardal->rebuild_signatures(true), std::optional<bool>(true));
    EXPECT_EQ(ips_requests(), (std::vector<std::string>{"/ips page=7"}));
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    // Without a stored link, and without recovery, the walk starts at page 1.
    cloud_.clear();
    cloud_.on("GET", "/ips", ok(page({sig("r", "alert r")})));
    kv({"SET", "ips_update_link", link("page=7")});
    EXPECT_EQ(gardal->rebuild_signatures(), std::optional<bool>(true));
    EXPECT_EQ(gardal->rebuild_signatures(true), std::optional<bool>(true));
    EXPECT_EQ(ips_requests().size(), 2u);
    for (const auto& line : ips_requests()) EXPECT_NE(line.find("page=1"), std::string::npos) << line;
    // A first page that fails is false and, since nothing changed, remakes
    // nothing: nor does the recovery when the page fails again.
    cloud_.clear();
    cloud_.on("GET", "/ips", CannedReply{500, "{}"});
    kv({"DEL", "ips_update_link"});
    const int remakes = control_->remakes;
    EXPECT_EQ(gardal->rebuild_signatures(), std::optional<bool>(false));
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(gardal->rebuild_signatures(true), std::optional<bool>(false));
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");
    EXPECT_EQ(control_->remakes, remakes);

    // The stored link's page holds a refused entry: it is skipped, the walk
    // ends, and the flag goes, so the next recovery has nothing to do.
    cloud_.clear();
    cloud_.on("GET", "/ips", ok(page({json{{"category", "r"}}, sig("r", "alert later")})));
    kv({"SET", "ips_update_link", link("page=3")});
    EXPECT_EQ(gardal->rebuild_signatures(true), std::optional<bool>(false));
    EXPECT_EQ(rules_of("r"), "alert r\nalert later\n");
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "(nil)");
    EXPECT_EQ(kv({"GET", "ips_update_link"}), "(nil)");
    EXPECT_EQ(control_->remakes, remakes + 1);
}

}  // namespace
}  // namespace ips_test
