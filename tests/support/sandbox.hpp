#pragma once
// What tests need of the sandbox they run in: its folder, the record of the
// stubbed programs, and a plain way to run a shell command.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::testing {

// The sandbox's own folder (VESK_SANDBOX); fails the test when absent.
std::filesystem::path sandbox_dir();

// Lines "<program> <args>" appended by the stubbed programs, oldest first.
std::vector<std::string> stub_calls();
void clear_stub_calls();
// Makes the stub `program` exit with `rc` and print `output` from now on.
void script_stub(const std::string& program, int rc, const std::string& output = "");

// What a stub does for one call: its exit status, standard output and
// standard error.
struct StubReply {
    int rc = 0;
    std::string out;
    std::string err;
};
// Scripts the stub `program` per call: when its arguments, joined by single
// blanks, match the shell pattern `args_pattern` ("isc-kea-dhcp4-server start",
// "enable *", "* status"), it answers with `reply`. Rules are tried in the
// order they were added and the first match wins; a call no rule matches
// answers as script_stub set it (exit 0 and no output when never set). So
// `service x start` can fail while `service x stop` succeeds:
//     script_stub_call("service", "* start", {1, "", "start failed"});
void script_stub_call(const std::string& program, const std::string& args_pattern, const StubReply& reply);
// Removes every scripting (script_stub and script_stub_call) and the record.
void reset_stubs();

struct ShellResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};
ShellResult sh(const std::string& command);

std::filesystem::path source_dir();  // the project folder
std::filesystem::path build_dir();
// How a child ended, from its wait status: "exited with status 1", "was
// ended by signal 9".
std::string describe_end(int wait_status);

std::string read_file(const std::filesystem::path& path);
// "LEVEL | text" of every line of one of the system's log files, time stamps
// left out (lines without a stamp as they are); nothing for a missing file.
std::vector<std::string> log_lines(const std::filesystem::path& file);
void write_file(const std::filesystem::path& path, const std::string& text);
// The project's template folder `folder` ("templates/vpn") copied into
// `target` (made when missing), where the agent reads its templates.
void install_templates(const std::string& folder, const std::filesystem::path& target);

}  // namespace vesk::testing
