/*
 * Converts one value between JSON and Avro's binary encoding by walking the avro-c schema
 * recursively; avro-c supplies the schema, while the value bytes are handled here. decode() wraps
 * the input in a Reader whose methods advance one shared position, so values have to be read
 * exactly in the order the schema lays them out. encode() mirrors this with a Writer that appends
 * to one string. Both pass down a depth count that bounds recursion and a Path that names the
 * failing spot in an Error.
 */
#include "platform/avro.hpp"

#include <avro.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace platform::avro {

namespace {

// Nesting bound for recursive schemas: a forged value cannot exhaust the stack.
constexpr int kMaxDepth = 64;

std::string avro_error_text() {
    const char* text = avro_strerror();
    return text && *text ? text : "unknown avro-c error";
}

// avro-c represents a reference to an already named type as a link, which is how a schema can
// contain itself. The accessors need the real type, so links are followed to the end.
avro_schema_t resolve(avro_schema_t schema) {
    while (is_avro_link(schema)) schema = avro_schema_link_target(schema);
    return schema;
}

// Where a value sits in the datum, as a chain of names built only when an
// error needs it.
struct Path {
    // Points at the caller's Path rather than a copy, so a child is usable only while its parent
    // is alive.
    const Path* parent = nullptr;
    const char* name = nullptr;

    Path child(const char* child_name) const { return Path{this, child_name}; }
    // Builds the name from the root down, with a dot before field names but not before the [] and
    // {} markers: the chain orders, [], price gives orders[].price. The nameless root adds
    // nothing.
    std::string text() const {
        if (!parent) return name ? name : "";
        auto head = parent->text();
        return head.empty() ? std::string(name) : head + (name[0] == '[' || name[0] == '{' ? "" : ".") + name;
    }
};

std::string where(const Path& path) {
    auto text = path.text();
    return text.empty() ? "datum" : "field '" + text + "'";
}

// ---------------------------------------------------------------- decoding

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Record fields, union branches, array items and map values each add one level. Where a record
    // holds a union of null and itself, 32 records fit: the last is at depth 62, its union at 63
    // and the closing null at 64. One more record would put a union at 65 and throw.
    json read(avro_schema_t schema, const Path& path, int depth) {
        if (depth > kMaxDepth) throw Error("Avro value nested too deeply at " + where(path));
        schema = resolve(schema);
        switch (avro_typeof(schema)) {
            case AVRO_NULL: return nullptr;
            case AVRO_BOOLEAN: return read_boolean(path);
            case AVRO_INT32: return read_int(path);
            case AVRO_INT64: return read_long(path);
            case AVRO_FLOAT: return read_float<float>(path);
            case AVRO_DOUBLE: return read_float<double>(path);
            case AVRO_STRING:
            // Both types become JSON strings holding the bytes as they are, with no UTF-8 check.
            case AVRO_BYTES: return std::string(take(read_length(path), path));
            case AVRO_FIXED: return std::string(take(avro_schema_fixed_size(schema), path));
            case AVRO_ENUM: return read_enum(schema, path);
            case AVRO_RECORD: return read_record(schema, path, depth);
            case AVRO_UNION: return read_union(schema, path, depth);
            case AVRO_ARRAY: return read_array(schema, path, depth);
            case AVRO_MAP: return read_map(schema, path, depth);
            default: throw Error("unsupported Avro type at " + where(path));
        }
    }

private:
    std::string_view take(int64_t count, const Path& path) {
        // pos_ never passes the end, so the subtraction cannot wrap. The sign is tested first
        // because the cast would turn a negative count into a huge one.
        if (count < 0 || static_cast<uint64_t>(count) > bytes_.size() - pos_)
            throw Error("Avro value cut short at " + where(path) + ": " + std::to_string(count) +
                        " bytes wanted, " + std::to_string(bytes_.size() - pos_) + " left");
        auto piece = bytes_.substr(pos_, static_cast<size_t>(count));
        pos_ += static_cast<size_t>(count);
        return piece;
    }

    // Collects seven bits per byte, lowest group first, until a byte has its top bit clear. Zigzag
    // decoding then halves the number and inverts the result if the lowest bit was set. Bytes AC
    // 02 give 44 + 256 = 300 and so 150; byte 03 gives -2.
    int64_t read_varlong(const Path& path) {
        uint64_t value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ >= bytes_.size()) throw Error("Avro value cut short at " + where(path));
            auto byte = static_cast<uint8_t>(bytes_[pos_++]);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1));
        }
        throw Error("Avro variable-length integer too long at " + where(path));
    }

    int64_t read_length(const Path& path) {
        auto length = read_varlong(path);
        if (length < 0) throw Error("negative Avro length at " + where(path));
        return length;
    }

    json read_boolean(const Path& path) {
        auto byte = static_cast<uint8_t>(take(1, path)[0]);
        if (byte > 1) throw Error("Avro boolean byte " + std::to_string(byte) + " at " + where(path));
        return byte == 1;
    }

    json read_int(const Path& path) {
        auto value = read_varlong(path);
        // An int and a long look the same on the wire, so only this check keeps a larger number
        // out of an int field.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            throw Error("Avro int out of range at " + where(path));
        return value;
    }

    json read_long(const Path& path) { return read_varlong(path); }

    template <typename Float>
    json read_float(const Path& path) {
        auto raw = take(sizeof(Float), path);
        Float value;
        std::memcpy(&value, raw.data(), sizeof(Float));  // little-endian on every target we build for
        return static_cast<double>(value);
    }

    json read_enum(avro_schema_t schema, const Path& path) {
        auto index = read_varlong(path);
        // Compared while still 64 bits wide; casting to int first could bring a bad index back
        // into range.
        if (index < 0 || index >= avro_schema_enum_number_of_symbols(schema))
            throw Error("Avro enum index " + std::to_string(index) + " out of range at " + where(path));
        return std::string(avro_schema_enum_get(schema, static_cast<int>(index)));
    }

    json read_record(avro_schema_t schema, const Path& path, int depth) {
        json record = json::object();
        auto size = avro_schema_record_size(schema);
        // The bytes carry no field names or separators, so every field must be read, in schema
        // order, for the next one to start at the right position.
        for (size_t i = 0; i < size; ++i) {
            const char* name = avro_schema_record_field_name(schema, static_cast<int>(i));
            auto field = avro_schema_record_field_get_by_index(schema, static_cast<int>(i));
            record[name] = read(field, path.child(name), depth + 1);
        }
        return record;
    }

    json read_union(avro_schema_t schema, const Path& path, int depth) {
        auto index = read_varlong(path);
        if (index < 0 || static_cast<size_t>(index) >= avro_schema_union_size(schema))
            throw Error("Avro union branch " + std::to_string(index) + " out of range at " + where(path));
        return read(avro_schema_union_branch(schema, static_cast<int>(index)), path, depth + 1);
    }

    // Blocks of items: a count (negative: followed by the block's byte size),
    // ended by a zero count. Every item takes at least one byte except null,
    // so a count beyond the bytes left is refused before anything is built.
    template <typename ReadItem>
    void read_blocks(const Path& path, ReadItem&& read_item) {
        for (;;) {
            // The ints 1 and 2 may arrive as 04 02 04 00: count 2, the two items, then the zero
            // count that ends the loop.
            auto count = read_varlong(path);
            if (count == 0) return;
            if (count < 0) {
                // The smallest int64 has no positive counterpart, so negating it would overflow.
                if (count == std::numeric_limits<int64_t>::min())
                    throw Error("bad Avro block count at " + where(path));
                count = -count;
                // The byte size must be consumed to reach the first item; its value is not used,
                // since the items are decoded one by one.
                read_length(path);
            }
            if (static_cast<uint64_t>(count) > bytes_.size() - pos_)
                throw Error("Avro block count " + std::to_string(count) + " exceeds the bytes left at " +
                            where(path));
            for (int64_t i = 0; i < count; ++i) read_item();
        }
    }

    json read_array(avro_schema_t schema, const Path& path, int depth) {
        json items = json::array();
        auto item_schema = avro_schema_array_items(schema);
        // The callback runs for the items of all blocks in turn, so an array split into several
        // blocks becomes one JSON array.
        read_blocks(path, [&] { items.push_back(read(item_schema, path.child("[]"), depth + 1)); });
        return items;
    }

    json read_map(avro_schema_t schema, const Path& path, int depth) {
        json entries = json::object();
        auto value_schema = avro_schema_map_values(schema);
        read_blocks(path, [&] {
            // The key needs its own statement: in an assignment the right side is evaluated first,
            // so reading both in one line would take the value before the key. A repeated key
            // keeps its last value.
            std::string key(take(read_length(path), path));
            entries[key] = read(value_schema, path.child("{}"), depth + 1);
        });
        return entries;
    }

    std::string_view bytes_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------- encoding

class Writer {
public:
    // Appends to out_ while descending, so an exception leaves a partial value there; encode()
    // then discards it along with the Writer.
    void write(avro_schema_t schema, const json& value, const Path& path, int depth) {
        if (depth > kMaxDepth) throw Error("value nested too deeply at " + where(path));
        schema = resolve(schema);
        auto type = avro_typeof(schema);
        // Handled before the check below because fits() has no case for a union and would refuse
        // every value.
        if (type == AVRO_UNION) return write_union(schema, value, path, depth);
        if (!fits(schema, value)) throw mismatch(schema, value, path);
        switch (type) {
            case AVRO_NULL: return;
            case AVRO_BOOLEAN: out_.push_back(value.get<bool>() ? 1 : 0); return;
            case AVRO_INT32:
            case AVRO_INT64: return write_varlong(value.get<int64_t>());
            case AVRO_FLOAT: return write_raw(static_cast<float>(value.get<double>()));
            case AVRO_DOUBLE: return write_raw(value.get<double>());
            case AVRO_STRING:
            case AVRO_BYTES: return write_text(value.get_ref<const std::string&>());
            case AVRO_FIXED: out_ += value.get_ref<const std::string&>(); return;
            case AVRO_ENUM:
                return write_varlong(
                    avro_schema_enum_get_by_name(schema, value.get_ref<const std::string&>().c_str()));
            case AVRO_RECORD: return write_record(schema, value, path, depth);
            case AVRO_ARRAY: return write_array(schema, value, path, depth);
            case AVRO_MAP: return write_map(schema, value, path, depth);
            default: throw Error("unsupported Avro type at " + where(path));
        }
    }

    std::string take() { return std::move(out_); }

private:
    // Judges the value's own kind, range, size or symbol, not what it contains: any object fits a
    // record or a map, and its members are checked when they are written.
    static bool fits(avro_schema_t schema, const json& value) {
        schema = resolve(schema);
        switch (avro_typeof(schema)) {
            case AVRO_NULL: return value.is_null();
            case AVRO_BOOLEAN: return value.is_boolean();
            case AVRO_INT32:
                return value.is_number_integer() &&
                       value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                       value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
            case AVRO_INT64:
                // nlohmann can hold integers above the int64 maximum as unsigned. get<int64_t>()
                // would turn those negative, so they are compared as uint64 instead.
                return value.is_number_integer() &&
                       (!value.is_number_unsigned() ||
                        value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            case AVRO_FLOAT:
            // Whole numbers fit too, so in a union that lists double before long, 5 is written as
            // a double.
            case AVRO_DOUBLE: return value.is_number();
            case AVRO_STRING:
            case AVRO_BYTES: return value.is_string();
            case AVRO_FIXED:
                return value.is_string() &&
                       static_cast<int64_t>(value.get_ref<const std::string&>().size()) ==
                           avro_schema_fixed_size(schema);
            case AVRO_ENUM:
                return value.is_string() &&
                       avro_schema_enum_get_by_name(schema, value.get_ref<const std::string&>().c_str()) >= 0;
            case AVRO_RECORD:
            case AVRO_MAP: return value.is_object();
            case AVRO_ARRAY: return value.is_array();
            default: return false;
        }
    }

    static Error mismatch(avro_schema_t schema, const json& value, const Path& path) {
        return Error(where(path) + ": a " + std::string(value.type_name()) +
                     " value does not fit Avro type " + avro_schema_type_name(schema));
    }

    void write_union(avro_schema_t schema, const json& value, const Path& path, int depth) {
        auto size = avro_schema_union_size(schema);
        // In a union of null, long and string, a JSON string fails the first two branches and is
        // written as index 2, byte 04, followed by its text.
        for (size_t i = 0; i < size; ++i) {
            auto branch = avro_schema_union_branch(schema, static_cast<int>(i));
            if (!fits(branch, value)) continue;
            write_varlong(static_cast<int64_t>(i));
            return write(branch, value, path, depth + 1);
        }
        throw Error(where(path) + ": a " + std::string(value.type_name()) +
                    " value fits no branch of its union");
    }

    void write_record(avro_schema_t schema, const json& value, const Path& path, int depth) {
        static const json null_value;
        auto size = avro_schema_record_size(schema);
        for (size_t i = 0; i < size; ++i) {
            const char* name = avro_schema_record_field_name(schema, static_cast<int>(i));
            // A missing member goes on as null, which succeeds only if the field's type is null or
            // a union with a null branch; otherwise write() throws the mismatch.
            auto found = value.find(name);
            const json& field = found == value.end() ? null_value : *found;
            write(avro_schema_record_field_get_by_index(schema, static_cast<int>(i)), field, path.child(name),
                  depth + 1);
        }
    }

    void write_array(avro_schema_t schema, const json& value, const Path& path, int depth) {
        // A zero count ends an array, so an empty one writes just the closing zero. A second zero
        // would be read as the start of whatever follows.
        if (!value.empty()) {
            write_varlong(static_cast<int64_t>(value.size()));
            for (const auto& item : value)
                write(avro_schema_array_items(schema), item, path.child("[]"), depth + 1);
        }
        write_varlong(0);
    }

    void write_map(avro_schema_t schema, const json& value, const Path& path, int depth) {
        if (!value.empty()) {
            write_varlong(static_cast<int64_t>(value.size()));
            for (const auto& [key, item] : value.items()) {
                write_text(key);
                write(avro_schema_map_values(schema), item, path.child("{}"), depth + 1);
            }
        }
        write_varlong(0);
    }

    void write_varlong(int64_t value) {
        // Moves the sign into the lowest bit so that small negative numbers stay short: -2 becomes
        // 3, and 150 becomes 300, sent as AC 02. The right shift yields all ones for a negative
        // value and zero otherwise.
        auto zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
        while (zigzag >= 0x80) {
            out_.push_back(static_cast<char>((zigzag & 0x7f) | 0x80));
            zigzag >>= 7;
        }
        out_.push_back(static_cast<char>(zigzag));
    }

    void write_text(const std::string& text) {
        write_varlong(static_cast<int64_t>(text.size()));
        out_ += text;
    }

    template <typename Float>
    void write_raw(Float value) {
        char raw[sizeof(Float)];
        std::memcpy(raw, &value, sizeof(Float));
        out_.append(raw, sizeof(Float));
    }

    std::string out_;
};

}  // namespace

// Owns one avro-c reference. Copies of a Schema share the Holder, so the reference is dropped
// once, when the last copy goes. The pointer can still be null when parsing has failed.
struct Schema::Holder {
    avro_schema_t schema = nullptr;
    ~Holder() {
        if (schema) avro_schema_decref(schema);
    }
};

Schema::Schema(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

Schema Schema::parse(std::string_view schema_text) {
    // Created before parsing so that whatever avro-c stores in it has an owner even when the throw
    // below is taken.
    auto holder = std::make_shared<Holder>();
    if (avro_schema_from_json_length(schema_text.data(), schema_text.size(), &holder->schema) != 0)
        throw Error("invalid Avro schema: " + avro_error_text());
    return Schema(std::move(holder));
}

Schema Schema::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot open Avro schema file " + file.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("cannot read Avro schema file " + file.string());
    return parse(text.str());
}

// The pointer is borrowed: it stays valid while some copy of this Schema exists, and a caller that
// wants it longer must take its own avro-c reference.
void* Schema::native() const {
    return holder_->schema;
}

json decode(const Schema& schema, std::string_view bytes) {
    Reader reader(bytes);
    return reader.read(static_cast<avro_schema_t>(schema.native()), Path{}, 0);
}

std::string encode(const Schema& schema, const json& value) {
    Writer writer;
    writer.write(static_cast<avro_schema_t>(schema.native()), value, Path{}, 0);
    return writer.take();
}

}  // namespace platform::avro
