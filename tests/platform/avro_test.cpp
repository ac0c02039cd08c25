/*
 * Checks that platform::avro turns JSON values into Avro bytes and back, using the project's event
 * schema and a few small inline ones. Accepted values are encoded, decoded and compared, and
 * avro_c_rewrite passes the same bytes through the avro-c library as a second opinion. The
 * remaining tests feed in unsuitable values, damaged bytes and broken schemas, and expect an Error
 * each time.
 */
#include "platform/avro.hpp"

#include "tests/support/sandbox.hpp"

#include <avro.h>
#include <gtest/gtest.h>

namespace {

using platform::avro::Error;
using platform::avro::json;
using platform::avro::Schema;

// Loads the schema file from the source tree, so a change to that file is tested here as well.
Schema event_schema() {
    return Schema::load(vesk::testing::source_dir() / "schema/event.avsc");
}

// Mixes numeric and text ids, an explicit null, a negative number and a non-ASCII letter, so that
// several union branches are used. The data member is text that happens to contain JSON and must
// come back as text.
json full_event() {
    return json::parse(R"({
        "id": "8f1c", "sdn_id": 7, "site_id": "12", "correlation_id": "c-1", "initiator_event_id": null,
        "omitter_event_id": "o-1", "type": "request", "source": {"id": 1, "type": "cloud"},
        "destination": {"id": "34", "type": "node"}, "event": "firewall.rebuild", "status": "new",
        "payload": {"success": true, "message": {"code": "", "text": "caf\u00e9"}, "data": "{\"a\": 1}"},
        "is_async": false, "timeouts": {"delivery": 60, "task": "120"}, "delay": -3,
        "created_at": "2023-06-19T09:42:51123456+0000", "updated_at": "2023-06-19T09:42:52Z"})");
}

// avro-c reads our bytes with its own generic reader and writes them again:
// the same bytes mean both sides agree on the encoding.
std::string avro_c_rewrite(const Schema& schema, const std::string& bytes) {
    // The handle is not released in this function, so the Schema has to outlive the call.
    auto native = static_cast<avro_schema_t>(schema.native());
    avro_value_iface_t* iface = avro_generic_class_from_schema(native);
    avro_value_t value;
    avro_generic_value_new(iface, &value);
    avro_reader_t reader = avro_reader_memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(avro_value_read(reader, &value), 0) << avro_strerror();
    size_t size = 0;
    // Asks for the encoded size first, so that the output buffer fits exactly and no padding
    // upsets the comparison.
    avro_value_sizeof(&value, &size);
    std::string out(size, '\0');
    avro_writer_t writer = avro_writer_memory(out.data(), static_cast<int64_t>(size));
    EXPECT_EQ(avro_value_write(writer, &value), 0) << avro_strerror();
    avro_writer_free(writer);
    avro_reader_free(reader);
    // The value is released through its class, so the class reference goes last.
    avro_value_decref(&value);
    avro_value_iface_decref(iface);
    return out;
}

TEST(Avro, EventRoundTripKeepsEveryFieldAndAvroCAgrees) {
    auto schema = event_schema();
    auto event = full_event();
    auto bytes = platform::avro::encode(schema, event);
    EXPECT_EQ(platform::avro::decode(schema, bytes), event);
    EXPECT_EQ(avro_c_rewrite(schema, bytes), bytes);
}

TEST(Avro, MissingFieldsAreNullAndUnknownMembersAreNotWritten) {
    auto schema = event_schema();
    // Leaves out fields at two levels: most of the event, and two members of the payload.
    json sparse = {{"id", "x"}, {"payload", {{"success", false}}}};
    json with_extra = sparse;
    with_extra["not_in_schema"] = "ignored";
    auto bytes = platform::avro::encode(schema, sparse);
    EXPECT_EQ(platform::avro::encode(schema, with_extra), bytes);
    auto decoded = platform::avro::decode(schema, bytes);
    // The decoder returns every field of the schema, including the 15 that were not given.
    ASSERT_EQ(decoded.size(), 17u);
    EXPECT_EQ(decoded["id"], "x");
    EXPECT_TRUE(decoded["sdn_id"].is_null());
    EXPECT_EQ(decoded["payload"], json::parse(R"({"success": false, "message": null, "data": null})"));
    EXPECT_EQ(avro_c_rewrite(schema, bytes), bytes);
}

TEST(Avro, EveryKindOfValue) {
    auto schema = Schema::parse(R"({"type": "record", "name": "All", "fields": [
        {"name": "b", "type": "boolean"}, {"name": "i", "type": "int"}, {"name": "l", "type": "long"},
        {"name": "f", "type": "float"}, {"name": "d", "type": "double"}, {"name": "s", "type": "string"},
        {"name": "y", "type": "bytes"}, {"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["A", "B"]}},
        {"name": "x", "type": {"type": "fixed", "name": "F", "size": 3}},
        {"name": "a", "type": {"type": "array", "items": "long"}},
        {"name": "m", "type": {"type": "map", "values": ["null", "string"]}},
        {"name": "n", "type": "null"}]})");
    // Extremes and awkward values: the smallest int, the largest long, an empty string, and bytes
    // that contain a NUL. 1.5 is exact in a float, so it survives the narrowing. Integers are
    // zigzag-coded: 300 becomes 600 and takes two bytes, d8 04, while -1 becomes 1 and takes one.
    json value = {{"b", true},  {"i", -2147483648},  {"l", 9223372036854775807},          {"f", 1.5},
                  {"d", -0.25}, {"s", ""},           {"y", std::string("\0\xff", 2)},     {"e", "B"},
                  {"x", "abc"}, {"a", {1, -1, 300}}, {"m", {{"k", "v"}, {"z", nullptr}}}, {"n", nullptr}};
    auto bytes = platform::avro::encode(schema, value);
    EXPECT_EQ(platform::avro::decode(schema, bytes), value);
    EXPECT_EQ(avro_c_rewrite(schema, bytes), bytes);
}

TEST(Avro, ValuesTheSchemaCannotHoldAreRefused) {
    auto schema = event_schema();
    // Missing fields are accepted as null, so in the object cases the single value given is the
    // only possible cause of the error.
    const std::vector<std::pair<const char*, json>> cases = {
        {"list as payload data", {{"payload", {{"data", {1, 2}}}}}},
        {"map as payload data", {{"payload", {{"data", {{"a", 1}}}}}}},
        {"text flag", {{"is_async", "yes"}}},
        {"text as record", {{"source", "cloud"}}},
        {"fraction as delay", {{"delay", 1.5}}},
        {"not an object", json::array()},
    };
    for (const auto& [name, value] : cases)
        EXPECT_THROW(platform::avro::encode(schema, value), Error) << name;
}

TEST(Avro, ExtraBytesAfterTheDatumAreIgnored) {
    auto schema = event_schema();
    auto bytes = platform::avro::encode(schema, full_event());
    EXPECT_EQ(platform::avro::decode(schema, bytes + "trailing"), full_event());
}

TEST(Avro, MalformedValuesAreErrorsNotCrashes) {
    auto schema = event_schema();
    auto bytes = platform::avro::encode(schema, full_event());
    // Stops short of the full length, so every proper prefix is tried, the empty one included.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_THROW(platform::avro::decode(schema, bytes.substr(0, cut)), Error) << "cut at " << cut;

    // Explicit lengths keep the NUL bytes. Zigzag decoding turns 08 into branch 4, 01 into -1 and
    // 03 into length -2. The endless varint has 11 continuation bytes, where 64 bits need at most
    // 10. In the last entry 12 zeros choose null for the fields before is_async, 02 picks its
    // boolean branch, and the final 02 is neither false nor true.
    const std::vector<std::pair<const char*, std::string>> forged = {
        {"union branch out of range", std::string("\x08", 1)},
        {"negative union branch", std::string("\x01", 1)},
        // id: branch 1 (string), length 2^62: far beyond the bytes present
        {"huge string length", std::string("\x02\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11)},
        {"negative string length", std::string("\x02\x03", 2)},
        {"varint without end", std::string("\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
        {"boolean byte 2", std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02", 14)},
    };
    for (const auto& [name, value] : forged)
        EXPECT_THROW(platform::avro::decode(schema, value), Error) << name;

    // The five bytes decode to 4294967294, which zigzag halves to 2147483647 items. A null takes
    // no bytes, so comparing the count with the bytes left cannot be the only limit.
    auto array_schema = Schema::parse(R"({"type": "array", "items": "null"})");
    EXPECT_THROW(platform::avro::decode(array_schema, std::string("\xfe\xff\xff\xff\x0f", 5)), Error)
        << "a billion null items announced in five bytes";
}

// An incomplete record, text that is not JSON and a missing file all surface as the same Error
// type, so a caller has one exception to catch.
TEST(Avro, BadSchemasAreRefused) {
    EXPECT_THROW(Schema::parse("{\"type\": \"record\"}"), Error);
    EXPECT_THROW(Schema::parse("not json"), Error);
    EXPECT_THROW(Schema::load("/nonexistent/event.avsc"), Error);
}

}  // namespace
