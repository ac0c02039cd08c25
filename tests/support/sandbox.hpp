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
void reset_stubs();

struct ShellResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};
ShellResult sh(const std::string& command);

std::filesystem::path source_dir();  // the project folder
std::filesystem::path build_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vesk::testing
