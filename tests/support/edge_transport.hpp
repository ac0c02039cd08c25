#pragma once
// A recording edge transport: put in place with
// CommunicationHandler::set_edge_transport, it keeps every edge task it is
// handed (and whether the sender waits) instead of sending it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/helper/communication.hpp"

namespace vesk::testing {

class RecordingEdgeTransport : public library::helper::communication::EdgeTransport {
public:
    using Task = library::helper::communication::Task;

    struct Record {
        nlohmann::ordered_json task;
        bool waited;
    };

    bool hand_over(const Task& task) override { return keep(task, false); }
    // Answers every waited hand-over with a failure of the edge.
    std::pair<int, std::optional<std::string>> hand_over_and_wait(const Task& task) override {
        keep(task, true);
        return {library::helper::communication::TaskStatus::fail, "edge said no"};
    }

    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Hand-overs to this receiver answer false.
    void refuse(std::int64_t receiver) {
        std::lock_guard lock(mutex_);
        refused_ = receiver;
    }
    // Runs once, on the first hand-over, before it is recorded.
    void on_first(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        first_ = std::move(hook);
    }

private:
    bool keep(const Task& task, bool waited) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(first_, nullptr);
        }
        if (hook) hook();
        std::lock_guard lock(mutex_);
        records_.push_back({task.fields(), waited});
        return task["receiver_id"] != refused_;
    }
    std::mutex mutex_;
    std::vector<Record> records_;
    std::int64_t refused_ = -1;
    std::function<void()> first_;
};

}  // namespace vesk::testing
