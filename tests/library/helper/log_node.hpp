#pragma once
// A private node for logging tests: the child process that enters it sees
// its own /var/log/VESK and /etc/vesk, and its standard output goes to a file.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"

namespace vesk::testing {

struct LogNode {
    std::filesystem::path root;
    std::filesystem::path log;
    std::filesystem::path etc;

    LogNode() {
        char name[] = "/tmp/log-node-XXXXXX";
        root = mkdtemp(name);
        log = root / "log";
        etc = root / "etc";
        std::filesystem::create_directories(log);
        std::filesystem::create_directories(etc);
    }
    ~LogNode() { std::filesystem::remove_all(root); }

    // In the child: private folders, and standard output into root/stdout.
    void enter() const {
        bind_privately({{log.string(), "/var/log/VESK"}, {etc.string(), "/etc/vesk"}});
        const int out = ::open((root / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(out, 1);
        ::close(out);
    }

    void settings(const std::string& text) const { write_file(etc / "log_settings.json", text); }

    std::string file(const std::string& relative) const { return read_file(log / relative); }
    std::string stdout_text() const { return read_file(root / "stdout"); }
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a file-log text without their time stamps ("LEVEL | text").
inline std::vector<std::string> without_times(const std::string& text) {
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (.*)$)");
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        std::smatch match;
        out.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "unstamped: " + line);
    }
    return out;
}

inline uid_t proxy_uid() {
    return getpwnam("proxy")->pw_uid;
}

inline uid_t owner_of(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_uid;
}

}  // namespace vesk::testing
