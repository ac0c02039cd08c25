// The QoS and port-forward rule records and the unit tables: checks in order
// with byte-exact refusals, rate conversions, bursts in bytes with their
// overflow, modules, and the field maps the scripts read.

#include <gtest/gtest.h>

#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "tests/library/firewall/helpers/record_cases.hpp"

namespace {

using namespace library::firewall::helpers::rules;
using vesk::testing::kConversionError;
using vesk::testing::keys_of;
using vesk::testing::kParseError;
using vesk::testing::kValueError;
using vesk::testing::RecordCase;
using vesk::testing::refusal;
using vesk::testing::run_record_cases;
using vesk::testing::with;

// Expected outcome of a case whose record builds. A refused case expects a refusal text or an
// error kind instead, and its field column is then not looked at.
constexpr const char* kOk = "ok";

// The smallest rule the cases start from: an id, both limits and the limit unit, without which the
// record is refused. It is parsed once on first use and handed out as a const reference, so one
// case's changes cannot leak into the next.
const json& base() {
    static const json rule =
        json::parse(R"({"id": 9, "limit_rx": 100, "limit_tx": 200, "limit_unit": "kbit"})");
    return rule;
}

// Applies changes, given as JSON text, to the base rule. The value "<absent>" takes a member out,
// which differs from null: a missing priority gets the default, while a null priority is refused.
json rule(const char* changes) {
    return with(base(), changes);
}

// The limit, ceil and burst members in both directions share one code and wording, so the member's
// name is what shows which check stopped the record.
std::string rate_refusal(const std::string& name) {
    return refusal("l_firewall007", name + " must be a string or an int");
}

// The first failing check decides the outcome, so the order is part of the contract. A rule with
// only an id gets as far as limit_rx, which shows that destination and priority may be missing; a
// rule with both a bad destination type and a bad priority reports the destination.
TEST(QOSRULE, ChecksInOrderWithExactRefusals) {
    // Null, an empty map and an empty list all count as a rule without an id. A list with content
    // or a plain text is a value error instead, because it is not a map to look members up in.
    const std::string no_id = refusal("l_firewall001", "rule_id must be a string or integer");
    // Zero, null and false get this value refusal, as does 4, which lies past the last accepted
    // priority of 3.
    const std::string bad_priority = refusal("l_firewall006", "Invalid priority");
    // The type refusal covers "2", 2.0 and true: a priority is not converted from text or a
    // fraction, although ids and rates are converted from text.
    const std::string priority_type = refusal("l_firewall005", "priority must be a int");
    // The last column names just the members a case is about. Stored names and values can differ
    // from the input: id becomes rule_id, subclass becomes sub_class_id, limit unit kb becomes
    // kbps, and priority is stored one higher, so 2 becomes 3. A missing priority is stored as 2,
    // the same as a received 1. Modules that are an empty map, a list or the text "null" are
    // stored as null, while text that is not JSON is a parse error.
    const std::vector<RecordCase> cases = {
        {"no map", nullptr, no_id},
        {"empty map", json::object(), no_id},
        {"empty list", json::array(), no_id},
        {"a list", json::parse("[1]"), kValueError},
        {"a text", "rule", kValueError},
        {"only an id", json::parse(R"({"id": 5})"), rate_refusal("limit_rx")},
        {"id text", rule(R"({"id": "9"})"), kOk, R"({"rule_id": 9})"},
        {"id 9a", rule(R"({"id": "9a"})"), kConversionError},
        {"sources of any kind", rule(R"({"source_type": [1], "source_id": {"a": 1}})"), kOk,
         R"({"source_type": [1], "source_id": {"a": 1}})"},
        {"destination type null", rule(R"({"destination_type": null})"), kOk},
        {"destination type empty", rule(R"({"destination_type": ""})"), kOk, R"({"destination_type": ""})"},
        {"destination type tag", rule(R"({"destination_type": "tag"})"),
         refusal("l_firewall006", "Invalid Destination Type")},
        {"destination type 7", rule(R"({"destination_type": 7})"),
         refusal("l_firewall005", "destination type must be a string")},
        {"destination before priority", rule(R"({"destination_type": "tag", "priority": "2"})"),
         refusal("l_firewall006", "Invalid Destination Type")},
        {"destination id map", rule(R"({"destination_id": {"a": 1}})"),
         refusal("l_firewall007", "destination id must be a string or an integer")},
        {"destination id empty map", rule(R"({"destination_id": {}})"), kOk},
        {"priority missing", base(), kOk, R"({"priority": 2})"},
        {"priority 2", rule(R"({"priority": 2})"), kOk, R"({"priority": 3})"},
        {"priority 3", rule(R"({"priority": 3})"), kOk, R"({"priority": 4})"},
        {"priority text", rule(R"({"priority": "2"})"), priority_type},
        {"priority fraction", rule(R"({"priority": 2.0})"), priority_type},
        {"priority true", rule(R"({"priority": true})"), priority_type},
        {"priority 0", rule(R"({"priority": 0})"), bad_priority},
        {"priority null", rule(R"({"priority": null})"), bad_priority},
        {"priority false", rule(R"({"priority": false})"), bad_priority},
        {"priority 4", rule(R"({"priority": 4})"), bad_priority},
        {"limit_rx text", rule(R"({"limit_rx": "100"})"), kOk, R"({"limit_rx": 100})"},
        {"limit_rx text with blanks", rule(R"({"limit_rx": " 100 "})"), kOk, R"({"limit_rx": 100})"},
        {"limit_rx missing", rule(R"({"limit_rx": "<absent>"})"), rate_refusal("limit_rx")},
        {"limit_rx fraction", rule(R"({"limit_rx": 1.5})"), rate_refusal("limit_rx")},
        {"limit_rx empty text", rule(R"({"limit_rx": ""})"), kConversionError},
        {"limit_rx 1e3 text", rule(R"({"limit_rx": "1e3"})"), kConversionError},
        {"ceil values missing", base(), kOk, R"({"ceil_rx": null, "ceil_tx": null, "ceil_unit": null})"},
        {"ceil_rx 0", rule(R"({"ceil_rx": 0})"), kOk, R"({"ceil_rx": 0})"},
        {"ceil_rx text", rule(R"({"ceil_rx": "30"})"), kOk, R"({"ceil_rx": 30})"},
        {"ceil_rx empty text", rule(R"({"ceil_rx": ""})"), kConversionError},
        {"ceil_rx list", rule(R"({"ceil_rx": [1]})"), rate_refusal("ceil_rx")},
        {"burst_rx list", rule(R"({"burst_rx": [1]})"), rate_refusal("burst_rx")},
        {"burst_rx empty text", rule(R"({"burst_rx": ""})"), kConversionError},
        {"limit_tx missing", rule(R"({"limit_tx": "<absent>"})"), rate_refusal("limit_tx")},
        {"ceil_tx list", rule(R"({"ceil_tx": [1]})"), rate_refusal("ceil_tx")},
        {"burst_tx list", rule(R"({"burst_tx": [1]})"), rate_refusal("burst_tx")},
        {"negative rates pass", rule(R"({"limit_rx": -5, "ceil_tx": "-7"})"), kOk,
         R"({"limit_rx": -5, "ceil_tx": -7})"},
        {"limit_unit kb", rule(R"({"limit_unit": "kb"})"), kOk, R"({"limit_unit": "kbps"})"},
        {"limit_unit %", rule(R"({"limit_unit": "%"})"), kOk, R"({"limit_unit": "%"})"},
        {"limit_unit KB", rule(R"({"limit_unit": "KB"})"), refusal("l_firewall007", "Unknown limit unit")},
        {"limit_unit missing", rule(R"({"limit_unit": "<absent>"})"),
         refusal("l_firewall007", "limit_unit must be a string")},
        {"limit_unit number", rule(R"({"limit_unit": 5})"),
         refusal("l_firewall007", "limit_unit must be a string")},
        {"ceil_unit empty", rule(R"({"ceil_unit": ""})"), kOk, R"({"ceil_unit": null})"},
        {"ceil_unit mb", rule(R"({"ceil_unit": "mb"})"), kOk, R"({"ceil_unit": "mbps"})"},
        {"ceil_unit tb", rule(R"({"ceil_unit": "tb"})"), refusal("l_firewall007", "Unknown ceil unit")},
        {"ceil_unit number", rule(R"({"ceil_unit": 5})"),
         refusal("l_firewall007", "ceil_unit must be a string")},
        {"burst_unit tb", rule(R"({"burst_unit": "tb"})"), refusal("l_firewall007", "Unknown ceil unit")},
        {"burst_unit number", rule(R"({"burst_unit": 5})"),
         refusal("l_firewall007", "burst_unit must be a string")},
        {"optimization number", rule(R"({"optimization": 5})"),
         refusal("l_firewall008", "optimization must be a string")},
        {"optimization text", rule(R"({"optimization": "latency"})"), kOk, R"({"optimization": "latency"})"},
        {"subclass 3", rule(R"({"subclass": 3})"), kOk, R"({"sub_class_id": 3})"},
        {"subclass text", rule(R"({"subclass": "3"})"),
         refusal("l_firewall009", "sub_class_id must be a string")},
        {"subclass 0", rule(R"({"subclass": 0})"), kOk, R"({"sub_class_id": 0})"},
        {"modules map", rule(R"({"modules": {"time": "X"}})"), kOk, R"({"modules": {"time": "X"}})"},
        {"modules JSON text", rule(R"({"modules": "{\"time\": \"M@08:00-09:00\"}"})"), kOk,
         R"({"modules": {"time": "M@08:00-09:00"}})"},
        {"modules text null", rule(R"({"modules": "null"})"), kOk, R"({"modules": null})"},
        {"modules empty map", rule(R"({"modules": {}})"), kOk, R"({"modules": null})"},
        {"modules list", rule(R"({"modules": [1]})"), kOk, R"({"modules": null})"},
        {"modules bad JSON", rule(R"({"modules": "{bad"})"), kParseError},
    };
    // Wanted members are read with at(), so a case that wants null demands a member that is
    // present and holds null; a member left out of the map does not satisfy it.
    run_record_cases<QOSRULE>(cases);
}

// Bursts arrive in the rule's burst unit and are stored in bytes. The bit units divide by eight,
// so 3 kbit is 3 * 1000 / 8 = 375 bytes, while the byte units do not: 2 kb is 2 * 1000 = 2000
// bytes.
TEST(QOSRULE, BurstsInBytes) {
    // The arguments are JSON values rather than numbers, so a case can pass a number, a text such
    // as " 20", or an unsigned value too large for a signed 64-bit integer.
    const auto bursts = [](const json& rx, const json& tx, const json& unit) {
        return with(base(), json{{"burst_rx", rx}, {"burst_tx", tx}, {"burst_unit", unit}});
    };
    // One refusal covers a product that does not fit and an input that is too large before any
    // multiplication. 100000000000000000 gb would be 10^26 bytes, far above the signed 64-bit
    // limit of about 9.2 * 10^18, and a single burst that overflows refuses the whole record even
    // when the other one fits.
    const std::string overflow = refusal("l_firewall007", "Cannot calculate burst values");
    // Conversion needs both bursts to be present and neither empty nor zero. Otherwise both values
    // stay as received and so does the unit: with burst_rx missing, 20 kb stays 20 and "kb" is not
    // rewritten to "kbps". Percent has no byte size, so 10 % stays 10. After a conversion the unit
    // member still names the rate unit although the numbers are bytes, so a reader must not
    // multiply again. The sign is kept: -3 kbit gives -375.
    const std::vector<RecordCase> cases = {
        {"3 kbit", bursts(3, 3, "kbit"), kOk, R"({"burst_rx": 375, "burst_tx": 375, "burst_unit": "kbit"})"},
        {"10 kbit", bursts(10, 10, "kbit"), kOk, R"({"burst_rx": 1250})"},
        {"1 mbit", bursts(1, 1, "mbit"), kOk, R"({"burst_rx": 125000})"},
        {"1 and 2 gbit", bursts(1, 2, "gbit"), kOk, R"({"burst_rx": 125000000, "burst_tx": 250000000})"},
        {"2 kb", bursts(2, 2, "kb"), kOk, R"({"burst_rx": 2000, "burst_unit": "kbps"})"},
        {"2 mb", bursts(2, 2, "mb"), kOk, R"({"burst_rx": 2000000, "burst_unit": "mbps"})"},
        {"2 gb", bursts(2, 2, "gb"), kOk, R"({"burst_rx": 2000000000, "burst_unit": "gbps"})"},
        {"texts", bursts("10", " 20", "mbit"), kOk, R"({"burst_rx": 1250000, "burst_tx": 2500000})"},
        {"negative", bursts(-3, 3, "kbit"), kOk, R"({"burst_rx": -375})"},
        {"percent unchanged", bursts(10, 20, "%"), kOk,
         R"({"burst_rx": 10, "burst_tx": 20, "burst_unit": "%"})"},
        {"no burst_rx", rule(R"({"burst_tx": 20, "burst_unit": "kb"})"), kOk,
         R"({"burst_rx": null, "burst_tx": 20, "burst_unit": "kb"})"},
        {"empty burst_tx text", bursts(10, "", "kbit"), kOk,
         R"({"burst_rx": 10, "burst_tx": "", "burst_unit": "kbit"})"},
        {"burst 0", bursts(0, 5, "kbit"), kOk, R"({"burst_rx": 0, "burst_tx": 5, "burst_unit": "kbit"})"},
        {"large exact", bursts(73786976294LL, 1, "kbit"), kOk, R"({"burst_rx": 9223372036750})"},
        {"overflow in gb", bursts(1, 100000000000000000LL, "gb"), overflow},
        {"overflow in kbit", bursts(9223372036854775807LL, 1, "kbit"), overflow},
        {"beyond any integer", bursts(json(18446744073709551615ULL), 1, "kb"), overflow},
    };
    // The large case stays exact: 73786976294 kbit * 125 is 9223372036750 bytes.
    run_record_cases<QOSRULE>(cases);

    // Goes through most conversions in one record: priority 2 becomes 3, the text "512" becomes a
    // number, kb becomes kbps, and the bursts of 10 and 20 mbit become 10 * 125000 = 1250000 and
    // 20 * 125000 = 2500000 bytes.
    const QOSRULE example(json::parse(R"({"id": 9, "priority": 2, "limit_rx": "512", "limit_tx": 256,
        "limit_unit": "kb", "burst_rx": 10, "burst_tx": 20, "burst_unit": "mbit"})"));
    // Comparing the dumped text fixes the order of the members as well as their values, and shows
    // that members the rule did not give are written as null rather than dropped. The case tables
    // check single members and would not notice a change in either.
    EXPECT_EQ(
        example.fields().dump(),
        R"({"rule_id":9,"source_type":null,"source_id":null,"destination_type":null,"destination_id":null,)"
        R"("priority":3,"limit_rx":512,"ceil_rx":null,"burst_rx":1250000,"limit_tx":256,"ceil_tx":null,)"
        R"("burst_tx":2500000,"limit_unit":"kbps","ceil_unit":null,"burst_unit":"mbit","optimization":null,)"
        R"("sub_class_id":null,"modules":null})");
}

// Members are looked up in a fixed order and the first one missing is named, so a rule lacking
// both description and updated_at reports description. Input that is not a map ends as "missing
// id", unlike the QoS record, which gives a value error for a text or a filled list.
TEST(ForwardRule, EveryMemberRequired) {
    // Holds exactly the twelve required members. The values have to be usable in nat lines too,
    // since the "full" case expects the record to build.
    const json full = json::parse(R"({"id": 3, "action": "forward", "description": "web",
        "destination": {"id": "192.168.1.10"}, "in_interfaces": [{"id": 2}],
        "ports": {"from": [{"proto": "tcp", "port": {"number": 8080}}], "to": []}, "schedule_at": "X",
        "sdn_id": 1, "sources": [{"type": "ip", "id": "0.0.0.0/0"}], "status": true,
        "created_at": "2026-01-01", "updated_at": "2026-01-02"})");
    const std::vector<RecordCase> cases = {
        {"no map", nullptr, "missing id"},
        {"a list", json::parse("[1]"), "missing id"},
        {"a text", "rule", "missing id"},
        {"empty map", json::object(), "missing id"},
        {"no updated_at", with(full, R"({"updated_at": "<absent>"})"), "missing updated_at"},
        {"no description and no updated_at",
         with(full, R"({"description": "<absent>", "updated_at": "<absent>"})"), "missing description"},
        {"full", full, kOk},
    };
    run_record_cases<ForwardRule>(cases);
    // Adds a thirteenth member, "module", which the record must accept without carrying it into
    // its field map.
    const ForwardRule record(with(full, R"({"module": {"time": "X"}})"));
    EXPECT_EQ(record.fields(), full);  // members beyond the twelve are left out
    // The names are collected in iteration order, so this also holds the field map to the member
    // order of the input.
    EXPECT_EQ(keys_of(record.fields()), keys_of(full));
}

// A value the nat lines cannot carry refuses the record, so the selection
// leaves that forward out instead of the rule file refusing every rule.
TEST(ForwardRule, ValuesTheNatLinesCannotCarryAreRefused) {
    // The accepted baseline, deliberately varied: ids as number or text, a destination with a
    // prefix length, a port range, and an empty port and an empty source id beside usable ones. It
    // has three from-ports and one to-port, so the to list may be shorter, though not longer.
    const json good = json::parse(R"({"id": 3, "action": "forward", "description": "web",
        "destination": {"id": "192.168.1.10/24"}, "in_interfaces": [{"id": 2}, {"id": "7"}],
        "ports": {"from": [{"proto": "tcp", "port": {"number": 8080}}, {"proto": "udp", "port": {"number": ""}},
                           {"proto": "tcp/udp", "port": {"number": "9000:9010"}}],
                  "to": [{"proto": "tcp", "port": {"number": "80"}}]},
        "schedule_at": "X", "sdn_id": 1,
        "sources": [{"type": "ip", "id": "198.51.100.7"}, {"type": "ip", "id": "10.0.0.0/8"},
                    {"type": "device", "id": "aa:bb"}, {"type": "network", "id": 4}, {"type": "ip", "id": ""}],
        "status": true, "created_at": null, "updated_at": null})");
    // Builds the whole "ports" member, so a case has to state both lists; an empty to list is
    // written as "[]".
    const auto ports = [](const char* from, const char* to) {
        return json{{"ports", {{"from", json::parse(from)}, {"to", json::parse(to)}}}};
    };
    // Each refusal case departs from the good rule in the member it is named after. Ports must lie
    // within 1 to 65535 and a range must ascend, so 0, 70000 and 90:80 fail while 9000:9010
    // passes. A to-port needs the protocol of its from-port, and icmp fails even when both sides
    // agree. Addresses must be IPv4 with nothing after them, which keeps text such as "-j ACCEPT"
    // out of the rule line. An empty port fails here because no other from-port is left.
    const std::vector<RecordCase> cases = {
        {"good", good, kOk},
        {"sctp and dccp",
         with(good, ports(R"([{"proto": "sctp", "port": {"number": 1}}])",
                          R"([{"proto": "sctp", "port": {"number": 2}}])")),
         kOk},
        {"all null",
         with(good, R"({"destination": null, "sources": null, "in_interfaces": null, "ports": null})"),
         kValueError},
        {"IPv6 destination", with(good, R"({"destination": {"id": "2001:db8::5"}})"), kValueError},
        {"empty destination", with(good, R"({"destination": {"id": ""}})"), kValueError},
        {"no destination", with(good, R"({"destination": {}})"), kValueError},
        {"destination with an option", with(good, R"({"destination": {"id": "10.0.0.1 -j ACCEPT"}})"),
         kValueError},
        {"IPv6 source", with(good, R"({"sources": [{"type": "ip", "id": "2001:db8::7"}]})"), kValueError},
        {"no source", with(good, R"({"sources": []})"), kValueError},
        {"network source with a slash", with(good, R"({"sources": [{"type": "network", "id": "../4"}]})"),
         kValueError},
        {"in-interface with a slash", with(good, R"({"in_interfaces": [{"id": "../2"}]})"), kValueError},
        {"more to-ports than from-ports",
         with(good,
              ports(R"([{"proto": "tcp", "port": {"number": 1}}])",
                    R"([{"proto": "tcp", "port": {"number": 2}}, {"proto": "tcp", "port": {"number": 3}}])")),
         kValueError},
        {"different protocols",
         with(good, ports(R"([{"proto": "tcp", "port": {"number": 1}}])",
                          R"([{"proto": "udp", "port": {"number": 2}}])")),
         kValueError},
        {"from-port 0", with(good, ports(R"([{"proto": "tcp", "port": {"number": 0}}])", "[]")), kValueError},
        {"reversed range", with(good, ports(R"([{"proto": "tcp", "port": {"number": "90:80"}}])", "[]")),
         kValueError},
        {"to-port 70000",
         with(good, ports(R"([{"proto": "tcp", "port": {"number": 1}}])",
                          R"([{"proto": "tcp", "port": {"number": 70000}}])")),
         kValueError},
        {"icmp",
         with(good, ports(R"([{"proto": "icmp", "port": {"number": 1}}])",
                          R"([{"proto": "icmp", "port": {"number": 2}}])")),
         kValueError},
        {"no source port", with(good, ports(R"([{"proto": "tcp", "port": {"number": ""}}])", "[]")),
         kValueError},
        {"no from-ports", with(good, ports("[]", "[]")), kValueError},
    };
    // The refusals here all give the same error kind, so the case name in a failure message is
    // what tells them apart.
    run_record_cases<ForwardRule>(cases);
}

// Checks the lookup tables directly, so a wrong entry shows up here without building a record.
// Unit names are case-sensitive: "kb" is known and "KB" is not.
TEST(RuleTables, UnitsAndPriorities) {
    EXPECT_EQ(shaping_unit("kb"), "kbps");
    EXPECT_EQ(shaping_unit("%"), "%");
    EXPECT_EQ(shaping_unit("KB"), std::nullopt);
    // Percent is a valid rate unit without a byte size, which is why percent bursts pass through
    // unconverted.
    EXPECT_EQ(size_unit("%"), std::nullopt);
    EXPECT_EQ(unit_map.size(), 6u);
    // Each stored unit name except percent must have a byte size. A unit added to rate_map without
    // one would be accepted for rates but leave its bursts with nothing to multiply by.
    for (const auto& [received, kept] : rate_map) {
        if (kept != "%") {
            EXPECT_TRUE(size_unit(kept)) << kept;
        }
    }
    // Sizes are whole bytes per unit, 125 for one kbit, so the conversion needs integer
    // multiplication only and 3 kbit gives exactly 375.
    EXPECT_EQ(size_unit("kbit")->bytes * 3, 375);
    EXPECT_EQ(size_unit("mbit")->bytes, 125000);
    EXPECT_EQ(size_unit("kbps")->bytes * 2, 2000);
    // Received priorities 1 to 3 move up by one to 2 to 4. The values just outside, 0 and 4, and a
    // negative one have no mapping, which the record turns into its "Invalid priority" refusal.
    const std::vector<std::pair<long long, std::optional<long long>>> priorities_map = {
        {0, std::nullopt}, {1, 2}, {2, 3}, {3, 4}, {4, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [received, kept] : priorities_map)
        EXPECT_EQ(shaping_priority(received), kept) << received;
    // Copied into a vector so that the comparison covers the order of the accepted names as well
    // as the set.
    const std::vector<std::string_view> accepted(rate_unit.begin(), rate_unit.end());
    EXPECT_EQ(accepted, (std::vector<std::string_view>{"kbit", "mbit", "gbit", "kb", "mb", "gb", "%"}));
}

}  // namespace
