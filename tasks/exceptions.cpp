#include "tasks/exceptions.hpp"

namespace tasks::exceptions {

// Out-of-line members give each class one type identity across every module
// that throws or catches it.
TaskException::TaskException(const std::string& text) : std::runtime_error(text) {}
TaskException::~TaskException() = default;

DuplicateTaskError::DuplicateTaskError(const std::string& message, nlohmann::ordered_json task_id)
    : TaskException(message), task_id(std::move(task_id)) {}
DuplicateTaskError::~DuplicateTaskError() = default;

}  // namespace tasks::exceptions
