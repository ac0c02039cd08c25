#pragma once
// What the parts of the address sets share: reading a member of a map,
// loading a restore file so that no set is ever empty meanwhile, and putting
// away the sets it no longer makes.
//
// The parts: ipset.cpp the lock, the generation, the load and its rollback;
// ipset_data.cpp the template data; ipset_checks.cpp the checks of ids and
// members; ipset_lists.cpp the host-name look-ups and the stored lists;
// ipset_load.cpp the load by swapping.

#include <nlohmann/json.hpp>

#include <string>

namespace library::firewall::ipset {

using json = nlohmann::ordered_json;

// The member `key` of a map, or false; a reference, so a large member is not
// copied on the way.
const json& member(const json& map, const char* key);

}  // namespace library::firewall::ipset

namespace library::firewall::ipset::load {

// How a load ended: empty when it went through, otherwise ipset's complaint.
struct Outcome {
    bool loaded = false;
    std::string error;
};

// Loads the restore file `file` (its "create" and "add" lines) into sets
// under temporary names, then swaps each into place (a set not there yet
// is renamed into place instead) and destroys the previous members' set.
// The sets in force keep their members until the swap, which takes effect
// at once, so a rule naming a set never meets it empty. The sets of the kinds
// the file makes (users', groups', tags' and the fixed ones) that the file
// no longer makes are emptied, as a new file does not speak for them. A
// file that fails to load leaves the sets in force as they were.
//
// A file that went through is kept as "<file>.loaded": a set whose lines
// are the same there and that the kernel holds with as many entries is in
// force already and is not loaded again.
Outcome swap_in(const std::string& file);

// Destroys the users', groups' and tags' sets (u_, g_, t_) that `file` does
// not make; the kernel keeps a set an iptables rule still names. The number
// of sets destroyed.
int destroy_unmade(const std::string& file);

}  // namespace library::firewall::ipset::load
