#pragma once
// The system-log lines a piece of a test sends, as "<priority>|<identifier>|
// <text>", captured in a child process from a private /dev/log.

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/library/helper/log_node.hpp"
#include "tests/support/in_child.hpp"

namespace vesk::testing {

// Runs `body` in a child that entered `node` and captures its system log;
// the child's own answer (what `body` returns) comes back in `answer`.
inline std::vector<std::string> syslog_lines(const LogNode& node, const std::function<std::string()>& body,
                                             std::string* answer = nullptr) {
    const auto whole = run_in_child([&] {
        node.enter();
        SyslogCapture capture((node.root / "devlog").string());
        std::string told = body();
        std::string joined;
        static const std::regex line(R"(^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+): (.*)$)");
        for (const auto& sent : capture.lines()) {
            std::smatch match;
            joined += std::regex_match(sent, match, line)
                          ? match[1].str() + "|" + match[2].str() + "|" + match[3].str() + "\n"
                          : "unparsed: " + sent + "\n";
        }
        return told + "\n--syslog--\n" + joined;
    });
    const auto split = whole.find("\n--syslog--\n");
    if (split == std::string::npos) {
        if (answer) *answer = whole;
        return {"child failed: " + whole};
    }
    if (answer) *answer = whole.substr(0, split);
    return lines_of(whole.substr(split + 12));
}

}  // namespace vesk::testing
