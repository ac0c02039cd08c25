#pragma once
// A WireGuard key pair from the real `wg` (made before any shim answers for it).

#include <string>

#include "tests/support/sandbox.hpp"

namespace vesk::testing {

struct KeyPair {
    std::string private_key;
    std::string public_key;
};

inline KeyPair key_pair() {
    KeyPair pair;
    pair.private_key = sh("wg genkey | tr -d '\\n'").output;
    pair.public_key = sh("printf '%s' '" + pair.private_key + "' | wg pubkey | tr -d '\\n'").output;
    return pair;
}

}  // namespace vesk::testing
