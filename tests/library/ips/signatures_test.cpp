// The category rule files: the checks of a signature record, adding with the
// whole-word presence test, removing with the commented copies, and rule
// texts kept byte for byte.

#include "ips_fixture.hpp"
#include "library/helper/errors.hpp"

namespace ips_test {
namespace {

using library::helper::errors::ErrorText;

json sig(const json& category, const json& rule) {
    json record = json::object();
    if (!category.is_discarded()) record["category"] = category;
    if (!rule.is_discarded()) record["rule"] = rule;
    return record;
}
const json kMissing = json(json::value_t::discarded);

std::string code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ErrorText& error) {
        return json::parse(error.what()).at("code").get<std::string>();
    }
    return "no error";
}

class CategoryTest : public IpsTest {
protected:
    static std::string file(const std::string& category) { return std::string(kRules) + category + ".rules"; }
};

TEST_F(CategoryTest, InvalidRecordsRaiseAndCreateNothing) {
    IPS ips;
    struct Case {
        const char* what;
        json record;
        const char* code;
    };
    const std::string nul("a\0b", 3);
    const std::vector<Case> cases = {
        {"no category", sig(kMissing, "alert x"), "l_ids_ips002"},
        {"null category", sig(nullptr, "alert x"), "l_ids_ips002"},
        {"empty category", sig("", "alert x"), "l_ids_ips002"},
        {"category null text", sig("null", "alert x"), "l_ids_ips002"},
        {"both invalid", sig(kMissing, kMissing), "l_ids_ips002"},
        {"category with /", sig("../etc", "alert x"), "l_ids_ips002"},
        {"category with NUL", sig(nul, "alert x"), "l_ids_ips002"},
        {"category a number", sig(5, "alert x"), "l_ids_ips002"},
        {"no rule", sig("web", kMissing), "l_ids_ips003"},
        {"null rule", sig("web", nullptr), "l_ids_ips003"},
        {"empty rule", sig("web", ""), "l_ids_ips003"},
        {"rule null text", sig("web", "null"), "l_ids_ips003"},
        {"rule with LF", sig("web", "alert a\nalert b"), "l_ids_ips003"},
        {"rule with CR", sig("web", "alert a\ralert b"), "l_ids_ips003"},
        {"rule with NUL", sig("web", nul), "l_ids_ips003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(code_of([&] { ips.add_signature(c.record); }), c.code);
        EXPECT_EQ(code_of([&] { ips.remove_signature(c.record); }), c.code);
    }
    EXPECT_TRUE(fs::is_empty(kRules));
    // Another case of the word null is a name like any other.
    EXPECT_TRUE(ips.add_signature(sig("NULL", "alert x")));
    EXPECT_TRUE(ips.add_signature(sig("Null", "alert x")));
    EXPECT_EQ(read_file(file("NULL")), "alert x\n");
    EXPECT_ANY_THROW(ips.add_signature(json::array({"web", "alert x"})));
}

TEST_F(CategoryTest, AddingKeepsEachRuleOnceAsAWholeWord) {
    IPS ips;
    const std::string rule = R"(alert tcp any any -> any 80 (msg:"a \"q\" 'x' \\ y"; sid:100;))";
    EXPECT_TRUE(ips.add_signature(sig("web", rule)));
    EXPECT_EQ(read_file(file("web")), rule + "\n");
    // Already a line: unchanged.
    EXPECT_TRUE(ips.add_signature(sig("web", rule)));
    EXPECT_EQ(read_file(file("web")), rule + "\n");

    // Behind a comment sign it still counts as present; followed directly by
    // a word character it does not.
    write_file(file("c"), "# sid_a\nbeta_\n");
    EXPECT_TRUE(ips.add_signature(sig("c", "sid_a")));
    EXPECT_EQ(read_file(file("c")), "# sid_a\nbeta_\n");
    EXPECT_TRUE(ips.add_signature(sig("c", "beta")));
    EXPECT_EQ(read_file(file("c")), "# sid_a\nbeta_\nbeta\n");
    // Pattern characters are plain text.
    EXPECT_TRUE(ips.add_signature(sig("c", "b.ta")));
    EXPECT_EQ(read_file(file("c")), "# sid_a\nbeta_\nbeta\nb.ta\n");

    // A file whose last line has no line feed keeps that line whole.
    write_file(file("hand"), "alert one");
    EXPECT_TRUE(ips.add_signature(sig("hand", "alert two")));
    EXPECT_EQ(read_file(file("hand")), "alert one\nalert two\n");

    // "suricata" and "local" name the main and the local rule file.
    EXPECT_TRUE(ips.add_signature(sig("suricata", "alert s")));
    EXPECT_TRUE(ips.add_signature(sig("local", "alert l")));
    EXPECT_EQ(read_file(std::string(kRules) + "suricata.rules"), "alert s\n");
    EXPECT_EQ(read_file(std::string(kRules) + "local.rules"), "alert l\n");
}

TEST_F(CategoryTest, AFileThatCannotBeUsedIsFalseAndLogged) {
    IPS ips;
    fs::create_directories(file("folder"));
    EXPECT_FALSE(ips.add_signature(sig("folder", "alert x")));
    EXPECT_FALSE(ips.remove_signature(sig("folder", "alert x")));
    const auto errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("ERROR | ips.add_signature: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("ERROR | ips.remove_signature: "), std::string::npos) << errors[1];
}

TEST_F(CategoryTest, RemovingTakesEveryLineWithTheRule) {
    IPS ips;
    // No file: success, nothing created.
    EXPECT_TRUE(ips.remove_signature(sig("none", "alert x")));
    EXPECT_FALSE(fs::exists(file("none")));

    write_file(file("web"), "alert a\n# alert b\nalert b\nalert c");
    // Not there: false, logged, unchanged.
    EXPECT_FALSE(ips.remove_signature(sig("web", "alert d")));
    auto errors = new_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("ERROR | ips.remove_signature: "), std::string::npos) << errors[0];
    EXPECT_EQ(read_file(file("web")), "alert a\n# alert b\nalert b\nalert c");

    // The commented copy goes as well; the rest keep their order.
    EXPECT_TRUE(ips.remove_signature(sig("web", "alert b")));
    EXPECT_EQ(read_file(file("web")), "alert a\nalert c\n");
    EXPECT_FALSE(fs::exists(file("web") + ".temp"));
    EXPECT_TRUE(ips.remove_signature(sig("web", "alert a")));
    EXPECT_TRUE(ips.remove_signature(sig("web", "alert c")));
    // The emptied file stays and is still listed.
    EXPECT_EQ(read_file(file("web")), "");
    EXPECT_EQ(ips.list_signature_files(), (std::vector<std::string>{"web.rules"}));
}

}  // namespace
}  // namespace ips_test
