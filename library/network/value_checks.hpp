#pragma once
// The value checks of the network module: the platform's checks on JSON
// values, and the ranges of the numbers the module stores.

#include "platform/value_checks.hpp"

namespace library::network::checks {

using namespace platform::checks;

inline constexpr long long kMinMtu = 68;
inline constexpr long long kMaxMtu = 65535;
inline constexpr long long kMinVlan = 1;
inline constexpr long long kMaxVlan = 4094;

}  // namespace library::network::checks
