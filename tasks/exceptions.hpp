#pragma once
// The error kinds every task declaration names as what its task may raise.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tasks::exceptions {

class TaskException : public std::runtime_error {
public:
    explicit TaskException(const std::string& text);
    ~TaskException() override;
};

// A task that was to be queued twice; `task_id` is kept as given.
class DuplicateTaskError : public TaskException {
public:
    DuplicateTaskError(const std::string& message, nlohmann::ordered_json task_id);
    ~DuplicateTaskError() override;

    nlohmann::ordered_json task_id;
};

}  // namespace tasks::exceptions
