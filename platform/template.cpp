#include "platform/template.hpp"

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
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded: return mstch::data{false};
        default: return mstch::data{value.dump()};
    }
}

mstch::data as_section_lambda(const Filter& filter) {
    return mstch::data{mstch::lambda2{[filter](const std::string& section, const mstch::renderer& render) {
        return filter(render(section, false));
    }}};
}

// The engine's own look-up, noting every name that finds nothing.
class NoticingContext : public mstch::basic_context<std::string> {
public:
    explicit NoticingContext(const mstch::data* root) : inner_(root) {}

    void push(const mstch::data* data) override { inner_.push(data); }
    void pop() override { inner_.pop(); }

    const mstch::data* get(const std::string& name) const override { return noticed(name, inner_.get(name)); }
    const mstch::data* get_partial(const std::string& name) const override {
        return noticed(">" + name, inner_.get_partial(name));
    }

    const std::set<std::string>& missing() const { return missing_; }

private:
    const mstch::data* noticed(const std::string& name, const mstch::data* found) const {
        if (found == nullptr) missing_.insert(name);
        return found;
    }

    mstch::context<std::string> inner_;
    mutable std::set<std::string> missing_;
};

mstch::data root_for(const nlohmann::ordered_json& data, const Options& options) {
    mstch::data root{mstch::data::type::object};
    root.set(std::string(data_name), to_mustache(data));
    for (const auto& [name, filter] : options.filters) {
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
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string render(std::string_view text, const nlohmann::ordered_json& data, const Options& options) {
    mstch::mustache engine{std::string(text)};
    if (!engine.is_valid()) throw TemplateError("template error: " + engine.error_message());
    engine.set_custom_escape(options.escape ? options.escape
                                            : [](const std::string& value) { return value; });

    const mstch::data root = root_for(data, options);
    NoticingContext context{&root};
    std::string rendered = engine.render(context);
    if (!engine.is_valid()) throw TemplateError("template error: " + engine.error_message());
    if (options.strict && !context.missing().empty())
        throw TemplateError("template uses names that the data does not hold: " + joined(context.missing()));
    return rendered;
}

std::string render_file(const std::filesystem::path& file, const nlohmann::ordered_json& data,
                        const Options& options) {
    const std::string text = read_whole(file);
    try {
        return render(text, data, options);
    } catch (const TemplateError& error) {
        throw TemplateError(file.string() + ": " + error.what());
    }
}

std::filesystem::path find(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path file_name{name};
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw TemplateError("not a template name: \"" + std::string(name) + "\"");
    const auto file = folder / file_name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw TemplateError("no template " + std::string(name) + " in " + folder.string());
    return file;
}

std::string refuse_control_characters(const std::string& value) {
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw TemplateError("a value holds a line break or another control character");
    }
    return value;
}

}  // namespace platform::templates
