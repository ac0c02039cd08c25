#pragma once
// The worker's side of the broker protocol, as kombu's Redis transport keeps
// it: a queue is a list (senders LPUSH, consumers take from the right end),
// and a message taken but not yet acknowledged is kept in the un-acknowledged
// table: unacked_index (delivery tag -> time taken) and unacked (delivery
// tag -> [message, exchange, routing key]).
//
// Every way this worker takes messages goes through one server-side script
// that pops them and records them in the table in the same atomic step, so a
// message is at every moment either on its queue or in the table, whatever
// happens to this process. Acknowledgements ride along with the next take.

#include <string>
#include <vector>

#include "platform/redis.hpp"

namespace platform::taskq {

inline constexpr const char* kUnacked = "unacked";
inline constexpr const char* kUnackedIndex = "unacked_index";

class BrokerLink {
public:
    BrokerLink(redis::Pool& pool, std::vector<std::string> queues);

    // Makes the queues findable by their exchange (and by a restore of
    // un-acknowledged messages), as kombu declares them.
    void bind_queues();

    // Acknowledges `acks`, then takes up to `count` messages, the queues in
    // their order, in one round trip.
    std::vector<std::string> take(int count, const std::vector<std::string>& acks);

    // As take, after waiting up to `timeout` seconds for a message on a
    // queue (one queue per call when there are several); still one round
    // trip: the take is sent behind the wait on the same connection.
    std::vector<std::string> wait_and_take(double timeout, int count, const std::vector<std::string>& acks);

    void acknowledge(const std::vector<std::string>& tags);

    // Puts the recorded messages of `tags` back on their queues (at the end
    // taken next) and removes them from the table.
    void put_back(const std::vector<std::string>& tags);

private:
    std::vector<std::string> script_words(int count, const std::vector<std::string>& acks) const;
    std::vector<std::string> run_take(std::vector<std::vector<std::string>> commands);

    redis::Pool& pool_;
    std::vector<std::string> queues_;
    std::string script_sha_;
    std::size_t next_waited_ = 0;
};

// Puts every message of the un-acknowledged table back on its queue (marked
// redelivered) and empties the table. Returns how many were restored.
int restore_unacked(redis::Pool& broker);

}  // namespace platform::taskq
