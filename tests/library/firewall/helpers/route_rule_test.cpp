// The route rule record: its checks in order, its conversions, and the
// routing mark read from the uplink's document in the sandbox's Redis.

#include <gtest/gtest.h>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "tests/library/firewall/helpers/record_cases.hpp"
#include "tests/support/servers.hpp"

namespace {

using library::database::kvlink::RedisClient;
using library::firewall::helpers::rules::RouteRule;
using vesk::testing::json;
using vesk::testing::kConversionError;
using vesk::testing::kParseError;
using vesk::testing::RecordCase;
using vesk::testing::refusal;
using vesk::testing::run_record_cases;
using vesk::testing::with;

// Expected outcome of a case whose record builds; only then are the wanted members compared.
constexpr const char* kOk = "ok";

// The smallest rule that builds. Its uplink 3 is one of the documents the fixture writes, so
// records made from it carry that document's mark of 3.
const json& base() {
    static const json rule =
        json::parse(R"({"id": 1, "parent_id": 0, "interface_type": "cloud", "interface_id": 3})");
    return rule;
}

// Changes are JSON text laid over the base rule; "<absent>" takes a member out instead of setting
// it.
json rule(const char* changes) {
    return with(base(), changes);
}

// Building a route rule reads the uplink's document, so the tests need the sandbox's Redis filled
// before any record is made.
class RouteRuleTest : public vesk::testing::ServersTest {
protected:
    // The base set-up comes first because the documents are written to the server it provides.
    // They cover the forms a mark can take: a number, none at all, the text "0x10", which is
    // refused as no integer, and the text "16", which becomes 16. Uplink 99 is left unwritten for
    // the case of an unknown uplink.
    void SetUp() override {
        ServersTest::SetUp();
        put("3", R"({"name": "eth1", "mark": 3})");
        put("4", R"({"name": "eth4"})");
        put("5", R"({"name": "eth5", "mark": "0x10"})");
        put("6", R"({"name": "eth6", "mark": "16"})");
    }
    // Writes the document at the root path under the uplink's id, replacing what an earlier test
    // stored there.
    static void put(const std::string& id, const char* document) {
        RedisClient("wan").connection().json_set(id, ".", json::parse(document));
    }
};

TEST_F(RouteRuleTest, ChecksInOrderConversionsAndMark) {
    // Null, a list, a text and an empty map all end in this refusal. A parent_id of 0 is valid, so
    // the parent check has to tell zero from missing.
    const std::string no_id = refusal("l_firewall001", "rule_id must be a string or integer");
    // A filled map or a number is refused, but an empty map passes and is stored unchanged as {}.
    const std::string bad_fallback =
        refusal("l_firewall008", "fallback_conditions must be a string or a list");
    // Conversion differs by member: id, parent_id and interface_id turn text into integers, with "
    // 12" giving 12 and "12a" failing, while destination_id keeps "12" as text. Empty text also
    // differs: for modules it means null, for fallback_conditions it is a parse error. Interface
    // types are case-sensitive, so "Cloud" is refused.
    const std::vector<RecordCase> cases = {
        {"no map", nullptr, no_id},
        {"a list", json::parse("[1]"), no_id},
        {"a text", "rule", no_id},
        {"empty map", json::object(), no_id},
        {"no parent", json::parse(R"({"id": 7})"),
         refusal("l_firewall001", "parent_id must be a string or integer")},
        {"parent 0 stays 0", base(), kOk, R"({"rule_id": 1, "parent_id": 0})"},
        {"ids as text", rule(R"({"id": "12", "parent_id": "4"})"), kOk, R"({"rule_id": 12, "parent_id": 4})"},
        {"id with blanks", rule(R"({"id": " 12"})"), kOk, R"({"rule_id": 12})"},
        {"id 12a", rule(R"({"id": "12a"})"), kConversionError},
        {"sources untested", rule(R"({"source_type": 5, "source_id": [1]})"), kOk,
         R"({"source_type": 5, "source_id": [1]})"},
        {"destination type missing", base(), kOk, R"({"destination_type": null})"},
        {"destination type empty", rule(R"({"destination_type": ""})"), kOk, R"({"destination_type": ""})"},
        {"destination type website", rule(R"({"destination_type": "website"})"),
         refusal("l_firewall006", "Invalid Destination Type")},
        {"destination type 5", rule(R"({"destination_type": 5})"),
         refusal("l_firewall005", "destination type must be a string")},
        {"destination id list", rule(R"({"destination_id": [1]})"),
         refusal("l_firewall007", "destination id must be a string or an integer")},
        {"destination id text not converted", rule(R"({"destination_id": "12"})"), kOk,
         R"({"destination_id": "12"})"},
        {"interface type Cloud", rule(R"({"interface_type": "Cloud"})"),
         refusal("l_firewall006", "Invalid Interface Type")},
        {"interface type missing", rule(R"({"interface_type": "<absent>"})"),
         refusal("l_firewall005", "interface type must be a string")},
        {"private rule needs an uplink too",
         rule(R"({"interface_type": "private", "interface_id": "<absent>"})"),
         refusal("l_firewall007", "Interface id must be a string or an integer")},
        {"uplink 3 as text", rule(R"({"interface_id": "3"})"), kOk, R"({"interface_id": 3, "mark": 3})"},
        {"uplink 3x", rule(R"({"interface_id": "3x"})"), kConversionError},
        {"uplink without mark", rule(R"({"interface_id": 4})"), kOk, R"({"mark": null})"},
        {"no such uplink", rule(R"({"interface_id": 99})"), kOk, R"({"mark": null})"},
        {"mark as decimal text", rule(R"({"interface_id": 6})"), kOk, R"({"mark": 16})"},
        {"mark that is no integer", rule(R"({"interface_id": 5})"), kConversionError},
        {"fallback as JSON text",
         rule(R"({"fallback_conditions": "[{\"condition\": \"loss\", \"threshold\": 5}]"})"), kOk,
         R"({"fallback_conditions": [{"condition": "loss", "threshold": 5}]})"},
        {"fallback list", rule(R"({"fallback_conditions": [{"condition": "jitter"}]})"), kOk,
         R"({"fallback_conditions": [{"condition": "jitter"}]})"},
        {"fallback map", rule(R"({"fallback_conditions": {"condition": "loss"}})"), bad_fallback},
        {"fallback number", rule(R"({"fallback_conditions": 5})"), bad_fallback},
        {"fallback empty map", rule(R"({"fallback_conditions": {}})"), kOk, R"({"fallback_conditions": {}})"},
        {"fallback missing", base(), kOk, R"({"fallback_conditions": null})"},
        {"fallback empty text", rule(R"({"fallback_conditions": ""})"), kParseError},
        {"modules text null", rule(R"({"modules": "null"})"), kOk, R"({"modules": null})"},
        {"modules empty text", rule(R"({"modules": ""})"), kOk, R"({"modules": null})"},
        {"modules list", rule(R"({"modules": [1]})"), kOk, R"({"modules": null})"},
        {"modules JSON text", rule(R"({"modules": "{\"time\": \"X\"}"})"), kOk,
         R"({"modules": {"time": "X"}})"},
        {"modules map", rule(R"({"modules": {"time": "M"}})"), kOk, R"({"modules": {"time": "M"}})"},
        {"modules bad JSON", rule(R"({"modules": "{time"})"), kParseError},
    };
    // An unknown uplink and one without a mark both build with a null mark, whereas a mark that
    // cannot be read as an integer stops the record. Code using the record must therefore expect
    // null.
    run_record_cases<RouteRule>(cases);
}

// Compares the dumped text, so the order of the members counts along with their values.
TEST_F(RouteRuleTest, FieldMapInFieldOrder) {
    const RouteRule record(
        rule(R"({"modules": {"time": "X"}, "source_type": "ip", "source_id": "10.0.0.2"})"));
    // The mark comes last and is not in the rule: interface_id 3 leads to the stored document for
    // eth1, whose mark is 3. Members the rule left out appear as null.
    EXPECT_EQ(
        record.fields().dump(),
        R"({"rule_id":1,"parent_id":0,"source_type":"ip","source_id":"10.0.0.2","destination_type":null,)"
        R"("destination_id":null,"interface_type":"cloud","interface_id":3,"fallback_conditions":null,)"
        R"("modules":{"time":"X"},"mark":3})");
}

}  // namespace
