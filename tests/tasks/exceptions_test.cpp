/*
 * Checks that a DuplicateTaskError can be caught as a TaskException with its message and JSON id
 * intact, whether that id is text, a number or null.
 */
#include "tasks/exceptions.hpp"

#include <gtest/gtest.h>

namespace {

using tasks::exceptions::DuplicateTaskError;
using tasks::exceptions::TaskException;

TEST(TaskExceptions, ADuplicateIsATaskExceptionWithItsMessageAndIdUnchanged) {
    for (const auto& id : {nlohmann::ordered_json("a1"), nlohmann::ordered_json(7), nlohmann::ordered_json(nullptr)}) {
        try {
            throw DuplicateTaskError("already queued", id);
        } catch (const TaskException& e) {
            EXPECT_STREQ(e.what(), "already queued");
            // The catch is by reference, so the derived object survives and its id can be reached.
            const auto* duplicate = dynamic_cast<const DuplicateTaskError*>(&e);
            ASSERT_NE(duplicate, nullptr);
            EXPECT_EQ(duplicate->task_id, id);
        }
    }
    EXPECT_STREQ(TaskException("plain").what(), "plain");
}

}  // namespace
