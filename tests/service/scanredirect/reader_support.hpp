#pragma once
// Shared pieces of the redirector client tests: the lines the module logs,
// and running the loop until a callback has fired.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/logging.hpp"

namespace scanredirect_test {

class Lines : public platform::logging::Handler {
public:
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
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

inline std::shared_ptr<Lines> capture() {
    auto& logger = platform::logging::get_logger("service.scanredirect");
    logger.clear_handlers();
    auto lines = std::make_shared<Lines>();
    logger.add_handler(lines);
    return lines;
}

}  // namespace scanredirect_test
