/*
 * Exercises the template renderer through its public calls: render for text, find and render_file
 * for templates on disk. The tests pass JSON that templates reach under the name data, and compare
 * the output or expect a TemplateError. Most cases are rows in tables, so new behaviour is usually
 * pinned by adding a row. Lenient rendering is the default; strict mode, filters and the escape
 * function are switched on through Options. Only the last test touches the file system, in a
 * folder that it creates and removes itself.
 */
#include "platform/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "tests/support/sandbox.hpp"

using nlohmann::ordered_json;
namespace tpl = platform::templates;

namespace {

// Serves as a filter further down. The lambda takes unsigned char because std::toupper is
// undefined for negative values, which a plain char can hold for bytes above 0x7f.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

TEST(Template, RendersTheOneValueData) {
    // Nested braces decide the JSON type: a list of name and value pairs becomes an object, so
    // servers is a list of two objects. The empty list has to be spelled array(), since empty
    // braces do not make one.
    const ordered_json data = {
        {"name", "lan0"},
        {"mtu", 1500},
        {"ratio", 0.5},
        {"html", "a&b <c>"},
        {"enabled", true},
        {"disabled", false},
        {"nothing", nullptr},
        {"servers", {{{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.2"}}}},
        {"empty", ordered_json::array()},
    };
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"interface={{data.name}} mtu={{data.mtu}} ratio={{data.ratio}}",
         "interface=lan0 mtu=1500 ratio=0.5"},
        {"{{data.html}}|{{{data.html}}}", "a&b <c>|a&b <c>"},  // nothing is HTML-escaped
        {"{{#data.enabled}}on{{/data.enabled}}{{#data.disabled}}off{{/data.disabled}}", "on"},
        {"[{{data.nothing}}]{{^data.nothing}}none{{/data.nothing}}", "[]none"},
        {"{{#data.servers}}server={{ip}}\n{{/data.servers}}", "server=10.0.0.1\nserver=10.0.0.2\n"},
        {"{{#data.empty}}x{{/data.empty}}{{^data.empty}}no servers{{/data.empty}}", "no servers"},
        {"{{#data}}{{name}}{{/data}}", "lan0"},
        {"value {{data.missing}}!", "value !"},  // lenient by default
    };
    for (const auto& c : cases) EXPECT_EQ(tpl::render(c.text, data), c.expected) << c.text;
}

TEST(Template, DataMayBeAnyJsonValue) {
    EXPECT_EQ(tpl::render("{{#data}}<{{.}}>{{/data}}", ordered_json{"a", "b"}), "<a><b>");
    // Parentheses matter here: with braces, ordered_json{"text"} would be a list of one string
    // rather than the string itself.
    EXPECT_EQ(tpl::render("{{data}}", ordered_json("text")), "text");
    EXPECT_EQ(tpl::render("{{data}}", ordered_json(42)), "42");
}

TEST(Template, StrictModeRefusesEveryMissingName) {
    // A null value still counts as present, so strict mode accepts data.off. The two peers differ
    // on purpose: only the first has key, so a check that stopped at the first item would miss the
    // failure.
    const ordered_json data = {
        {"name", "lan0"}, {"peers", {{{"key", "k1"}}, {{"ip", "10.0.0.2"}}}}, {"off", nullptr}};
    const tpl::Options strict{.strict = true};
    EXPECT_EQ(tpl::render("{{data.name}}{{^data.off}}!{{/data.off}}", data, strict), "lan0!");

    const std::vector<std::string> failing = {
        "{{data.nam}}",                           // a typo
        "{{data.name.first}}",                    // below a string
        "{{#data.missing}}x{{/data.missing}}",    // a section
        "{{^data.missing}}x{{/data.missing}}",    // an inverted section
        "{{#data.peers}}{{key}}{{/data.peers}}",  // missing in the second list item only
        "{{name}}",                               // not under data
    };
    for (const auto& text : failing) {
        EXPECT_THROW(tpl::render(text, data, strict), tpl::TemplateError) << text;
        // The same text must render leniently, which shows that the error above comes from
        // strictness and not from faulty template syntax.
        EXPECT_NO_THROW(tpl::render(text, data)) << text;
    }
    try {
        // Both missing names have to appear in one message, in template order, so rendering may
        // not stop at the first one.
        tpl::render("{{data.a}} {{data.b}}", data, strict);
        FAIL() << "no error";
    } catch (const tpl::TemplateError& error) {
        EXPECT_NE(std::string(error.what()).find("data.a, data.b"), std::string::npos) << error.what();
    }
}

TEST(Template, ValueTagsWriteEveryValueOrRefuseIt) {
    const ordered_json data = {
        {"on", true},
        {"off", false},
        {"nothing", nullptr},
        {"list", {1, 2}},
        {"empty", ordered_json::array()},
        {"map", {{"a", 1}}},
        {"flags", {true, false}},
        {"zero", 0},
        {"text", ""},
    };
    // One row gives the result of both modes. A null strict field means that strict mode must
    // throw and that names must occur in the message; otherwise names stays empty and unused.
    struct Case {
        const char* text;
        const char* strict;   // what strict mode renders; nullptr: an error naming `names`
        const char* lenient;  // what lenient mode renders
        const char* names = "";
    };
    // Booleans have to come out as true or false in every tag form: double and triple braces, the
    // & form, padded tags and changed delimiters such as <% %>. Null, lists and maps have no text:
    // lenient mode writes nothing, strict mode names the tag and the kind of value.
    const std::vector<Case> cases = {
        {"{{data.on}}/{{data.off}}", "true/false", "true/false"},
        {"{{{data.on}}}{{&data.off}}", "truefalse", "truefalse"},
        {"{{ data.on }}", "true", "true"},
        {"{{=<% %>=}}<%data.on%> <%& data.off%>", "true false", "true false"},
        {"{{#data.flags}}{{.}},{{/data.flags}}", "true,false,", "true,false,"},
        {"{{#data.on}}{{.}}{{/data.on}}", "true", "true"},
        // Sections keep their meaning.
        {"{{#data.on}}a{{/data.on}}{{#data.off}}b{{/data.off}}{{^data.off}}c{{/data.off}}", "ac", "ac"},
        {"{{#data.nothing}}a{{/data.nothing}}{{^data.nothing}}b{{/data.nothing}}", "b", "b"},
        {"{{#data.empty}}a{{/data.empty}}{{^data.empty}}b{{/data.empty}}", "b", "b"},
        {"{{#data.map}}{{a}}{{/data.map}}", "1", "1"},
        {"[{{data.zero}}][{{data.text}}]", "[0][]", "[0][]"},
        // Values with no text.
        {"[{{data.nothing}}]", nullptr, "[]", "data.nothing (null)"},
        {"[{{{data.nothing}}}]", nullptr, "[]", "data.nothing (null)"},
        {"[{{data.list}}]", nullptr, "[]", "data.list (a list)"},
        {"[{{data.empty}}]", nullptr, "[]", "data.empty (a list)"},
        {"[{{&data.map}}]", nullptr, "[]", "data.map (a map)"},
        {"{{=| |=}}[|data.nothing|]", nullptr, "[]", "data.nothing (null)"},
        {"{{data.list}}{{data.nothing}}", nullptr, "", "data.list (a list), data.nothing (null)"},
    };
    const tpl::Options strict{.strict = true};
    for (const auto& c : cases) {
        EXPECT_EQ(tpl::render(c.text, data), c.lenient) << c.text;
        if (c.strict != nullptr) {
            EXPECT_EQ(tpl::render(c.text, data, strict), c.strict) << c.text;
            continue;
        }
        // For the last row the message must hold "data.list (a list), data.nothing (null)", so
        // refused values are collected just as missing names are.
        try {
            tpl::render(c.text, data, strict);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const tpl::TemplateError& error) {
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

TEST(Template, FiltersApplyToTheRenderedSectionAndAreNotReparsed) {
    tpl::Options options{.strict = true};
    options.filters["upper"] = upper;
    options.filters["quoted"] = [](const std::string& text) { return "\"" + text + "\""; };
    const ordered_json data = {{"name", "lan0"}, {"braces", "{{data.name}}"}, {"items", {"a", "b"}}};

    // The literal "-x" becomes "-X", so the filter gets the whole rendered section and not just
    // the inserted values.
    EXPECT_EQ(tpl::render("{{#upper}}{{data.name}}-x{{/upper}}", data, options), "LAN0-X");
    EXPECT_EQ(tpl::render("{{#quoted}}{{#upper}}{{data.name}}{{/upper}}{{/quoted}}", data, options),
              "\"LAN0\"");
    // A filter section leaves the current item alone: inside it the dot is still "a", then "b".
    EXPECT_EQ(tpl::render("{{#data.items}}{{#upper}}{{.}}{{/upper}}{{/data.items}}", data, options), "AB");
    // A value that looks like a tag stays text, through a filter too.
    EXPECT_EQ(tpl::render("{{#quoted}}{{data.braces}}{{/quoted}}", data, options), "\"{{data.name}}\"");
    // Strict mode sees inside filtered sections.
    EXPECT_THROW(tpl::render("{{#upper}}{{data.nope}}{{/upper}}", data, options), tpl::TemplateError);
    // A filter is a section, not a value.
    EXPECT_THROW(tpl::render("{{upper}}", data, options), tpl::TemplateError);
    // The name data belongs to the root of the values, so a filter cannot take it. The template
    // "x" has no tags, which shows that the options are checked whatever the template uses.
    options.filters["data"] = upper;
    EXPECT_THROW(tpl::render("x", data, options), tpl::TemplateError);
}

TEST(Template, ErrorsOfTheTemplateItself) {
    // Syntax errors throw under the default lenient options too: an unclosed section, a close
    // without an open, and unfinished double and triple tags.
    for (const char* text : {"{{#data.a}}unclosed", "{{/data.a}}", "{{data.a", "{{data.a}} {{{data.b}}"}) {
        EXPECT_THROW(tpl::render(text, ordered_json::object()), tpl::TemplateError) << text;
    }
}

TEST(Template, EscapeRefusingControlCharacters) {
    const tpl::Options options{.escape = tpl::refuse_control_characters};
    // A tab is the control character that passes; newline, carriage return and byte 0x01 are
    // refused below, as a newline in a value could add a line of its own to a configuration file.
    EXPECT_EQ(tpl::render("a={{data}}", ordered_json("x\ty"), options), "a=x\ty");
    for (const char* hostile : {"eth0\nup rm -rf /", "a\rb", "nul\x01"}) {
        EXPECT_THROW(tpl::render("a={{data}}", ordered_json(hostile), options), tpl::TemplateError)
            << hostile;
    }
    // Unescaped output is the template's explicit choice.
    EXPECT_EQ(tpl::render("{{{data}}}", ordered_json("a\nb"), options), "a\nb");
}

TEST(Template, FilesAreFoundByPlainNameOnly) {
    const auto folder = std::filesystem::temp_directory_path() / "template_test";
    std::filesystem::create_directories(folder / "sub");
    vesk::testing::write_file(folder / "dnsmasq.conf.template", "interface={{data.name}}\n");
    vesk::testing::write_file(folder / "sub" / "inner.template", "x");

    const auto file = tpl::find(folder, "dnsmasq.conf.template");
    EXPECT_EQ(file, folder / "dnsmasq.conf.template");
    EXPECT_EQ(tpl::render_file(file, {{"name", "lan0"}}), "interface=lan0\n");

    // Two of these paths lead to templates that exist, so they must be refused for the shape of
    // the name. The last is a plain name with no file behind it.
    for (const char* bad : {"", ".", "..", "../template_test/dnsmasq.conf.template", "sub/inner.template",
                            "/etc/passwd", "missing.template"}) {
        EXPECT_THROW(tpl::find(folder, bad), tpl::TemplateError) << bad;
    }
    try {
        // With an empty object data.name is missing, and the error must carry the file's path as
        // well, so that a reader knows which template failed.
        tpl::render_file(file, ordered_json::object(), {.strict = true});
        FAIL() << "no error";
    } catch (const tpl::TemplateError& error) {
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    std::filesystem::remove_all(folder);
}
