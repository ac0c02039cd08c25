#include "platform/proctitle.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace platform::proctitle {
namespace {

std::mutex title_mutex;

// Where the kernel shows this process's arguments from: fields 48 and 49 of
// /proc/self/stat (arg_start, arg_end), counted after the command's
// parenthesised name, which may hold blanks.
bool argument_area(char*& start, std::size_t& size) {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    unsigned long long arg_start = 0, arg_end = 0;
    // The state is field 3; arg_start is field 48.
    for (int number = 3; number <= 49 && fields >> field; ++number) {
        if (number == 48) arg_start = std::stoull(field);
        if (number == 49) arg_end = std::stoull(field);
    }
    if (arg_start == 0 || arg_end <= arg_start) return false;
    start = reinterpret_cast<char*>(arg_start);
    size = static_cast<std::size_t>(arg_end - arg_start);
    return true;
}

}  // namespace

bool set_title(std::string_view title) {
    std::lock_guard lock(title_mutex);
    const std::string name(title.substr(0, 15));
    const bool named = ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0;
    char* start = nullptr;
    std::size_t size = 0;
    if (!argument_area(start, size)) return named;
    // The area is the process's own (the start of its stack); one byte stays
    // for the closing zero.
    const std::size_t length = std::min(title.size(), size - 1);
    std::memset(start, 0, size);
    std::memcpy(start, title.data(), length);
    return true;
}

std::string current_title() {
    std::ifstream in("/proc/self/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

}  // namespace platform::proctitle
