// The EVE records of the intrusion-prevention engine and the cloud threat
// records built from them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "library/log/alert.hpp"

namespace {

using namespace library::log::alert;
using std::chrono::system_clock;

// 2026-12-18T10:11:12Z
const system_clock::time_point kInstant = system_clock::from_time_t(1797588672);

// A clock that stands still, so the time field of a threat record can be compared exactly. The
// instant is captured by value, so the returned clock does not depend on the argument's lifetime.
Clock fixed(system_clock::time_point when) {
    return [when] { return when; };
}

// An alert record as the engine writes it to its EVE output.
const json kEveAlert = json::parse(R"({
  "timestamp": "2026-12-18T10:11:12.123456+0000",
  "flow_id": 1457925411349216,
  "in_iface": "br0",
  "event_type": "alert",
  "src_ip": "192.168.10.20",
  "src_port": 51432,
  "dest_ip": "203.0.113.7",
  "dest_port": 80,
  "proto": "TCP",
  "tx_id": 0,
  "alert": {
    "action": "blocked",
    "gid": 1,
    "signature_id": 2024897,
    "rev": 3,
    "signature": "LOCAL client user agent seen",
    "category": "Misc activity",
    "severity": 3,
    "metadata": {
      "updated_at": ["2020_08_12"],
      "affected_product": ["Linux"],
      "attack_target": ["Client_Endpoint"],
      "created_at": ["2017_09_14"],
      "deployment": ["Perimeter"],
      "signature_severity": ["Major"],
      "tag": ["User_Agent"]
    }
  },
  "http": {
    "url": "/index.html?q=1",
    "hostname": "www.example.test",
    "http_user_agent": "probe/1.1",
    "http_content_type": "text/html",
    "http_method": "GET",
    "protocol": "HTTP/1.1",
    "status": 200,
    "length": 1024
  },
  "app_proto": "http",
  "flow": {
    "start": "2026-12-18T10:11:11.000000+0000",
    "pkts_toserver": 4,
    "pkts_toclient": 3,
    "bytes_toserver": 400,
    "bytes_toclient": 1500
  }
})");

// What a record without metadata must turn into: all keys present, each null. The tests compare
// dump() texts, so the order of the keys here counts as much as their names.
const json kEmptyMetaData = json::parse(
    R"({"affected_product": null, "attack_target": null, "deployment": null, "signature_severity": null,
        "tag": null, "created_at": null, "updated_at": null})");
// The metadata is assigned after the other keys have been parsed, which puts it last in the map,
// where to_dict has it too.
const json kEmptyAlert = [] {
    json map = json::parse(R"({"action": null, "category": null, "gid": null, "rev": null, "severity": null,
                               "signature": null, "signature_id": null})");
    map["metadata"] = kEmptyMetaData;
    return map;
}();
const json kEmptyFlow = json::parse(
    R"({"bytes_toclient": null, "bytes_toserver": null, "pkts_toclient": null, "pkts_toserver": null,
        "start": null})");
const json kEmptyHttp = json::parse(
    R"({"hostname": null, "http_content_type": null, "http_method": null, "http_user_agent": null,
        "length": null, "protocol": null, "status": null, "url": null})");

// Builds the expected source or destination. A null pointer for url leaves the key out, as in a
// source; a pointer to a JSON null keeps the key with a null value, as in a destination without a
// known address. The url is set before the port because the dumped texts are compared in key
// order.
json party(const json& ip, const json& port, const json* url = nullptr) {
    json party = json::parse(R"({"device": {"mac": null, "ip": null, "os": null, "name": null},
                                 "group": {"id": null, "name": null}, "user": {"id": null, "name": null}})");
    party["device"]["ip"] = ip;
    if (url) party["url"] = *url;
    party["port"] = port;
    return party;
}

// Runs each test in UTC, because the time field of a threat record is written in local time and
// the expected texts would otherwise depend on the machine.
class AlertRecords : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // An unset TZ is kept apart from an empty one, so that TearDown can put back exactly what
        // was there.
        saved_zone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
    }
    // Also undoes a zone that a test has set for itself, such as the one in the time test.
    void TearDown() override {
        if (saved_zone_)
            ::setenv("TZ", saved_zone_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    std::optional<std::string> saved_zone_;
};

TEST_F(AlertRecords, AFullAlertKeepsEveryFieldInItsOrder) {
    IDSAlert record(kEveAlert);
    // This call changes the record: the nested records are replaced by the maps made from them, as
    // the checks at the end of the test show.
    const json map = record.to_dict();
    // Field order as the records define it, whatever order the EVE record had.
    const json expected = json::parse(R"({
      "alert": {"action": "blocked", "category": "Misc activity", "gid": 1, "rev": 3, "severity": 3,
                "signature": "LOCAL client user agent seen", "signature_id": 2024897,
                "metadata": {"affected_product": ["Linux"], "attack_target": ["Client_Endpoint"],
                             "deployment": ["Perimeter"], "signature_severity": ["Major"],
                             "tag": ["User_Agent"], "created_at": ["2017_09_14"],
                             "updated_at": ["2020_08_12"]}},
      "flow": {"bytes_toclient": 1500, "bytes_toserver": 400, "pkts_toclient": 3, "pkts_toserver": 4,
               "start": "2026-12-18T10:11:11.000000+0000"},
      "http": {"hostname": "www.example.test", "http_content_type": "text/html", "http_method": "GET",
               "http_user_agent": "probe/1.1", "length": 1024, "protocol": "HTTP/1.1", "status": 200,
               "url": "/index.html?q=1"},
      "app_proto": "http", "dest_ip": "203.0.113.7", "src_ip": "192.168.10.20", "src_port": 51432,
      "dest_port": 80, "event_type": "alert", "proto": "TCP", "in_iface": "br0",
      "timestamp": "2026-12-18T10:11:12.123456+0000"})");
    // Comparing the dumped texts, not the values, makes the order of the fields part of the check.
    EXPECT_EQ(map.dump(), expected.dump());

    // The second call finds maps and gives the same; the record keeps them.
    EXPECT_EQ(record.to_dict().dump(), expected.dump());
    // After to_dict, alert, flow and http hold JSON maps and no longer their record types. Code
    // that needs the records, such as a CloudAlert, has to run before it.
    EXPECT_TRUE(std::holds_alternative<json>(record.alert));
    EXPECT_TRUE(std::holds_alternative<json>(record.flow));
    EXPECT_TRUE(std::holds_alternative<json>(record.http));
}

TEST_F(AlertRecords, TheThreatRecordOfAFullAlert) {
    // The clock is 42 microseconds past the instant, which must come out as the six digits
    // .000042. The record's own timestamp, with .123456, plays no part in the time field.
    const CloudAlert cloud(IDSAlert(kEveAlert), fixed(kInstant + std::chrono::microseconds(42)));
    // The host name and the url of the HTTP part joined with nothing between them.
    const json url = "www.example.test/index.html?q=1";
    json expected = json::object();
    expected["alert"] = "ips";
    expected["type"] = "alert";
    expected["action"] = "blocked";
    expected["category"] = "Misc activity";
    expected["signature_id"] = 2024897;
    expected["severity"] = 3;
    expected["time"] = "2026-12-18T10:11:12.000042";
    expected["identifier"] = nullptr;
    expected["source"] = party("192.168.10.20", 51432);
    expected["destination"] = party("203.0.113.7", 80, &url);
    expected["protocol"] = "TCP";
    EXPECT_EQ(cloud.field_map().dump(), expected.dump());
}

// Events of other types as the engine writes them: a flow record (no
// "alert", no "http") and a drop record (an "alert" but no "http"). Both
// give threat records; what they lack reads as null.
TEST_F(AlertRecords, FlowAndDropEventsGiveThreatRecordsToo) {
    // The flow part has keys such as end, age and state that the record does not know; the
    // comparison below shows that they are dropped.
    const json flow_event = json::parse(R"({
      "timestamp": "2026-12-18T10:12:00.000000+0000", "flow_id": 9, "in_iface": "br0",
      "event_type": "flow", "src_ip": "192.168.10.21", "src_port": 53000, "dest_ip": "198.51.100.4",
      "dest_port": 443, "proto": "TCP", "app_proto": "tls",
      "flow": {"pkts_toserver": 12, "pkts_toclient": 10, "bytes_toserver": 1800, "bytes_toclient": 9000,
               "start": "2026-12-18T10:11:00.000000+0000", "end": "2026-12-18T10:11:59.000000+0000",
               "age": 59, "state": "closed", "reason": "timeout", "alerted": false},
      "tcp": {"tcp_flags": "1b", "syn": true}})");
    const json drop_event = json::parse(R"({
      "timestamp": "2026-12-18T10:13:00.000000+0000", "flow_id": 10, "in_iface": "br0",
      "event_type": "drop", "src_ip": "192.168.10.22", "src_port": 40000, "dest_ip": "203.0.113.9",
      "dest_port": 22, "proto": "TCP",
      "drop": {"len": 60, "tos": 0, "ttl": 64, "ipid": 1, "tcpseq": 1, "tcpack": 0, "tcpwin": 64240,
               "syn": true, "ack": false, "psh": false, "rst": false, "urg": false, "fin": false,
               "tcpres": 0, "tcpurgp": 0},
      "alert": {"action": "blocked", "gid": 1, "signature_id": 2210000, "rev": 2,
                "signature": "LOCAL drop ssh", "category": "Attempted Administrator Privilege Gain",
                "severity": 1}})");

    IDSAlert flow(flow_event);
    json flow_map = flow.to_dict();
    // An event with no "alert" key still gets the full nested map with nulls, so readers of the
    // map find the same keys whatever the event type.
    EXPECT_EQ(flow_map["alert"].dump(), kEmptyAlert.dump());
    EXPECT_EQ(flow_map["flow"].dump(),
              R"({"bytes_toclient":9000,"bytes_toserver":1800,"pkts_toclient":10,"pkts_toserver":12,)"
              R"("start":"2026-12-18T10:11:00.000000+0000"})");
    EXPECT_EQ(flow_map["http"].dump(), kEmptyHttp.dump());
    // Built from a new IDSAlert, since to_dict above has already put maps in place of the nested
    // records of the first one.
    const json flow_threat = CloudAlert(IDSAlert(flow_event), fixed(kInstant)).field_map();
    const json no_url = nullptr;
    json expected = json::object();
    expected["alert"] = "ips";
    expected["type"] = "flow";
    // These four come from the alert part, which a flow event lacks.
    for (const char* key : {"action", "category", "signature_id", "severity"}) expected[key] = nullptr;
    expected["time"] = "2026-12-18T10:11:12";
    expected["identifier"] = nullptr;
    expected["source"] = party("192.168.10.21", 53000);
    // The event has no HTTP part, so the url is null, but its key must still be there.
    expected["destination"] = party("198.51.100.4", 443, &no_url);
    expected["protocol"] = "TCP";
    EXPECT_EQ(flow_threat.dump(), expected.dump());

    IDSAlert drop(drop_event);
    const json drop_map = drop.to_dict();
    // The alert of the drop event has values but no metadata; the nested map is filled with nulls
    // on its own.
    EXPECT_EQ(drop_map["alert"]["metadata"].dump(), kEmptyMetaData.dump());
    EXPECT_EQ(drop_map["flow"].dump(), kEmptyFlow.dump());
    EXPECT_EQ(drop_map.find("drop"), drop_map.end());  // not a field of the record
    const json drop_threat = CloudAlert(IDSAlert(drop_event), fixed(kInstant)).field_map();
    // Assigning to a key that is already there keeps its place in the map, so the expectation of
    // the flow event can be reused without upsetting the key order.
    expected["type"] = "drop";
    expected["action"] = "blocked";
    expected["category"] = "Attempted Administrator Privilege Gain";
    expected["signature_id"] = 2210000;
    expected["severity"] = 1;
    expected["source"] = party("192.168.10.22", 40000);
    expected["destination"] = party("203.0.113.9", 22, &no_url);
    EXPECT_EQ(drop_threat.dump(), expected.dump());
}

TEST_F(AlertRecords, TimeHasMicrosecondsUnlessTheyAreZero) {
    const IDSAlert record(kEveAlert);
    struct Case {
        system_clock::time_point when;
        const char* text;
    };
    // The fraction has six digits or is left out altogether. One microsecond gives .000001, while
    // 999 nanoseconds are cut off, not rounded up, so the microseconds are zero and no fraction
    // appears.
    for (const Case& c : {Case{kInstant, "2026-12-18T10:11:12"},
                          Case{kInstant + std::chrono::microseconds(1), "2026-12-18T10:11:12.000001"},
                          Case{kInstant + std::chrono::microseconds(999999), "2026-12-18T10:11:12.999999"},
                          Case{kInstant + std::chrono::nanoseconds(999), "2026-12-18T10:11:12"}}) {
        EXPECT_EQ(CloudAlert(record, fixed(c.when)).time, c.text);
    }
    ::setenv("TZ", "Asia/Kolkata", 1);  // local time, with no zone designator
    // The zone is five and a half hours ahead of UTC, so 10:11:12 becomes 15:41:12. The zone must
    // be looked up at each construction, as it changes here within one process.
    EXPECT_EQ(CloudAlert(record, fixed(kInstant)).time, "2026-12-18T15:41:12");
}

// Every value that counts as empty gives a record with null plain fields and
// empty nested records; its threat record has only the fixed fields.
TEST_F(AlertRecords, EmptyValuesGiveAnEmptyRecord) {
    // Null, false, both zeros, the empty text and the empty list are all taken like an empty map
    // instead of being refused.
    for (const char* text : {"{}", "null", "false", "0", "0.0", "\"\"", "[]"}) {
        SCOPED_TRACE(text);
        IDSAlert record(json::parse(text));
        json expected = json::object();
        expected["alert"] = kEmptyAlert;
        expected["flow"] = kEmptyFlow;
        expected["http"] = kEmptyHttp;
        for (const char* key : {"app_proto", "dest_ip", "src_ip", "src_port", "dest_port", "event_type",
                                "proto", "in_iface", "timestamp"})
            expected[key] = nullptr;
        // Made before to_dict is called below, because that call replaces the nested records that
        // the threat record is built from.
        const CloudAlert cloud(record, fixed(kInstant));
        EXPECT_EQ(record.to_dict().dump(), expected.dump());

        json threat = json::object();
        threat["alert"] = "ips";
        for (const char* key : {"type", "action", "category", "signature_id", "severity"})
            threat[key] = nullptr;
        threat["time"] = "2026-12-18T10:11:12";
        threat["identifier"] = nullptr;
        const json no_url = nullptr;
        // The source has no url key at all, while the destination has one that is null.
        threat["source"] = party(nullptr, nullptr);
        threat["destination"] = party(nullptr, nullptr, &no_url);
        threat["protocol"] = nullptr;
        EXPECT_EQ(cloud.field_map().dump(), threat.dump());
    }
}

TEST_F(AlertRecords, AValueThatIsNeitherEmptyNorAMapIsNoRecord) {
    // The counterparts of the empty values: a list with an element, a text with characters,
    // numbers other than zero, and true. None of them can be read as a record, so the constructor
    // throws.
    for (const char* text : {"[1]", "\"alert\"", "5", "true", "0.5"}) {
        EXPECT_THROW(IDSAlert{json::parse(text)}, NotARecord) << text;
        // Nested record types keep the same rule as the outer one, shown here with the metadata.
        EXPECT_THROW(MetaData{json::parse(text)}, NotARecord) << text;
    }
}

// The nested "alert" value, by what the EVE record holds there.
TEST_F(AlertRecords, TheNestedAlertValue) {
    // dump() turns the map into a JSON text, so the field now holds a string that has to be parsed
    // once more.
    json as_text = kEveAlert;
    as_text["alert"] = kEveAlert["alert"].dump();
    IDSAlert from_text(as_text);
    IDSAlert from_object(kEveAlert);
    ASSERT_TRUE(std::holds_alternative<Alert>(from_text.alert));
    // Both ways of writing the alert must give the same record, metadata included.
    EXPECT_EQ(std::get<Alert>(from_text.alert).to_dict(), std::get<Alert>(from_object.alert).to_dict());

    struct Case {
        const char* alert;  // JSON of the value at "alert"
        const char* kept;   // what the field holds afterwards ("record": an Alert)
        bool threat_record;
    };
    // A map with content becomes an Alert, and so does a text holding a map. Other values stay as
    // JSON, the empty map among them, and no threat record can be built then. So {} is refused
    // while the text "{}" is accepted with null fields.
    const std::vector<Case> cases = {
        {R"(null)", "null", false},
        {R"({})", "{}", false},
        {R"([])", "[]", false},
        {R"("")", "\"\"", false},
        {R"([1, 2])", "[1, 2]", false},
        {R"(7)", "7", false},
        {R"("7")", "7", false},        // a text of digits gives the number
        {R"("null")", "null", false},  // a text of null gives null
        {R"("{}")", "record", true},   // a text holding a map gives a record, even an empty one
        {R"({"action": "allowed"})", "record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert);
        json eve = kEveAlert;
        eve["alert"] = json::parse(c.alert);
        IDSAlert record(eve);
        if (std::string(c.kept) == "record") {
            EXPECT_TRUE(std::holds_alternative<Alert>(record.alert));
        } else {
            ASSERT_TRUE(std::holds_alternative<json>(record.alert));
            // Compared as parsed values, so the spacing in the table does not matter.
            EXPECT_EQ(std::get<json>(record.alert), json::parse(c.kept));
        }
        // The constructor of CloudAlert is tried before to_dict is called, which would turn the
        // Alert into a map.
        if (c.threat_record) {
            EXPECT_NO_THROW(CloudAlert{record});
        } else {
            EXPECT_THROW(CloudAlert{record}, NoThreatRecord);
        }
        // In the map the alert is an object for every case that gave a record, and also for {},
        // which is passed through as it was.
        EXPECT_EQ(record.to_dict()["alert"].is_object(), c.threat_record || std::string(c.alert) == "{}");
    }

    // A text that is cut off in the middle is not kept as a plain string: the parse error leaves
    // the constructor, so a caller has to expect it as well as NotARecord.
    json broken = kEveAlert;
    broken["alert"] = "{\"action\": ";
    EXPECT_THROW(IDSAlert{broken}, json::parse_error);
    json broken_metadata = kEveAlert;
    // Metadata given as text is parsed too, so words that are not JSON fail in the same way one
    // level further down.
    broken_metadata["alert"]["metadata"] = "not json";
    EXPECT_THROW(IDSAlert{broken_metadata}, json::parse_error);
}

TEST_F(AlertRecords, MetadataValuesAreTakenWhole) {
    IDSAlert record(kEveAlert);
    // The tests reach the nested records with std::get, which works only as long as to_dict has
    // not been called on this record.
    auto& alert = std::get<Alert>(record.alert);
    auto& metadata = std::get<MetaData>(alert.metadata);
    // The engine writes these values as lists, and they are kept as lists, not reduced to their
    // first element.
    EXPECT_EQ(metadata.affected_product, json::array({"Linux"}));
    EXPECT_EQ(metadata.updated_at, json::array({"2020_08_12"}));
    // Nothing of the metadata, the flow or the signature reaches the cloud.
    const std::string threat = CloudAlert(record).field_map().dump();
    // One sample from each part that must stay behind: metadata, flow, signature, user agent,
    // interface and the record's own timestamp.
    for (const char* absent :
         {"Linux", "Perimeter", "1500", "LOCAL client", "probe/1.1", "br0", "123456+0000"})
        EXPECT_EQ(threat.find(absent), std::string::npos) << absent;
}

// The url is only ever added to a host name, never used alone.
TEST_F(AlertRecords, TheFullUrlJoinsHostNameAndUrl) {
    struct Case {
        const char* http;  // JSON at "http"; nullptr: no key
        const char* url;   // JSON of the destination's url; nullptr: no threat record
    };
    // A missing or null url leaves the host name alone, and no slash is put in: "h.test" and
    // "path" give "h.testpath". An empty host name gives an empty text and the url is dropped; a
    // missing one gives null. Values of another type give no threat record, nor does an http key
    // holding null or an empty map.
    const std::vector<Case> cases = {
        {nullptr, "null"},
        {R"({"hostname": "h.test"})", "\"h.test\""},
        {R"({"hostname": "h.test", "url": ""})", "\"h.test\""},
        {R"({"hostname": "h.test", "url": null})", "\"h.test\""},
        {R"({"hostname": "h.test", "url": "/a b"})", "\"h.test/a b\""},
        {R"({"hostname": "h.test", "url": "path"})", "\"h.testpath\""},
        {R"({"hostname": "", "url": "/x"})", "\"\""},
        {R"({"url": "/x"})", "null"},
        {R"({"hostname": 5, "url": "/x"})", nullptr},
        {R"({"hostname": "h.test", "url": ["/x"]})", nullptr},
        {R"({})", nullptr},  // an empty map stays a map: no HTTP record
        {R"(null)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.http ? c.http : "(no http)");
        json eve = kEveAlert;
        // Taken out first, so that a case with a null pointer tests an event without the key,
        // which differs from one where the key holds null.
        eve.erase("http");
        if (c.http) eve["http"] = json::parse(c.http);
        const IDSAlert record(eve);
        if (!c.url) {
            EXPECT_THROW(CloudAlert{record}, NoThreatRecord);
            // There is no destination to look at when the construction is refused.
            continue;
        }
        const CloudAlert cloud(record);
        EXPECT_EQ(cloud.destination["url"], json::parse(c.url));
        std::vector<std::string> keys;
        for (const auto& [key, value] : cloud.destination.items()) keys.push_back(key);
        // The url has its place before the port even when its value is null.
        EXPECT_EQ(keys, (std::vector<std::string>{"device", "group", "user", "url", "port"}));
    }
}

TEST_F(AlertRecords, EachThreatRecordHasMapsOfItsOwn) {
    const IDSAlert record(kEveAlert);
    CloudAlert first(record, fixed(kInstant));
    // Five milliseconds later, so that the time is the one field in which the two may differ.
    const CloudAlert second(record, fixed(kInstant + std::chrono::milliseconds(5)));
    json first_map = first.field_map();
    json second_map = second.field_map();
    EXPECT_NE(first_map["time"], second_map["time"]);
    // With the time removed from both, the rest must be equal, since both come from the same
    // record.
    first_map.erase("time");
    second_map.erase("time");
    EXPECT_EQ(first_map, second_map);

    // Changes the maps of the first record in both source and destination. If the empty device and
    // group maps were shared between threat records, the values would show up in the second one.
    first.source["device"]["mac"] = "02:00:00:00:00:01";
    first.destination["group"]["id"] = 9;
    EXPECT_EQ(second.source["device"]["mac"], nullptr);
    EXPECT_EQ(second.destination["group"]["id"], nullptr);
    EXPECT_EQ(first.source["group"], second.source["group"]);
    // A threat record made after the change must start with nulls as well, so the change has not
    // reached any common template.
    EXPECT_EQ(CloudAlert(record).source["device"]["mac"], nullptr);
}

}  // namespace
