#pragma once
// The title of the running process as process listings show it: the
// command line (`ps -o args`, /proc/<pid>/cmdline) and the short name
// (`ps -o comm`, /proc/<pid>/comm, at most 15 bytes).

#include <string>
#include <string_view>

namespace platform::proctitle {

// Shows `title` in place of the process's command line and as its short
// name. The command line keeps the room the program was started with: a
// longer title is cut to it. Returns false when neither could be changed.
bool set_title(std::string_view title);

// The command line as listings show it now, arguments joined by blanks.
std::string current_title();

}  // namespace platform::proctitle
