#pragma once
// Shared pieces of the LAN service wrapper tests: a private log folder for
// the test program, log lines read back from a mark, a recording `service`,
// `systemctl` and `hostname` scripted per call (nothing reaches the
// sandbox's stubs), the template folder hidden or replaced, and a shell
// fragment sourced to see the variables it sets.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/library/helper/log_node.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace lansvc_test {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace vt = vesk::testing;

// The program (and what it starts) sees a log folder and an /etc/vesk of
// its own: a copy of the sandbox's, with log settings, so log lines can be
// read back without other tests' lines and no test sees another's files.
class PrivateNode : public ::testing::Environment {
public:
    void SetUp() override {
        char name[] = "/tmp/lansvc-node-XXXXXX";
        const fs::path root = mkdtemp(name);
        fs::create_directories(root / "log");
        fs::copy("/etc/vesk", root / "etc", fs::copy_options::recursive);
        vt::write_file(root / "etc" / "log_settings.json", R"({"log_level": "info"})");
        vt::bind_privately(
            {{(root / "log").string(), "/var/log/VESK"}, {(root / "etc").string(), "/etc/vesk"}});
    }
};
inline ::testing::Environment* const private_node = ::testing::AddGlobalTestEnvironment(new PrivateNode);

// Lines ("LEVEL | definer: message") of one log file written after the mark.
class LogMark {
public:
    explicit LogMark(fs::path file = "/var/log/VESK/worker/error.log")
        : file_(std::move(file)), seen_(all().size()) {}
    std::vector<std::string> lines() const {
        auto every = all();
        return {every.begin() + static_cast<long>(std::min(seen_, every.size())), every.end()};
    }

private:
    std::vector<std::string> all() const {
        if (!fs::exists(file_)) return {};
        return vt::without_times(vt::read_file(file_));
    }
    fs::path file_;
    std::size_t seen_;
};
// The general log (every level).
inline const fs::path kGeneralLog = "/var/log/VESK/main.log";

// `service`, `systemctl` and `hostname` answered by the test: every call is
// recorded; calls no scripted rule matches succeed without output
// (`hostname` prints "node1").
class Services {
public:
    Services() {
        shim_.on_path({"service", "systemctl", "hostname"});
        reset();
    }
    // From now on calls of `program` matching `pattern` answer so.
    void script(const std::string& program, const std::string& pattern, int rc, const std::string& out = "",
                const std::string& err = "") {
        rules_.push_back({program, pattern, rc, out, err, ""});
        reset();
    }
    // From now on such calls run `text` (shell) instead.
    void run_instead(const std::string& program, const std::string& pattern, const std::string& text) {
        rules_.push_back({program, pattern, 0, "", "", text});
        reset();
    }
    void clear_script() {
        rules_.clear();
        reset();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : shim_.lines())
            if (line.rfind("hostname", 0) != 0) out.push_back(line);
        return out;
    }
    // Only the `service` calls (a task worker restarts servers through
    // systemctl at its start).
    std::vector<std::string> service_lines() const {
        std::vector<std::string> out;
        for (const auto& line : shim_.lines("service")) out.push_back(line);
        return out;
    }
    void clear_calls() { shim_.clear_calls(); }

private:
    struct Rule {
        std::string program, pattern;
        int rc;
        std::string out, err, run;
    };
    void reset() {
        shim_.clear_rules();
        for (const auto& rule : rules_)
            if (rule.run.empty())
                shim_.answer(rule.program, rule.pattern, rule.rc, rule.out, rule.err);
            else
                shim_.run_instead(rule.program, rule.pattern, rule.run);
        shim_.answer("service", "*", 0);
        shim_.answer("systemctl", "*", 0);
        shim_.answer("hostname", "*", 0, "node1\n");
    }
    vt::Shim shim_;
    std::vector<Rule> rules_;
};

// The installed network template folder, with what a test puts in its place.
inline const fs::path kTemplates = "/opt/control.setvesk/templates/network";

// While it lives, a copy of the template folder without `left_out` is shown
// in its place (in this thread's private mounts).
class HiddenTemplate {
public:
    explicit HiddenTemplate(const std::string& left_out) {
        char name[] = "/tmp/lansvc-templates-XXXXXX";
        copy_ = mkdtemp(name);
        for (const auto& entry : fs::directory_iterator(kTemplates))
            if (entry.path().filename() != left_out)
                fs::copy_file(entry.path(), copy_ / entry.path().filename());
        vt::bind_privately_over(copy_, kTemplates);
    }
    ~HiddenTemplate() {
        ::umount2(kTemplates.c_str(), MNT_DETACH);
        fs::remove_all(copy_);
    }
    HiddenTemplate(const HiddenTemplate&) = delete;
    HiddenTemplate& operator=(const HiddenTemplate&) = delete;

private:
    fs::path copy_;
};

// The variables a shell fragment sets, as `sh` sees them after sourcing it:
// "NAME=[value]" per name asked for.
inline std::string sourced(const fs::path& file, const std::vector<std::string>& names) {
    std::string script = "set -u; . " + file.string();
    for (const auto& name : names) script += "; printf \"%s=[%s]\\n\" " + name + " \"$" + name + "\"";
    return vt::sh("sh -c '" + script + "' 2>&1").output;
}

inline int syntax_check(const fs::path& file) {
    return vt::sh("sh -n " + file.string()).status;
}

}  // namespace lansvc_test
