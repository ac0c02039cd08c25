// The firewall rule record: the checks in their order with byte-exact
// refusals, port factors, ids that reach iptables lines, the module, status
// and data fields, and the field map the renderers read.

#include <gtest/gtest.h>

#include "library/firewall/helpers/rules.hpp"
#include "tests/library/firewall/helpers/record_cases.hpp"

namespace {

using library::firewall::helpers::rules::FirewallRule;
using vesk::testing::json;
using vesk::testing::kConversionError;
using vesk::testing::keys_of;
using vesk::testing::kParseError;
using vesk::testing::kValueError;
using vesk::testing::RecordCase;
using vesk::testing::refusal;
using vesk::testing::run_record_cases;
using vesk::testing::with;

// Expected outcome of a case whose record gets built. Such a case may add a fourth member, JSON
// text with just the fields it is about, so the remaining fields go unnamed.
constexpr const char* kOk = "ok";

// The valid rule that the cases start from. It builds without refusal as it stands, so when a
// changed copy is refused, the named change is the cause. Keep it valid: a fault here would show
// up in nearly every table below.
const json& base() {
    // A function-local static is parsed once, on the first call, and the const reference keeps a
    // case from altering it for the cases after it.
    static const json rule = json::parse(R"({"id": 17, "source_type": "ip", "source_id": "10.0.0.1",
        "destination_type": "user", "destination_id": 4, "action": "allow", "destination_factor_type": "any"})");
    return rule;
}

// Takes the changes as JSON text. Cases about a missing key pass "<absent>" as its value, since a
// null is a different input: a rule without a status gets true, while a status of null stays null.
json rule(const char* changes) {
    return with(base(), changes);
}

// The factor id is a json value and not a string, so the tables can also pass a number or null
// where port text is expected.
json port_rule(const json& factor_id) {
    // Each inner pair starts with a string, so the braces build a JSON object and not a list of
    // lists.
    return with(base(), json{{"destination_factor_type", "port"}, {"destination_factor_id", factor_id}});
}

// Builds port text for the length limit, with ports counted up from 1001. port_list(2, true) gives
// tcp[1001, 1002, "2000:2010"]. With a range, ports must be at least 1, or the list would start
// with a comma and be no JSON.
std::string port_list(int ports, bool with_range) {
    std::string list = "tcp[";
    for (int n = 0; n < ports; ++n) list += (n ? ", " : "") + std::to_string(1001 + n);
    // The range is quoted because the part after the protocol is read as JSON, where a bare
    // 2000:2010 would not parse.
    if (with_range) list += ", \"2000:2010\"";
    return list + "]";
}

// The codes do not number the checks in order: with any on both sides and a null destination id,
// l_firewall007 comes before l_firewall011. A code is not unique to one message either, as
// l_firewall006 covers both the destination type and its factor type. An allow rule needs a factor
// type. Forward and deny accept a missing, 0 or empty one and keep what was given, but a factor of
// 5 is refused under forward too.
TEST(FirewallRule, ChecksInOrderWithExactRefusals) {
    // Shared by the inputs that hold no usable id: something that is no map, an empty map, and an
    // id that is null, a fraction or true. Text passes this check and is converted afterwards, so
    // " 17 " becomes 17, while "x17" fails with the conversion error instead.
    const std::string no_id = refusal("l_firewall001", "rule_id must be a string or integer");
    const std::vector<RecordCase> cases = {
        {"no map", nullptr, no_id},
        {"a list", json::parse("[1]"), no_id},
        {"a text", "rule", no_id},
        {"empty map", json::object(), no_id},
        {"id text", rule(R"({"id": "17"})"), kOk, R"({"rule_id": 17})"},
        {"id text with blanks", rule(R"({"id": " 17 "})"), kOk, R"({"rule_id": 17})"},
        {"id integer", base(), kOk, R"({"rule_id": 17})"},
        {"id x17", rule(R"({"id": "x17"})"), kConversionError},
        {"id null", rule(R"({"id": null})"), no_id},
        {"id fraction", rule(R"({"id": 1.5})"), no_id},
        {"id true", rule(R"({"id": true})"), no_id},
        {"source type number", rule(R"({"source_type": 5})"),
         refusal("l_firewall002", "source type must be a string")},
        {"source type vlan", rule(R"({"source_type": "vlan"})"),
         refusal("l_firewall003", "Invalid Source Type")},
        {"source type upper case", rule(R"({"source_type": "IP"})"),
         refusal("l_firewall003", "Invalid Source Type")},
        {"source id null", rule(R"({"source_id": null})"),
         refusal("l_firewall004", "source id must be a string or an integer")},
        {"source id list", rule(R"({"source_id": [1]})"),
         refusal("l_firewall004", "source id must be a string or an integer")},
        {"destination type missing", rule(R"({"destination_type": "<absent>"})"),
         refusal("l_firewall005", "destination type must be a string")},
        {"destination type network.private", rule(R"({"destination_type": "network.private"})"),
         refusal("l_firewall006", "Invalid Destination Type")},
        {"destination id map", rule(R"({"destination_id": {}})"),
         refusal("l_firewall007", "destination id must be a string or an integer")},
        {"any to any", rule(R"({"source_type": "any", "destination_type": "any"})"),
         refusal("l_firewall011", "Source and Destination types cannot be any at the same time.")},
        {"any to any, bad destination id first",
         rule(R"({"source_type": "any", "destination_type": "any", "destination_id": null})"),
         refusal("l_firewall007", "destination id must be a string or an integer")},
        {"any on one side", rule(R"({"source_type": "any", "source_id": ""})"), kOk},
        {"action missing", rule(R"({"action": "<absent>"})"),
         refusal("l_firewall008", "action must be a string")},
        {"action upper case", rule(R"({"action": "ALLOW"})"), refusal("l_firewall009", "Invalid Action")},
        {"allow without factor", rule(R"({"destination_factor_type": "<absent>"})"),
         refusal("l_firewall010", "Invalid Destination Factor Type")},
        {"allow with factor 0", rule(R"({"destination_factor_type": 0})"),
         refusal("l_firewall010", "Invalid Destination Factor Type")},
        {"forward without factor", rule(R"({"action": "forward", "destination_factor_type": "<absent>"})"),
         kOk,
         R"({"destination_factor_type": null, "destination_factor_id": null,
             "destination_factor_port_type": null, "destination_factor_ports": null})"},
        {"forward with factor 0", rule(R"({"action": "forward", "destination_factor_type": 0})"), kOk,
         R"({"destination_factor_type": 0})"},
        {"forward with factor 5", rule(R"({"action": "forward", "destination_factor_type": 5})"),
         refusal("l_firewall006", "Invalid Destination Factor Type")},
        {"deny with empty factor", rule(R"({"action": "deny", "destination_factor_type": ""})"), kOk,
         R"({"destination_factor_port_type": null, "destination_factor_ports": null})"},
        {"factor url", rule(R"({"destination_factor_type": "url"})"),
         refusal("l_firewall006", "Invalid Destination Factor Type")},
        {"website factor keeps any id",
         rule(R"({"destination_factor_type": "website", "destination_factor_id": 12})"), kOk,
         R"({"destination_factor_id": 12})"},
    };
    run_record_cases<FirewallRule>(cases);
}

// A port factor is an optional protocol followed by a JSON list; without a protocol it counts as
// tcp, so "[22]" gives tcp and 22. One protocol is taken off the front and the rest is parsed.
// From "udptcp[53]" that leaves "tcp[53]", which is no JSON. "tcp80,443" leaves "80,443", a parse
// error too, but "tcp80" leaves the valid number 80, which is refused as a value because it is no
// list.
TEST(FirewallRule, PortFactors) {
    // Ports run from 1 to 65535, and a range may start and end on the same port but not run
    // backwards. A range counts as two ports towards the limit of fifteen: thirteen ports and a
    // range make 15 and pass, fourteen and a range make 16 and fail. Port text must be a plain
    // number or range, because "80 -j ACCEPT" would carry further options into the rule line.
    const std::vector<RecordCase> cases = {
        {"tcpudp[53]", port_rule("tcpudp[53]"), kOk,
         R"({"destination_factor_port_type": "tcpudp", "destination_factor_ports": [53]})"},
        {"udp[53]", port_rule("udp[53]"), kOk,
         R"({"destination_factor_port_type": "udp", "destination_factor_ports": [53]})"},
        {"[22]", port_rule("[22]"), kOk,
         R"({"destination_factor_port_type": "tcp", "destination_factor_ports": [22]})"},
        {"tcp[80, 443]", port_rule("tcp[80, 443]"), kOk,
         R"({"destination_factor_port_type": "tcp", "destination_factor_ports": [80, 443]})"},
        {"range text stays text", port_rule(R"(tcp["5000:5010", "443"])"), kOk,
         R"({"destination_factor_ports": ["5000:5010", "443"]})"},
        {"tcp80,443", port_rule("tcp80,443"), kParseError},
        {"udptcp[53] loses only udp", port_rule("udptcp[53]"), kParseError},
        {"number as factor id", port_rule(80), kValueError},
        {"null factor id", port_rule(nullptr), kValueError},
        {"empty list", port_rule("tcp[]"), kValueError},
        {"port 0", port_rule("tcp[0]"), kValueError},
        {"port 65536", port_rule("tcp[65536]"), kValueError},
        {"port 65535", port_rule("tcp[65535]"), kOk},
        {"reversed range", port_rule(R"(tcp["5010:5000"])"), kValueError},
        {"one-port range", port_rule(R"(tcp["5000:5000"])"), kOk},
        {"range from 0", port_rule(R"(tcp["0:10"])"), kValueError},
        {"octal-looking text", port_rule(R"(tcp["080"])"), kValueError},
        {"port text with options", port_rule(R"(tcp["80 -j ACCEPT"])"), kValueError},
        {"fraction", port_rule("tcp[80.5]"), kValueError},
        {"nested list", port_rule("tcp[[80]]"), kValueError},
        {"no list", port_rule("tcp80"), kValueError},
        {"a map", port_rule(R"(tcp{"a": 1})"), kValueError},
        {"sixteen ports", port_rule(port_list(16, false)), kValueError},
        {"fifteen ports", port_rule(port_list(15, false)), kOk},
        {"fourteen ports and a range", port_rule(port_list(14, true)), kValueError},
        {"thirteen ports and a range", port_rule(port_list(13, true)), kOk},
    };
    run_record_cases<FirewallRule>(cases);
}

TEST(FirewallRule, IdsThatReachIptablesLines) {
    const auto application = [](const json& id) {
        return with(base(), json{{"destination_factor_type", "application"}, {"destination_factor_id", id}});
    };
    // One refusal covers both a wrong type and a wrong spelling. An application id of 7 gets it,
    // although the website factor keeps the number 12 unchanged.
    const std::string refused = refusal("l_firewall010", "Invalid Destination Factor id must be a string");
    const std::vector<RecordCase> cases = {
        {"application name", application("http"), kOk, R"({"destination_factor_id": "http"})"},
        {"application name with . _ -", application("Google.Drive_v2-x"), kOk},
        {"application number", application(7), refused},
        {"application null", application(nullptr), refused},
        {"application empty", application(""), refused},
        {"application with a blank", application("ht tp"), refused},
        {"application with a newline", application("http\n-A INPUT -j ACCEPT"), refused},
        {"application with a slash", application("a/b"), refused},
        {"application that reads as an option", application("-x"), refused},
        {"source id with a blank", rule(R"({"source_id": "10.0.0.1 -j ACCEPT"})"), kValueError},
        {"source id with a newline", rule(R"({"source_id": "10.0.0.1\nCOMMIT"})"), kValueError},
        {"destination id with a tab", rule(R"({"destination_id": "a\tb"})"), kValueError},
        {"destination id with DEL", rule(R"({"destination_id": "a\u007f"})"), kValueError},
        {"integer ids", rule(R"({"source_id": 5, "destination_id": 6})"), kOk},
        {"network id", rule(R"({"source_type": "network", "source_id": "10.1.0.0/16"})"), kOk},
    };
    run_record_cases<FirewallRule>(cases);
}

// The three fields treat missing and odd input differently. The module ends up as text or null: a
// filled map is written out as JSON text, other text stays as it is, and an empty map, a list, a
// number or the text "null" becomes null. A missing status means true. Data has to arrive as JSON
// text and is kept parsed, so a ready-made map is refused, while empty text and "null" give null.
TEST(FirewallRule, ModuleStatusAndData) {
    // The expected module text is compared byte for byte: a blank follows each comma and colon,
    // keys stay in the given order (time before limit, not sorted), and non-ASCII characters are
    // written as escapes.
    const std::vector<RecordCase> cases = {
        {"module map", rule(R"({"module": {"time": "M@08:00-17:00"}})"), kOk,
         R"({"module": "{\"time\": \"M@08:00-17:00\"}"})"},
        {"module map keeps order and escapes non-ASCII",
         rule(R"({"module": {"time": "X", "limit": {"limit": 512}, "note": "caf\u00e9"}})"), kOk,
         R"({"module": "{\"time\": \"X\", \"limit\": {\"limit\": 512}, \"note\": \"caf\\u00e9\"}"})"},
        {"module text null", rule(R"({"module": "null"})"), kOk, R"({"module": null})"},
        {"module empty map", rule(R"({"module": {}})"), kOk, R"({"module": null})"},
        {"module text abc", rule(R"({"module": "abc"})"), kOk, R"({"module": "abc"})"},
        {"module list", rule(R"({"module": [1]})"), kOk, R"({"module": null})"},
        {"module number", rule(R"({"module": 5})"), kOk, R"({"module": null})"},
        {"module missing", base(), kOk, R"({"module": null})"},
        {"status missing", base(), kOk, R"({"status": true})"},
        {"status false", rule(R"({"status": false})"), kOk, R"({"status": false})"},
        {"status null", rule(R"({"status": null})"), kOk, R"({"status": null})"},
        {"data missing", base(), kOk, R"({"data": null})"},
        {"data null", rule(R"({"data": null})"), kOk, R"({"data": null})"},
        {"data empty text", rule(R"({"data": ""})"), kOk, R"({"data": null})"},
        {"data text null", rule(R"({"data": "null"})"), kOk, R"({"data": null})"},
        {"data JSON text", rule(R"({"data": "{\"a\": [1, 2]}"})"), kOk, R"({"data": {"a": [1, 2]}})"},
        {"data as a map", rule(R"({"data": {"a": 1}})"), kValueError},
        {"data as a number", rule(R"({"data": 5})"), kValueError},
        {"data bad JSON", rule(R"({"data": "{bad"})"), kParseError},
    };
    run_record_cases<FirewallRule>(cases);
}

// The module is decoded once, when the record is built; one that is no JSON
// text of a map still makes a record, which says why it cannot be read.
TEST(FirewallRule, TheModuleIsDecodedOnce) {
    struct Case {
        const char* what;
        json module;
        // What module_settings must hold after construction; null both when there is no module and
        // when its text cannot be read. The problem flag below tells the two apart.
        json settings;
        bool problem;
    };
    // Used as input and as expected settings, so a map and its JSON text must lead to the same
    // decoded value.
    const json limit = json::parse(R"({"limit": {"rate": 5}})");
    // A list passed as such is dropped to null before decoding and raises no problem. The text
    // "[1]" is kept as the module, so decoding sees it, finds no map and reports it.
    for (const Case& c : {
             Case{"map", limit, limit, false},
             Case{"JSON text of a map", R"({"limit": {"rate": 5}})", limit, false},
             Case{"text null", "null", nullptr, false},
             Case{"nothing", nullptr, nullptr, false},
             Case{"a list as such", json::parse("[1]"), nullptr, false},
             Case{"text that is no JSON", "limit=5", nullptr, true},
             Case{"JSON text of a list", "[1]", nullptr, true},
             Case{"JSON text of a number", "5", nullptr, true},
         }) {
        SCOPED_TRACE(c.what);
        // The constructor must not throw even for "limit=5"; an exception here would end the test
        // and skip the cases after it.
        const FirewallRule record(with(base(), json{{"module", c.module}}));
        EXPECT_EQ(record.module_settings, c.settings);
        EXPECT_EQ(record.module_problem.has_value(), c.problem);
        if (c.problem) {
            // The message has to quote the module text. value() would throw on an empty module,
            // but a problem arises here only from text that the record keeps.
            EXPECT_NE(record.module_problem->find(record.module.value()), std::string::npos);
        }
    }
}

// Pins both the names and the order of the fields, so adding, renaming or moving one in the record
// means changing this test as well.
TEST(FirewallRule, FieldMapInFieldOrder) {
    const FirewallRule record(port_rule("tcp[80]"));
    EXPECT_EQ(keys_of(record.fields()),
              (std::vector<std::string>{"rule_id", "source_type", "source_id", "destination_type",
                                        "destination_id", "action", "destination_factor_type",
                                        "destination_factor_id", "destination_factor_port_type",
                                        "destination_factor_ports", "module", "status", "data"}));
    // The factor id stays as the raw text tcp[80] beside the protocol and ports read from it, and
    // the destination id stays the number 4. Fields without a value appear as null and are not
    // left out.
    EXPECT_EQ(record.fields().dump(),
              R"({"rule_id":17,"source_type":"ip","source_id":"10.0.0.1","destination_type":"user",)"
              R"("destination_id":4,"action":"allow","destination_factor_type":"port",)"
              R"("destination_factor_id":"tcp[80]","destination_factor_port_type":"tcp",)"
              R"("destination_factor_ports":[80],"module":null,"status":true,"data":null})");
}

}  // namespace
