#pragma once
// A small stand-in for a Redis server on loopback: it speaks enough RESP for
// a client that selects a database, asks for commands, loads a function
// library and looks members of sets up. SISMEMBER answers 1 for the members
// it is given and 0 otherwise, after a delay chosen per member, so a test
// can make look-ups finish in an order of its own. Each connection is served
// by a thread of its own, so one delayed reply holds up only its connection.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

class RespStandIn {
public:
    // Listens on 127.0.0.1:`port` (6379 in a network namespace of the test's
    // own, where the real server does not run).
    explicit RespStandIn(int port = 6379);
    ~RespStandIn();
    RespStandIn(const RespStandIn&) = delete;
    RespStandIn& operator=(const RespStandIn&) = delete;

    void set_members(std::set<std::string> members);
    void delay(const std::string& member, std::chrono::milliseconds wait);
    // Holds back for `wait` the reply to any command whose words, joined by
    // blanks, contain `text` (the reply is then nil).
    void hold(const std::string& text, std::chrono::milliseconds wait);

    // Every command received, its words joined by blanks, in arrival order.
    std::vector<std::string> commands() const;
    // Look-ups received whose replies are not sent yet.
    int in_flight() const { return in_flight_; }

private:
    void serve(int fd);
    std::string answer(const std::vector<std::string>& words);

    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> in_flight_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::vector<int> fds_;
    mutable std::mutex mutex_;
    std::set<std::string> members_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::chrono::milliseconds> holds_;
    std::vector<std::string> commands_;
};

}  // namespace vesk::testing
