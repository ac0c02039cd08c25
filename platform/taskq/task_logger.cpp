#include "platform/taskq/task_logger.hpp"

#include <memory>
#include <mutex>

namespace platform::taskq {
namespace {

constexpr const char* kTaskLoggerName = "celery.task";

// Hands each record to the task logger's handlers, as a child of that
// logger would pass it up: the child's level is the task logger's.
class ToTaskLogger : public logging::Handler {
public:
    explicit ToTaskLogger(App& app) : app_(app) {}

protected:
    void emit(const logging::Record& record) override {
        logging::Logger& task_logger = logging::get_logger(kTaskLoggerName);
        if (record.level < task_logger.effective_level()) return;
        logging::Record passed = record;
        for (const auto& name : app_.task_names()) {
            const Task* task = app_.find(name);
            if (task == nullptr || !task->has_request()) continue;
            passed.extra.emplace("task_name", task->request().task);
            passed.extra.emplace("task_id", task->request().id);
            break;
        }
        for (const auto& handler : task_logger.handlers()) handler->handle(passed);
    }

private:
    App& app_;
};

}  // namespace

logging::Logger& get_task_logger(App& app, const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    logging::Logger& logger = logging::get_logger(name);
    if (!logger.self_managed()) {
        logger.set_self_managed(true);
        logger.set_propagate(false);
        logger.set_level(logging::Level::debug);  // the task logger's level decides
        logger.add_handler(std::make_shared<ToTaskLogger>(app));
    }
    return logger;
}

}  // namespace platform::taskq
