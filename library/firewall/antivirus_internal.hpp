#pragma once
// What the two halves of the antivirus module share.

#include "library/firewall/antivirus.hpp"

namespace library::firewall::antivirus {

// A whitelist entry that can stand on a line of its own: a text without
// control characters.
bool is_clean_entry(const json& entry);

}  // namespace library::firewall::antivirus
