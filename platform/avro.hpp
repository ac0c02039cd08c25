#pragma once
// One Avro datum in the binary encoding, driven by a schema: no container
// header, no fingerprint, no framing. Records are JSON objects in the
// schema's field order; Avro null is JSON null.
//
// Decoding trusts nothing in the bytes: every length and count is checked
// against the bytes still present before anything is allocated, so a cut or
// forged value is an Error, never a crash or a huge allocation. Bytes after
// the datum are ignored.
//
// Encoding takes each record field from the object by name (a member the
// schema does not name is not written; a missing one is written as null) and
// picks the first union branch that can hold the JSON value.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::avro {

using json = nlohmann::ordered_json;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parsed schema (avro-c underneath). Cheap to copy: copies share it.
class Schema {
public:
    static Schema parse(std::string_view schema_text);
    static Schema load(const std::filesystem::path& file);

    // The avro-c schema object (avro_schema_t), for callers that use avro-c
    // directly; owned by this Schema.
    void* native() const;

private:
    struct Holder;
    explicit Schema(std::shared_ptr<Holder> holder);
    std::shared_ptr<Holder> holder_;
};

json decode(const Schema& schema, std::string_view bytes);
std::string encode(const Schema& schema, const json& value);

}  // namespace platform::avro
