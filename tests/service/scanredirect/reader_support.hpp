#pragma once
// The redirector module's log lines, as the client tests read them.

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/logger_lines.hpp"

namespace scanredirect_test {

using Lines = vesk::testing::LoggerLines;

inline constexpr const char* kLogger = "service.scanredirect";

inline std::shared_ptr<Lines> capture() {
    return vesk::testing::capture_logger(kLogger);
}

}  // namespace scanredirect_test
