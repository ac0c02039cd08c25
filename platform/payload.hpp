#pragma once
// The data of a task's event record (`payload`.`data`), read one way
// wherever a task takes it: a map as it is, or the JSON text of one, parsed
// only when it nests no deeper than a bound, so that text from outside
// cannot cost the process its stack.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "platform/json_text.hpp"

namespace platform::payload {

using json = nlohmann::ordered_json;

inline constexpr int max_nesting = 16;

// What a record without usable data gives.
enum class Absent {
    raise,  // a missing member raises json::out_of_range; data that is no map std::invalid_argument
    empty,  // an empty map
};

inline json data_map(const json& record, Absent absent = Absent::raise) {
    const auto refuse = [&](const std::string& why) -> json {
        if (absent == Absent::empty) return json::object();
        throw std::invalid_argument("the payload data " + why);
    };
    const json* data = nullptr;
    if (absent == Absent::raise) {
        data = &record.at("payload").at("data");
    } else {
        if (!record.is_object()) return json::object();
        const auto payload = record.find("payload");
        if (payload == record.end() || !payload->is_object()) return json::object();
        const auto found = payload->find("data");
        if (found == payload->end()) return json::object();
        data = &*found;
    }
    if (data->is_object()) return *data;
    if (!data->is_string()) return refuse("is no map: " + json_text::compact(*data));
    const std::string& text = data->get_ref<const std::string&>();
    if (!json_text::nesting_within(text, max_nesting)) return refuse("nests too deep");
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return refuse("is no JSON text: " + text.substr(0, 200));
    if (!parsed.is_object()) return refuse("is no map: " + json_text::compact(parsed));
    return parsed;
}

}  // namespace platform::payload
