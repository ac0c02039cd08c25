/*
 * Renders Mustache text against JSON data through the kainjow engine, and in strict mode refuses a
 * template that uses names the data lacks or writes values that have no text. The template text
 * first gets a mark on its value tags, while the JSON is reshaped, converted to the engine's own
 * tree and searched for nulls. The engine then asks a custom context for each name, and that
 * context reads the mark to decide how to answer and collects the problems. They are raised only
 * after rendering ends, so one error lists them all. Engine, tree and context are built anew for
 * each render, and the context points into the tree, so the tree must stay in place until the
 * output is done.
 */
#include "platform/template.hpp"

#include <cctype>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <set>
#include <sstream>

namespace platform::templates {
namespace {

namespace mstch = kainjow::mustache;

mstch::data to_mustache(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            mstch::data object{mstch::data::type::object};
            for (const auto& [key, member] : value.items()) object.set(key, to_mustache(member));
            return object;
        }
        case nlohmann::ordered_json::value_t::array: {
            mstch::data list{mstch::data::type::list};
            for (const auto& item : value) list.push_back(to_mustache(item));
            return list;
        }
        case nlohmann::ordered_json::value_t::string: return mstch::data{value.get<std::string>()};
        case nlohmann::ordered_json::value_t::boolean: return mstch::data{value.get<bool>()};
        // A section on null is skipped just as for false; note_nulls later records which false
        // nodes were null.
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded: return mstch::data{false};
        // Numbers are kept as their JSON text, so 0 becomes the string "0" and not a false value.
        default: return mstch::data{value.dump()};
    }
}

// The filter is captured by copy, so the lambda does not depend on the caller's options. The
// section text it receives is cut from the marked template, so value tags inside it still carry
// their mark when rendered here; the false asks for the result without another escaping pass over
// the whole.
mstch::data as_section_lambda(const Filter& filter) {
    return mstch::data{mstch::lambda2{[filter](const std::string& section, const mstch::renderer& render) {
        return filter(render(section, false));
    }}};
}

// Every JSON null in the converted tree. Null and false are both a false
// value to the engine; only the written value tells them apart.
void note_nulls(const nlohmann::ordered_json& value, const mstch::data& converted,
                std::set<const mstch::data*>& nulls) {
    if (value.is_null() || value.is_discarded()) {
        // The node's address is its identity, so the converted tree must not be copied or moved
        // once this has run.
        nulls.insert(&converted);
    } else if (value.is_object()) {
        // Both trees must have the same shape: a key missing from the converted one would be
        // dereferenced as a null pointer.
        for (const auto& [key, member] : value.items()) note_nulls(member, *converted.get(key), nulls);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) note_nulls(value[i], converted.list_value()[i], nulls);
    }
}

// The engine asks its context for a name without saying whether a value is
// written or a section opened. Names of value tags are therefore marked in the
// template text before it is parsed, with a byte no tag name holds.
constexpr char value_mark = '\x1f';

struct Delimiters {
    std::string open = "{{";
    std::string close = "}}";
};

std::string trimmed(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes; hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// "{{=<% %>=}}" gives the next tags' delimiters; anything else keeps them.
void follow_delimiter_change(const std::string& contents, Delimiters& delimiters) {
    // Five characters is the shortest possible change, "=a b=", with one character for each
    // delimiter.
    if (contents.size() < 5 || contents.front() != '=' || contents.back() != '=') return;
    // For "=<% %>=" the inner text is "<% %>"; the blank at index 2 splits it into "<%" and, once
    // trimmed, "%>".
    const std::string inner = trimmed(std::string_view(contents).substr(1, contents.size() - 2));
    const auto blank = inner.find(' ');
    if (blank == std::string::npos) return;
    delimiters.open = inner.substr(0, blank);
    delimiters.close = trimmed(std::string_view(inner).substr(blank));
}

// The tag with its name marked when it writes a value, as it was otherwise.
// Follows the engine's reading: "{{{name}}}" only under the default
// delimiters, "&name" unescaped, "#^/>!=" other tags, anything else a value.
std::string marked_tag(const std::string& contents, bool triple, const Delimiters& delimiters,
                       const std::string& original) {
    const std::string mark(1, value_mark);
    if (triple) return "{{{" + mark + contents + "}}}";
    if (contents.empty() || std::string_view("#^/>!=").find(contents.front()) != std::string_view::npos)
        return original;
    if (contents.front() == '&')
        return delimiters.open + "&" + mark + trimmed(contents.substr(1)) + delimiters.close;
    // The contents arrive trimmed, so the mark sits directly before the name: "{{ data.x }}"
    // becomes "{{", the mark, "data.x}}". With blanks left in between, the look-up would search
    // for a name that starts with a blank.
    return delimiters.open + mark + contents + delimiters.close;
}

std::string with_value_tags_marked(std::string_view text) {
    std::string out;
    Delimiters delimiters;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find(delimiters.open, at);
        if (start == std::string_view::npos) break;
        out.append(text.substr(at, start - at));
        // Worked out again for each tag, because a delimiter change in mid-template turns the
        // triple form off, and a change back turns it on again.
        const bool default_delimiters = delimiters.open == "{{" && delimiters.close == "}}";
        auto contents_at = start + delimiters.open.size();
        // In "{{{x}}}" the contents start at 2, where another "{" stands, so they move to 3 and
        // the tag must close with "}}}". Searching for "}}" instead would leave one brace behind
        // in the text.
        const bool triple = default_delimiters && contents_at < text.size() && text[contents_at] == '{';
        if (triple) ++contents_at;
        const std::string close = triple ? "}}}" : delimiters.close;
        const auto end = text.find(close, contents_at);
        if (end == std::string_view::npos) {  // the engine reports the unclosed tag
            // The text before the tag is already in `out`; going back to `start` lets the final
            // append copy the rest unchanged.
            at = start;
            break;
        }
        const std::string contents = trimmed(text.substr(contents_at, end - contents_at));
        const std::string original(text.substr(start, end + close.size() - start));
        if (!triple && !contents.empty() && contents.front() == '=') {
            // The change itself is written with the old delimiters, so it is copied before the new
            // ones take effect.
            out += original;
            follow_delimiter_change(contents, delimiters);
        } else {
            out += marked_tag(contents, triple, delimiters, original);
        }
        at = end + close.size();
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// The engine's own look-up, noting every name that finds nothing and every
// value tag whose value cannot be written.
class NoticingContext : public mstch::basic_context<std::string> {
public:
    // Keeps only the pointer to `root`, which must outlive the context; `nulls` must hold
    // addresses from that same tree.
    NoticingContext(const mstch::data* root, std::set<const mstch::data*> nulls)
        : inner_(root), nulls_(std::move(nulls)) {}

    void push(const mstch::data* data) override { inner_.push(data); }
    void pop() override { inner_.pop(); }

    const mstch::data* get(const std::string& name) const override {
        // The mark is cut off before the look-up, so error messages show the name as the template
        // wrote it. Section names arrive unmarked and get the node itself, which the engine needs
        // to test or walk it.
        if (!name.empty() && name.front() == value_mark) return value(name.substr(1));
        return noticed(name, inner_.get(name));
    }
    const mstch::data* get_partial(const std::string& name) const override {
        // The ">" sets a missing partial apart from a missing value of the same name in the error
        // text.
        return noticed(">" + name, inner_.get_partial(name));
    }

    const std::set<std::string>& missing() const { return missing_; }
    const std::set<std::string>& unwritable() const { return unwritable_; }

private:
    const mstch::data* noticed(const std::string& name, const mstch::data* found) const {
        if (found == nullptr) missing_.insert(name);
        return found;
    }

    // What a value tag writes: booleans as words; null, a list or a map
    // cannot be written and are noted (they write nothing).
    const mstch::data* value(const std::string& name) const {
        const mstch::data* found = noticed(name, inner_.get(name));
        if (found == nullptr) return nullptr;
        // Must come before the is_false test: nulls were converted to false and would otherwise be
        // written as "false".
        if (nulls_.contains(found)) return unwritable(name, "null");
        if (found->is_true()) return &true_text_;
        if (found->is_false()) return &false_text_;
        if (found->is_list()) return unwritable(name, "a list");
        if (found->is_object()) return unwritable(name, "a map");
        return found;
    }

    const mstch::data* unwritable(const std::string& name, const char* what) const {
        unwritable_.insert(name + " (" + what + ")");
        // A null pointer makes the engine write nothing, so without strict mode the tag simply
        // leaves a gap.
        return nullptr;
    }

    mstch::context<std::string> inner_;
    std::set<const mstch::data*> nulls_;
    // Members rather than locals, because value() hands out their addresses to the engine.
    const mstch::data true_text_{"true"};
    const mstch::data false_text_{"false"};
    // Mutable because the engine's look-up interface is const, yet each look-up may add a note.
    mutable std::set<std::string> missing_;
    mutable std::set<std::string> unwritable_;
};

mstch::data root_for(const nlohmann::ordered_json& data, const Options& options) {
    mstch::data root{mstch::data::type::object};
    root.set(std::string(data_name), to_mustache(data));
    for (const auto& [name, filter] : options.filters) {
        // Filters share the top level with the data, so a filter of this name would replace the
        // whole data tree.
        if (name == data_name) throw TemplateError("a filter cannot be named \"data\"");
        root.set(name, as_section_lambda(filter));
    }
    return root;
}

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TemplateError("cannot read template " + file.string());
    std::ostringstream text;
    // An empty file sets the fail bit of `text` only, and the result is an empty template, not an
    // error.
    text << in.rdbuf();
    return text.str();
}

// `data` with every map named in `names` turned into a list of {key, value}.
nlohmann::ordered_json with_maps_walked(const nlohmann::ordered_json& data,
                                        const std::vector<std::string>& names) {
    // Works on a copy, so the caller's data keeps its maps.
    nlohmann::ordered_json shaped = data;
    // Names are dotted paths inside the data, and their order matters. With "a" before "a.b", `a`
    // is already a list when "a.b" is followed, so that path is skipped; name the inner map first.
    for (const auto& name : names) {
        nlohmann::ordered_json* at = &shaped;
        std::string_view rest = name;
        while (at != nullptr && !rest.empty()) {
            const auto dot = rest.find('.');
            const std::string part{rest.substr(0, dot)};
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
            auto found = at->is_object() ? at->find(part) : at->end();
            // A missing key or a step into something other than a map ends the walk with null, and
            // the name is then passed over silently.
            at = (at->is_object() && found != at->end()) ? &*found : nullptr;
        }
        if (at == nullptr || !at->is_object()) continue;
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        // The entries keep the order of the JSON document. {"x": 1, "y": 2} becomes [{"key": "x",
        // "value": 1}, {"key": "y", "value": 2}], which a section can walk.
        for (auto& [key, value] : at->items())
            entries.push_back(nlohmann::ordered_json{{"key", key}, {"value", std::move(value)}});
        *at = std::move(entries);
    }
    return shaped;
}

}  // namespace

std::string render(std::string_view text, const nlohmann::ordered_json& data, const Options& options) {
    mstch::mustache engine{with_value_tags_marked(text)};
    if (!engine.is_valid()) throw TemplateError("template error: " + engine.error_message());
    // An identity function is set when no escape is given, since the engine would otherwise apply
    // its HTML escaping. Tags written "{{{name}}}" or "{{&name}}" bypass the escape.
    engine.set_custom_escape(options.escape ? options.escape
                                            : [](const std::string& value) { return value; });

    const nlohmann::ordered_json shaped = with_maps_walked(data, options.walk_maps);
    const mstch::data root = root_for(shaped, options);
    std::set<const mstch::data*> nulls;
    // Takes the reshaped data, not `data`: the tree was built from it, and note_nulls walks the
    // two in step.
    note_nulls(shaped, *root.get(std::string(data_name)), nulls);
    NoticingContext context{&root, std::move(nulls)};
    std::string rendered = engine.render(context);
    // Checked a second time because the engine can also report an error while rendering.
    if (!engine.is_valid()) throw TemplateError("template error: " + engine.error_message());
    if (options.strict && !context.missing().empty())
        throw TemplateError("template uses names that the data does not hold: " + joined(context.missing()));
    if (options.strict && !context.unwritable().empty())
        throw TemplateError("template writes values that have no text: " + joined(context.unwritable()));
    return rendered;
}

std::string render_file(const std::filesystem::path& file, const nlohmann::ordered_json& data,
                        const Options& options) {
    // Read outside the try, as the message of read_whole names the file already and would
    // otherwise carry the path twice.
    const std::string text = read_whole(file);
    try {
        return render(text, data, options);
    } catch (const TemplateError& error) {
        throw TemplateError(file.string() + ": " + error.what());
    }
}

std::filesystem::path find(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path file_name{name};
    // Only a plain file name passes, so the result lies directly in `folder`; a name with a
    // leading slash would make the path join below drop `folder` altogether.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw TemplateError("not a template name: \"" + std::string(name) + "\"");
    const auto file = folder / file_name;
    std::error_code error;
    // With the error code overload a failed file query does not throw a filesystem error; it ends
    // as "no template" like a missing file.
    if (!std::filesystem::is_regular_file(file, error))
        throw TemplateError("no template " + std::string(name) + " in " + folder.string());
    return file;
}

std::string refuse_control_characters(const std::string& value) {
    // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be
    // negative and fall below 0x20. A tab passes, while "\n" (0x0a) throws.
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw TemplateError("a value holds a line break or another control character");
    }
    return value;
}

}  // namespace platform::templates
