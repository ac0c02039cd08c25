// Custom signatures in a folder of the test's own: adding and removing rule
// lines and bytecode files, the values that must not reach a path or a
// second line, file errors, and the engine (clamscan) loading what was
// written.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "av_fixture.hpp"
#include "library/helper/errors.hpp"
#include "tests/support/eventually.hpp"

namespace av_test {
namespace {

using library::helper::errors::ErrorText;
using vesk::testing::eventually;

class SignaturesTest : public AvTest {
protected:
    void SetUp() override {
        AvTest::SetUp();
        folder_ = vesk::testing::sandbox_dir() / ("signatures-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "inner");
        clamav_.rules_dir = folder_.string() + "/inner/";
    }
    void TearDown() override {
        fs::remove_all(folder_);
        AvTest::TearDown();
    }
    fs::path rule_file(const std::string& name) const { return folder_ / "inner" / name; }
    // Every file below the test's folder (the rules folder and its parent)
    // with its content.
    std::set<std::pair<std::string, std::string>> tree() const {
        std::set<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder_))
            files.emplace(entry.path().string(), entry.is_regular_file() ? read_file(entry.path()) : "<dir>");
        return files;
    }
    // The error code a call raised, "" when it returned.
    template <typename Call>
    static std::string raised_code(Call call) {
        try {
            call();
        } catch (const ErrorText& error) {
            return error.code() + " " + error.text();
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
        return "";
    }

    fs::path folder_;
    Clamav clamav_;
};

// The engine's user.
const passwd& clamav_user() {
    static const passwd user = [] {
        const passwd* found = ::getpwnam("clamav");
        if (found == nullptr) throw std::runtime_error("no user clamav");
        return *found;
    }();
    return user;
}

// Runs `step` in a child that works in `folder` as the engine's user; the
// child's exit status (0 when the step answered 0).
template <typename Step>
int as_clamav_in(const fs::path& folder, Step step) {
    const passwd& user = clamav_user();
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::chdir(folder.c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                             ::setgid(user.pw_gid) == 0 && ::setuid(user.pw_uid) == 0;
        ::_exit(dropped && step() == 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json sig(json category, json type, json rule) {
    json record = json::object();
    if (!category.is_discarded()) record["category"] = category;
    if (!type.is_discarded()) record["type"] = type;
    if (!rule.is_discarded()) record["rule"] = rule;
    return record;
}
const json kAbsent = json(json::value_t::discarded);

TEST_F(SignaturesTest, AddingWritesOneLineAWholeWordAtATime) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // content of custom.ndb
        json record;
        std::string raised;  // code and text, or empty
        bool result;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, sig("custom", "ndb", "abc"), "", true, "abc\n"},
        {"same rule again", "abc\n", sig("custom", "ndb", "abc"), "", true, "abc\n"},
        {"whole word after a hyphen", "x-abc\n", sig("custom", "ndb", "abc"), "", true, "x-abc\n"},
        {"inside a longer word", "xabc\n", sig("custom", "ndb", "abc"), "", true, "xabc\nabc\n"},
        {"whole word on a later occurrence", "xabc abc\n", sig("custom", "ndb", "abc"), "", true,
         "xabc abc\n"},
        {"last line without its line end", "old", sig("custom", "ndb", "abc"), "", true, "old\nabc\n"},
        {"number category", std::nullopt, sig(7, "ndb", "abc"), "", true, std::nullopt},
        {"category \"null\" and no type: the category error", std::nullopt, sig("null", kAbsent, "abc"),
         "l_antivirus002 Invalid category for signature.", false, std::nullopt},
        {"null category", std::nullopt, sig(nullptr, "ndb", "abc"),
         "l_antivirus002 Invalid category for signature.", false, std::nullopt},
        {"empty type", std::nullopt, sig("custom", "", "abc"), "l_antivirus002 Invalid type for signature.",
         false, std::nullopt},
        {"empty rule", "abc\n", sig("custom", "ndb", ""), "l_antivirus003 Empty signature string provided.",
         false, "abc\n"},
        {"rule \"null\"", std::nullopt, sig("custom", "ndb", "null"),
         "l_antivirus003 Empty signature string provided.", false, std::nullopt},
        {"a rule of two lines", "abc\n", sig("custom", "ndb", "abc\nevil:0:*:00"),
         "l_antivirus003 A signature string must be one line.", false, "abc\n"},
        {"a rule with a carriage return", std::nullopt, sig("custom", "ndb", "abc\rdef"),
         "l_antivirus003 A signature string must be one line.", false, std::nullopt},
        {"a rule with NUL", std::nullopt, sig("custom", "ndb", std::string("abc\0def", 7)),
         "l_antivirus003 A signature string must be one line.", false, std::nullopt},
        {"a blank category is not missing", std::nullopt, sig(" ", "ndb", "abc"), "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_ / "inner"))
            fs::remove_all(entry.path(), ignored);
        if (c.before) write_file(rule_file("custom.ndb"), *c.before);
        bool result = false;
        EXPECT_EQ(raised_code([&] { result = clamav_.add_signature(c.record); }), c.raised);
        EXPECT_EQ(result, c.result);
        if (c.after) {
            EXPECT_EQ(read_file(rule_file("custom.ndb")), *c.after);
        }
    }
    // The number category wrote its own file, the blank one too.
    EXPECT_EQ(read_file(rule_file(" .ndb")), "abc\n");
}

TEST_F(SignaturesTest, RemovingDropsEveryLineHoldingTheRuleText) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        json record;
        bool result;
        std::optional<std::string> after;  // nothing: the file is gone
        std::string error;                 // start of the logged line
    };
    const std::vector<Case> cases = {
        {"the rule and a longer word go", "abc\nabcd\nkeep\n", sig("custom", "ndb", "abc"), true, "keep\n",
         ""},
        {"only inside a longer word", "xabc\n", sig("custom", "ndb", "abc"), false, "xabc\n",
         "ERROR | antivirus.remove_signature: Signature not found in "},
        {"no file", std::nullopt, sig("custom", "ndb", "abc"), true, std::nullopt, ""},
        {"the last line", "abc\n", sig("custom", "ndb", "abc"), true, "", ""},
        {"a last line without its line end", "keep\nabc", sig("custom", "ndb", "abc"), true, "keep\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(rule_file("custom.ndb"), ignored);
        if (c.before) write_file(rule_file("custom.ndb"), *c.before);
        const auto errors_before = new_errors().size();
        EXPECT_EQ(clamav_.remove_signature(c.record), c.result);
        if (c.after) {
            EXPECT_EQ(read_file(rule_file("custom.ndb")), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(rule_file("custom.ndb")));
        }
        EXPECT_FALSE(fs::exists(rule_file("custom.ndb.temp")));
        const auto errors = new_errors();
        if (c.error.empty()) {
            EXPECT_EQ(errors.size(), errors_before);
        } else {
            ASSERT_EQ(errors.size(), errors_before + 1) << ::testing::PrintToString(errors);
        }
        if (!c.error.empty()) {
            EXPECT_EQ(errors.back().rfind(c.error, 0), 0u) << errors.back();
        }
    }
    // The new file keeps the mode the engine needs to read it.
    write_file(rule_file("custom.ndb"), "abc\nother\n");
    ASSERT_TRUE(clamav_.remove_signature(sig("custom", "ndb", "abc")));
    struct stat st {};
    ASSERT_EQ(::stat(rule_file("custom.ndb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SignaturesTest, BytecodeIsOneFilePerCategory) {
    // "bytecode-1" and "bytecode-2" in base64.
    ASSERT_TRUE(clamav_.add_signature(sig("bc", "cbc", "Ynl0ZWNvZGUtMQ==")));
    EXPECT_EQ(read_file(rule_file("bc.cbc")), "bytecode-1");
    ASSERT_TRUE(clamav_.add_signature(sig("bc", "cbc", "Ynl0ZWNv\nZGUtMg==")));
    EXPECT_EQ(read_file(rule_file("bc.cbc")), "bytecode-2");
    for (const char* broken : {"Ynl0ZWNvZGUtMQ", "Ynl0*WNvZGUtMQ==", "Y", "Ynl0ZWNvZGUtMQ===="}) {
        SCOPED_TRACE(broken);
        EXPECT_NE(raised_code([&] { clamav_.add_signature(sig("bc", "cbc", broken)); }), "");
        EXPECT_EQ(read_file(rule_file("bc.cbc")), "bytecode-2");
    }
    // Removal deletes the category's file whatever the rule says.
    EXPECT_TRUE(clamav_.remove_signature(sig("bc", "cbc", "anything")));
    EXPECT_FALSE(fs::exists(rule_file("bc.cbc")));
    EXPECT_TRUE(clamav_.remove_signature(sig("bc", "cbc", "anything")));
}

// Values that would name a file outside the folder, or one of the mirror's
// own databases: nothing is written anywhere, adding fails as a file error
// of its kind and removing finds nothing to remove.
TEST_F(SignaturesTest, NamesThatLeaveTheFolderOrTakeAMirrorDatabaseWriteNothing) {
    write_file(folder_ / "x.ndb", "outside\n");
    write_file(rule_file("main.cvd"), "mirror database");
    const std::vector<std::pair<json, json>> names = {
        {"../x", "ndb"},      {"a/b", "ndb"},
        {".", "ndb"},         {"..", "ndb"},
        {"c", "ndb/../../x"}, {"c", "."},
        {"c", ".."},          {"main", "cvd"},
        {"daily", "cld"},     {"main", "CVD"},
        {"c", "cud"},         {"bad\nname", "ndb"},
        {"c", "nd\rb"},       {std::string("c\0d", 3), "ndb"},
    };
    const auto before = tree();
    for (const auto& [category, type] : names) {
        SCOPED_TRACE(category.dump() + " " + type.dump());
        const auto errors_before = new_errors().size();
        EXPECT_FALSE(clamav_.add_signature(sig(category, type, "abc")));
        const auto errors = new_errors();
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back().rfind("ERROR | antivirus.add_signature: ", 0), 0u) << errors.back();
        // A bytecode file of a category that leaves the folder: raised.
        if (category != "c" && category != "main" && category != "daily") {
            EXPECT_NE(raised_code([&] { clamav_.add_signature(sig(category, "cbc", "YWJj")); }), "");
        }
        EXPECT_TRUE(clamav_.remove_signature(sig(category, type, "outside")));
        EXPECT_EQ(tree(), before);
    }
    EXPECT_TRUE(clamav_.remove_signature(sig("../x", "cbc", "abc")));
    EXPECT_EQ(tree(), before);
}

TEST_F(SignaturesTest, FileErrorsAreLoggedAndFalse) {
    // The rules folder is missing: nothing can be created.
    clamav_.rules_dir = (folder_ / "missing").string() + "/";
    auto errors_before = new_errors().size();
    EXPECT_FALSE(clamav_.add_signature(sig("custom", "ndb", "abc")));
    auto errors = new_errors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_NE(errors.back().find("antivirus.add_signature: cannot open " +
                                 (folder_ / "missing/custom.ndb").string()),
              std::string::npos)
        << errors.back();
    EXPECT_ANY_THROW(clamav_.add_signature(sig("custom", "cbc", "YWJj")));

    // The rule file is a folder: it cannot be appended to nor read.
    clamav_.rules_dir = folder_.string() + "/inner/";
    fs::create_directory(rule_file("dir.ndb"));
    errors_before = new_errors().size();
    EXPECT_FALSE(clamav_.add_signature(sig("dir", "ndb", "abc")));
    EXPECT_FALSE(clamav_.remove_signature(sig("dir", "ndb", "abc")));
    errors = new_errors();
    ASSERT_EQ(errors.size(), errors_before + 2) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[errors_before].rfind("ERROR | antivirus.add_signature: ", 0), 0u);
    EXPECT_EQ(errors[errors_before + 1].rfind("ERROR | antivirus.remove_signature: ", 0), 0u);
}

// The signature folder belongs to the engine's user: links in it, to the
// rule file or to its temporary file, are never followed, so the file they
// point to is neither read, written nor truncated.
TEST_F(SignaturesTest, LinksInTheFolderAreNeverFollowed) {
    const fs::path target = folder_ / "target";
    const auto reset = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_ / "inner"))
            fs::remove_all(entry.path(), ignored);
        write_file(target, "abc\nsecret\n");
    };

    reset();
    fs::create_symlink(target, rule_file("custom.ndb"));
    auto errors_before = new_errors().size();
    EXPECT_FALSE(clamav_.add_signature(sig("custom", "ndb", "new")));
    EXPECT_FALSE(clamav_.remove_signature(sig("custom", "ndb", "abc")));
    auto errors = new_errors();
    ASSERT_EQ(errors.size(), errors_before + 2) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[errors_before].rfind("ERROR | antivirus.add_signature: ", 0), 0u)
        << errors[errors_before];
    EXPECT_EQ(errors[errors_before + 1].rfind("ERROR | antivirus.remove_signature: ", 0), 0u);
    EXPECT_EQ(read_file(target), "abc\nsecret\n");
    EXPECT_TRUE(fs::is_symlink(rule_file("custom.ndb")));

    // A link where the removal writes its temporary file.
    reset();
    write_file(rule_file("custom.ndb"), "abc\nkeep\n");
    fs::create_symlink(target, rule_file("custom.ndb.temp"));
    EXPECT_FALSE(clamav_.remove_signature(sig("custom", "ndb", "abc")));
    EXPECT_EQ(read_file(target), "abc\nsecret\n");
    EXPECT_EQ(read_file(rule_file("custom.ndb")), "abc\nkeep\n");

    // The engine's user plants a link where a bytecode file goes: the new
    // file takes the link's place, the file it pointed to stays as it was.
    reset();
    ASSERT_EQ(::chown((folder_ / "inner").c_str(), clamav_user().pw_uid, clamav_user().pw_gid), 0);
    ASSERT_EQ(as_clamav_in(folder_ / "inner", [&] { return ::symlink(target.c_str(), "custom.cbc"); }), 0);
    ASSERT_TRUE(fs::is_symlink(rule_file("custom.cbc")));
    EXPECT_TRUE(clamav_.add_signature(sig("custom", "cbc", "Ynl0ZWNvZGUtMQ==")));
    EXPECT_EQ(read_file(target), "abc\nsecret\n");
    EXPECT_FALSE(fs::is_symlink(rule_file("custom.cbc")));
    EXPECT_EQ(read_file(rule_file("custom.cbc")), "bytecode-1");
}

// A pipe the engine's user makes at a rule file's name or at the removal's
// temporary file holds up neither the adding nor the removal: nothing but a
// regular file is written or read, and the call ends with false.
TEST_F(SignaturesTest, APipeInTheFolderStallsNothing) {
    ASSERT_EQ(::chown((folder_ / "inner").c_str(), clamav_user().pw_uid, clamav_user().pw_gid), 0);
    struct Case {
        const char* what;
        const char* pipe;       // made by the engine's user
        const char* rule_file;  // a regular rule file beside it, when given
        bool add;
    };
    const std::vector<Case> cases = {
        {"adding to a pipe at the rule file", "custom.ndb", nullptr, true},
        {"removing from a pipe at the rule file", "custom.ndb", nullptr, false},
        {"removing through a pipe at the temporary file", "custom.ndb.temp", "custom.ndb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_ / "inner"))
            fs::remove_all(entry.path(), ignored);
        if (c.rule_file) write_file(rule_file(c.rule_file), "abc\nkeep\n");
        ASSERT_EQ(as_clamav_in(folder_ / "inner", [&] { return ::mkfifo(c.pipe, 0666); }), 0);
        // In a child, so a call that waits on the pipe fails the case instead
        // of holding up the test.
        const pid_t child = ::fork();
        if (child == 0) {
            const bool done = c.add ? clamav_.add_signature(sig("custom", "ndb", "new"))
                                    : clamav_.remove_signature(sig("custom", "ndb", "abc"));
            ::_exit(done ? 0 : 1);
        }
        int status = -1;
        const bool ended =
            eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the call waits on the pipe";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << vesk::testing::describe_end(status);
        struct stat st {};
        ASSERT_EQ(::lstat(rule_file(c.pipe).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (c.rule_file) {
            EXPECT_EQ(read_file(rule_file(c.rule_file)), "abc\nkeep\n");
        }
    }
}

// What add_signature writes is what the engine loads: a file's MD5 in an
// .hdb file makes clamscan report the file, a body pattern in an .ndb file
// reports a file holding it.
TEST_F(SignaturesTest, TheEngineLoadsWhatWasWritten) {
    const fs::path samples = folder_ / "samples";
    fs::create_directories(samples);
    write_file(samples / "hashed.txt", "a file known by its hash\n");
    write_file(samples / "pattern.txt", "before vesk-body-pattern after\n");
    write_file(samples / "clean.txt", "nothing to see\n");
    const auto md5 = vesk::testing::sh("md5sum " + (samples / "hashed.txt").string() + " | cut -d' ' -f1");
    ASSERT_EQ(md5.status, 0);
    std::string hash = md5.output;
    hash.erase(hash.find_last_not_of("\n") + 1);
    const std::string size = std::to_string(fs::file_size(samples / "hashed.txt"));
    ASSERT_TRUE(clamav_.add_signature(sig("custom", "hdb", hash + ":" + size + ":Vesk.Test.Hash")));
    // "vesk-body-pattern" in hex.
    ASSERT_TRUE(
        clamav_.add_signature(sig("custom", "ndb", "Vesk.Test.Body:0:*:7665736b2d626f64792d7061747465726e")));
    ASSERT_TRUE(clamav_.add_signature(sig("custom", "ndb", "Vesk.Test.Other:0:*:6e657665722d7365656e")));

    const auto scan = vesk::testing::sh("clamscan --no-summary -d " + clamav_.rules_dir + " " +
                                        (samples).string() + "/*.txt");
    EXPECT_EQ(scan.status, 1) << scan.output;  // 1: something was found
    EXPECT_NE(scan.output.find("hashed.txt: Vesk.Test.Hash.UNOFFICIAL FOUND"), std::string::npos)
        << scan.output;
    EXPECT_NE(scan.output.find("pattern.txt: Vesk.Test.Body.UNOFFICIAL FOUND"), std::string::npos)
        << scan.output;
    EXPECT_NE(scan.output.find("clean.txt: OK"), std::string::npos) << scan.output;

    // Removed, the pattern no longer matches.
    ASSERT_TRUE(clamav_.remove_signature(
        sig("custom", "ndb", "Vesk.Test.Body:0:*:7665736b2d626f64792d7061747465726e")));
    const auto again = vesk::testing::sh("clamscan --no-summary -d " + clamav_.rules_dir + " " +
                                         (samples / "pattern.txt").string());
    EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace
}  // namespace av_test
