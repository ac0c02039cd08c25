#pragma once
// The messages one named logger of the logging facility writes, kept in
// memory for a test to read back; and that logger's lines sent to a file
// descriptor (in a child process whose output the test reads).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging.hpp"

namespace vesk::testing {

class LoggerLines : public platform::logging::Handler {
public:
    // Every message so far, oldest first.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // How many messages begin with `prefix`.
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& line : taken())
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }

protected:
    void emit(const platform::logging::Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(record.message);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Makes a new LoggerLines the only handler of the logger `name`.
inline std::shared_ptr<LoggerLines> capture_logger(const std::string& name) {
    auto& logger = platform::logging::get_logger(name);
    logger.clear_handlers();
    auto lines = std::make_shared<LoggerLines>();
    logger.add_handler(lines);
    return lines;
}

// Sends the lines of the logger `name` to the descriptor `fd` alone.
inline void log_to_descriptor(const std::string& name, int fd) {
    auto& logger = platform::logging::get_logger(name);
    logger.clear_handlers();
    logger.add_handler(std::make_shared<platform::logging::StreamHandler>(fd));
}

}  // namespace vesk::testing
