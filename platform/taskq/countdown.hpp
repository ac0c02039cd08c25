#pragma once
// Runs held back until their start time (a message's eta or count-down).
// They are already in the un-acknowledged table like any taken message; a
// warm stop puts them back on their queues.

#include <map>
#include <optional>
#include <vector>

#include "platform/taskq/pool.hpp"

namespace platform::taskq {

class Countdowns {
public:
    void hold(Instant eta, Job job) { held_.emplace(eta, std::move(job)); }

    // Appends the runs whose time has come to `ready`, earliest first.
    template <typename Sequence>
    void move_due(Sequence& ready, Instant now) {
        while (!held_.empty() && held_.begin()->first <= now) {
            ready.push_back(std::move(held_.begin()->second));
            held_.erase(held_.begin());
        }
    }

    std::optional<Instant> next() const {
        if (held_.empty()) return std::nullopt;
        return held_.begin()->first;
    }

    std::vector<Job> take_all() {
        std::vector<Job> all;
        for (auto& [eta, job] : held_) all.push_back(std::move(job));
        held_.clear();
        return all;
    }

private:
    std::multimap<Instant, Job> held_;
};

}  // namespace platform::taskq
