#pragma once
// Renders mustache templates to text. Rendering never touches a file other
// than reading the template: the caller decides what becomes of the text.
//
// The template sees one name, `data`, holding the JSON value it is given
// (`{{data.name}}`, `{{#data.items}}...{{/data.items}}`). JSON maps become
// mustache objects, arrays lists, strings strings, numbers their JSON text,
// true/false booleans and null a false value (it skips a section). A value
// tag writes a boolean as "true" or "false"; null, a list or a map have no
// text and write nothing, which strict mode refuses, naming them.
// Interpolation writes values as they are: configuration files are not HTML,
// so nothing is escaped unless the caller asks for it.
//
// Filters are functions the caller registers by name; the template applies
// one to the rendered text of a section: `{{#upper}}{{data.name}}{{/upper}}`.
// Their result is written as it is and never parsed again as a template.

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::templates {

class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Filter = std::function<std::string(const std::string& rendered_section)>;
using Escape = std::function<std::string(const std::string& value)>;

struct Options {
    // A name the template uses that `data` does not hold (in a variable, a
    // section or an inverted section) is an error instead of nothing, and so
    // is a value tag naming null, a list or a map.
    bool strict = false;
    std::map<std::string, Filter> filters;
    // Applied to every `{{name}}` value (not to `{{{name}}}` or `{{&name}}`).
    Escape escape;
    // Maps the template walks member by member: each dotted name below
    // `data` ("users", "devices.active") that holds a map is seen as a list
    // of {key, value}, in member order, so `{{#data.users}}{{key}}{{/data.users}}`
    // visits every member. An empty map is an empty list; a name holding
    // anything else, or missing, is left as it is. The caller's value is not
    // changed.
    std::vector<std::string> walk_maps;
};

// The name under which the template sees its value.
inline constexpr std::string_view data_name = "data";

std::string render(std::string_view text, const nlohmann::ordered_json& data, const Options& options = {});

// Reads the template file and renders it; errors name the file.
std::string render_file(const std::filesystem::path& file, const nlohmann::ordered_json& data,
                        const Options& options = {});

// The template `name` in `folder`. A name is a plain file name: one with a
// "/" or a ".." part, or one that is not there, is an error.
std::filesystem::path find(const std::filesystem::path& folder, std::string_view name);

// An escape for values that must stay on one line of a configuration file:
// refuses a value holding a line break or another control character (tab
// excepted), naming no value in the error since it may be a secret.
std::string refuse_control_characters(const std::string& value);

}  // namespace platform::templates
