#pragma once
// A small INI reader: "[section]" headers and "name = value" (or
// "name: value") lines. Option names are read in lower case, section names as
// written; lines starting with "#" or ";" are comments; an indented line
// continues the value above it. Values are taken literally (no references
// are expanded), with outer blanks removed.

#include <map>
#include <stdexcept>
#include <string>

namespace platform::ini {

// A file that is not INI text: the line number and what is wrong with it.
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Section = std::map<std::string, std::string>;
using Document = std::map<std::string, Section>;

Document parse(const std::string& text, const std::string& source = "<string>");

// Reads and parses a file; a file that cannot be opened raises
// std::filesystem::filesystem_error.
Document read_file(const std::string& path);

}  // namespace platform::ini
