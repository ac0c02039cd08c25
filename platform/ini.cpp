/*
 * Turns INI text into nested maps, feeding it line by line to one Reader. The Reader carries two
 * things between lines: the section being filled and the value that an indented line would extend.
 * Both are pointers into the document's maps, which stay good because inserting into a std::map
 * moves no element. Malformed or repeated items throw ParseError, so parse gives a whole document
 * or none.
 */
#include "platform/ini.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::ini {
namespace {

std::string trim(const std::string& text) {
    // "\r" counts as a blank, so lines ending in CRLF read the same even though read_file opens in
    // binary mode.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct Reader {
    const std::string& source;
    Document document;
    Section* section = nullptr;
    std::string* last_value = nullptr;
    int line_number = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError(what + " in " + source + " at line " + std::to_string(line_number));
    }

    void header(const std::string& line) {
        const auto close = line.find(']');
        if (close == std::string::npos) fail("unclosed section header");
        const std::string name = line.substr(1, close - 1);
        if (document.count(name) != 0) fail("section '" + name + "' given twice");
        section = &document[name];
        last_value = nullptr;
    }

    void option(const std::string& line) {
        if (section == nullptr) fail("option before any section header");
        // The first of either sign splits the line: "a: b=c" gives the name "a" and the value
        // "b=c".
        const auto sep = line.find_first_of("=:");
        if (sep == std::string::npos) fail("line is neither a section nor a name = value item");
        const std::string name = lower(trim(line.substr(0, sep)));
        if (name.empty()) fail("item without a name");
        if (section->count(name) != 0) fail("option '" + name + "' given twice");
        last_value = &(*section)[name];
        *last_value = trim(line.substr(sep + 1));
    }

    void take(const std::string& raw) {
        ++line_number;
        const std::string line = trim(raw);
        if (line.empty()) {
            // A blank line ends the value; an indented line after it is read as a header or an
            // option.
            last_value = nullptr;
            return;
        }
        // Tested before continuation, so an indented comment is dropped rather than joined, and
        // the value may still continue below it.
        if (line[0] == '#' || line[0] == ';') return;
        const bool indented = raw[0] == ' ' || raw[0] == '\t';
        if (indented && last_value != nullptr) {
            *last_value += "\n" + line;
            return;
        }
        if (line[0] == '[')
            header(line);
        else
            option(line);
    }
};

}  // namespace

Document parse(const std::string& text, const std::string& source) {
    Reader reader{source};
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) reader.take(line);
    return std::move(reader.document);
}

Document read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(errno, std::generic_category()));
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

}  // namespace platform::ini
