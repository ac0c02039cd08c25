#pragma once
// What the IPS tasks and the maintenance object call of intrusion
// prevention. The engine's rebuild and its signature rebuild are not part of
// this installation yet: both raise until they are.

#include <stdexcept>

namespace module::ips {

// An IPS operation on a node where the engine is not installed.
class NotInstalled : public std::runtime_error {
public:
    NotInstalled() : std::runtime_error("IPS is not installed") {}
};

class Gardal {
public:
    Gardal() = default;
    virtual ~Gardal() = default;

    // Rebuilds the engine's configuration and restarts the engine.
    virtual void rebuild();
    // Rebuilds the signatures; with `recovery`, resumes from where the last
    // failed rebuild stopped.
    virtual void rebuild_signatures(bool recovery = false);
};

}  // namespace module::ips
