#pragma once
// The commands of README.md's "Setting up a node" as an operator reads them:
// for each numbered step, the lines of the command blocks indented under it,
// in order (a line ending in "\" and the next one are two lines here, as
// written). Blocks after the list belong to no step and are left out.

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace vesk::testing {

inline std::map<int, std::vector<std::string>> setup_steps() {
    const std::string readme = read_file(source_dir() / "README.md");
    const std::string heading = "\n## Setting up a node\n";
    const auto begin = readme.find(heading);
    if (begin == std::string::npos) return {};
    const auto end = readme.find("\n## ", begin + heading.size());
    std::istringstream section(readme.substr(begin + heading.size(), end - begin - heading.size()));
    static const std::regex item(R"(^(\d+)\. )");
    std::map<int, std::vector<std::string>> steps;
    int step = 0;
    for (std::string line; std::getline(section, line);) {
        std::smatch found;
        if (std::regex_search(line, found, item))
            step = std::stoi(found[1].str());
        else if (!line.empty() && line[0] != ' ')
            step = 0;  // the list has ended
        else if (step > 0 && line.rfind("       ", 0) == 0)
            steps[step].push_back(line.substr(7));
    }
    return steps;
}

}  // namespace vesk::testing
