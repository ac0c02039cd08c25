#pragma once
// Logging to the host's system log under an identifier of the component's
// own, at facility LOCAL0, with the level named by "log_level" in the log
// settings file. Every message is cut into pieces of at most 990 characters,
// each sent as a line of its own.

#include <map>
#include <string>
#include <vector>

#include "platform/logging.hpp"

namespace library::helper::syslogsink {

inline constexpr std::size_t LOG_LENGTH = 990;

// Record level name -> system-log priority.
extern const std::map<std::string, int> LEVEL_TO_SYSLOG_LEVEL;
// "log_level" value (lower case only) -> logger level.
extern const std::map<std::string, platform::logging::Level> LEVEL_TO_LOGGING_LEVEL;

// Strips a logger bare: level NOTSET, no propagation, no handlers.
void arrange_logger(platform::logging::Logger& logger);

// Sends the bare message text under `identifier` at facility LOCAL0.
class SyslogHandler : public platform::logging::SyslogHandler {
public:
    explicit SyslogHandler(std::string identifier);
};

class Log {
public:
    // Takes the logger named `identifier`, gives it this object's handler
    // alone and reads the level.
    explicit Log(std::string identifier);

    // Reads the log settings again and sets the level; an unusable setting
    // gives INFO and one error line saying why.
    void arrange_level();

    void debug(const std::string& message);
    void info(const std::string& message);
    void warning(const std::string& message);
    void error(const std::string& message);
    void critical(const std::string& message);

    const std::string& identifier() const { return identifier_; }
    platform::logging::Logger& logger() { return *logger_; }

private:
    void send(platform::logging::Level level, const std::string& message);

    std::string identifier_;
    platform::logging::Logger* logger_;
};

// Greedy word wrapping into pieces of at most `width` characters (code
// points): tabs expanded to columns of 8, line ends and other blanks made
// spaces, words split at whitespace and after a hyphen inside a hyphenated
// word, over-long words cut, whitespace dropped at the end of every piece and
// at the start of every piece but the first, empty pieces left out.
std::vector<std::string> wrap(const std::string& text, std::size_t width = LOG_LENGTH);

}  // namespace library::helper::syslogsink
