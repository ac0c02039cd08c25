// vesk-pidfile <path>: writes the process id in $MAINPID (as the service
// manager sets it for a unit's ExecStartPost) to <path> as "<pid>\n", mode
// 0644, for the watchdog that reads it. Pid files lie in /tmp, where anyone
// may put a file, a link or a folder at the name first: the file is made
// beside the name and put at it in one step (a folder there trades places
// with it), so nothing there is written through or stops the write.
//
// Exit status 0 once the file is in place, 1 when it could not be written,
// 2 for a wrong call (no path, no whole number in $MAINPID).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/apply.hpp"

namespace {

bool whole_number(const char* text) {
    if (text == nullptr || *text == '\0' || *text == '0' || std::strlen(text) > 10) return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pid = std::getenv("MAINPID");
    if (argc != 2 || argv[1][0] == '\0' || !whole_number(pid)) {
        std::fprintf(stderr, "usage: MAINPID=<pid> vesk-pidfile <path>\n");
        return 2;
    }
    const std::string path = argv[1];
    try {
        platform::apply::replace_unfollowed(path, std::string(pid) + "\n", 0644);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "vesk-pidfile: %s\n", error.what());
        return 1;
    }
    return 0;
}
