#pragma once
// A named lock in Redis shared by processes (and hosts) that use the same
// server: the key holds a random owner token and expires by itself, so a
// holder that dies frees the lock after the expiry at the latest.
//
//   acquire: SET name token NX PX expiry, tried again until `wait` has passed;
//   release: deletes the key only while it still holds this holder's token
//            (one Lua script, so the compare and the delete are one step).
//
// A holder that outlives the expiry therefore never frees a lock that
// another holder has taken meanwhile. The lock is not renewed while held.
#include <chrono>
#include <string>

#include "platform/redis.hpp"

namespace platform::redis {

class Lock {
public:
    // Builds the lock object; nothing is sent to the server yet. `pool` must
    // outlive the lock.
    Lock(Pool& pool, std::string name, std::chrono::milliseconds expiry, std::chrono::milliseconds wait);

    // Takes the lock, trying for at most the wait (at least once). True when
    // taken; false when another holder kept it for the whole wait. A store
    // that cannot be reached throws ConnectionError. Taking a lock this
    // object already holds is refused (false), as another holder would be.
    bool acquire();
    // Frees the lock when it still holds this object's token; true when it
    // did. A lock that expired or that another holder took is left alone.
    // Forgets the token in any case. Throws ConnectionError.
    bool release();
    // Whether this object took the lock and has not released it since (the
    // key may have expired meanwhile; release() tells).
    bool held() const { return !token_.empty(); }

    const std::string& name() const { return name_; }
    std::chrono::milliseconds expiry() const { return expiry_; }
    std::chrono::milliseconds wait() const { return wait_; }
    // The token of the current hold (empty when none); for diagnostics.
    const std::string& token() const { return token_; }

private:
    Pool* pool_;
    std::string name_;
    std::chrono::milliseconds expiry_;
    std::chrono::milliseconds wait_;
    std::string token_;
};

}  // namespace platform::redis
