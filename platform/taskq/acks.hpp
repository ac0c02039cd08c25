#pragma once
// Acknowledgements waiting to be sent. A run's message stays in the
// un-acknowledged table until its acknowledgement reached the server; the
// tags wait here and ride along with the next take (one round trip), or go
// on their own when nothing is being taken.

#include <string>
#include <vector>

namespace platform::taskq {

class AckBatch {
public:
    void add(const std::string& delivery_tag) {
        if (!delivery_tag.empty()) tags_.push_back(delivery_tag);
    }
    bool empty() const { return tags_.empty(); }
    const std::vector<std::string>& pending() const { return tags_; }
    // The server took the first `count` of them.
    void sent(std::size_t count) { tags_.erase(tags_.begin(), tags_.begin() + static_cast<long>(count)); }

private:
    std::vector<std::string> tags_;
};

}  // namespace platform::taskq
