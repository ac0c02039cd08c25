/*
 * Steers and inspects the stubbed programs through plain files below the sandbox folder, and adds
 * shell, file and log helpers. script_stub and script_stub_call write replies under stubs/,
 * stub_calls reads the calls back from stubs.log, and reset_stubs clears both. The stub helpers
 * keep nothing in memory: they find their files anew through sandbox_dir(), which throws when
 * VESK_SANDBOX is unset or empty.
 */
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vesk::testing {
namespace fs = std::filesystem;

fs::path sandbox_dir() {
    const char* dir = std::getenv("VESK_SANDBOX");
    if (dir == nullptr || *dir == '\0') throw std::runtime_error("tests must run inside tools/sandbox");
    return dir;
}

std::vector<std::string> stub_calls() {
    std::vector<std::string> lines;
    // A missing log leaves the stream failed, so the loop ends at once and the result is empty.
    std::ifstream in(sandbox_dir() / "stubs.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void clear_stub_calls() {
    std::ofstream(sandbox_dir() / "stubs.log", std::ios::trunc);
}

void script_stub(const std::string& program, int rc, const std::string& output) {
    const auto dir = sandbox_dir() / "stubs";
    write_file(dir / (program + ".rc"), std::to_string(rc));
    // Without the removal, output from an earlier call would stay beside the new exit status.
    if (output.empty())
        fs::remove(dir / (program + ".out"));
    else
        write_file(dir / (program + ".out"), output);
}

void script_stub_call(const std::string& program, const std::string& args_pattern, const StubReply& reply) {
    const auto rules = sandbox_dir() / "stubs" / (program + ".d");
    fs::create_directories(rules);
    // The count of patterns already there is the new rule's number, so the third rule becomes
    // 0002. This relies on rules being removed all together, as reset_stubs does.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(rules))
        if (entry.path().extension() == ".pattern") ++count;
    // Zero-padded, so the stub's name-ordered glob tries them as added.
    char number[16];
    std::snprintf(number, sizeof number, "%04zu", count);
    const auto base = rules / number;
    write_file(fs::path(base.string() + ".rc"), std::to_string(reply.rc));
    if (!reply.out.empty()) write_file(fs::path(base.string() + ".out"), reply.out);
    if (!reply.err.empty()) write_file(fs::path(base.string() + ".err"), reply.err);
    // Written last: the stub takes a rule only once its pattern exists.
    write_file(fs::path(base.string() + ".pattern"), args_pattern);
}

void reset_stubs() {
    const auto dir = sandbox_dir() / "stubs";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto ext = entry.path().extension();
        if (ext == ".rc" || ext == ".out") fs::remove(entry.path());
        // Per-call rules live in these folders, so their patterns and replies go with them.
        if (ext == ".d" && entry.is_directory()) fs::remove_all(entry.path());
    }
    clear_stub_calls();
}

ShellResult sh(const std::string& command) {
    ShellResult result;
    // The parentheses make the redirections cover the whole command: in `a; b` the errors of both
    // are captured, and neither can wait for input.
    const std::string full = "( " + command + " ) 2>&1 </dev/null";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1, the same as a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

fs::path source_dir() {
    const char* dir = std::getenv("VESK_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

fs::path build_dir() {
    const char* dir = std::getenv("VESK_BUILD_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
}

void install_templates(const std::string& folder, const fs::path& target) {
    fs::create_directories(target);
    // Does not descend, so the entries must be files; a repeated call overwrites changed copies.
    for (const auto& entry : fs::directory_iterator(source_dir() / folder))
        fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
}

std::vector<std::string> log_lines(const std::filesystem::path& file) {
    // Group 1 is what follows the stamp: `<stamp> | INFO | up` gives `INFO | up`.
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (.*)$)");
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::smatch match;
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_match(line, match, stamped) ? match[1].str() : line);
    return lines;
}

// Needs the raw wait status, not an exit code: on Linux a raw 256 is exit status 1, a raw 9 is
// signal 9.
std::string describe_end(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "was ended by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended";
}

}  // namespace vesk::testing
