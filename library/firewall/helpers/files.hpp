#pragma once
// The rule managers' file steps, written once: reading a whole file, the
// backup copy of a file in force, the failure copies and rollback of a
// configuration a program rejected, and the record of the marking script in
// force.
//
// The record: the iptables marks of traffic shaping and policy routing live
// in the mangle table, which a reload of the static base rule set empties.
// Whoever reloads it runs the scripts in force again, and only those: each
// manager copies its script to "<script>.in_force" once a run of it went
// through, and removes that copy once its flush went through. A script
// written but never run, or run and flushed since, is never run again from
// there.

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace library::firewall::helpers::files {

// The whole file; std::system_error when it cannot be opened or read.
std::string read_whole(const std::string& path);

// Copies the bytes of `from` over `to` in one step, with the mode `mode`
// (or, when none is given, `from`'s own), folders made. False, with nothing
// written, when `from` is no regular file.
bool backup_copy(const std::string& from, const std::string& to, std::optional<mode_t> mode = std::nullopt);

// A configuration its program rejected: each file of `copies` (its path,
// and where its failure copy goes) is copied there, never through a link put
// in the copy's place, with `mode` (none given: the file's own mode); then
// `restore` runs, also when a copy could not be kept. The error of the first
// copy that could not be kept, or null; the caller reports or raises it.
// `restore` may raise: its error passes through after the copies were made.
template <typename Restore>
std::exception_ptr keep_failed_and_restore(const std::vector<std::pair<std::string, std::string>>& copies,
                                           Restore&& restore, std::optional<mode_t> mode = std::nullopt);

// The record of the script `script` in force ("<script>.in_force").
std::string in_force_record(const std::string& script);
// `script` went through: its bytes and mode become the record.
void note_in_force(const std::string& script);
// The script's rules were flushed: no record.
void note_flushed(const std::string& script);

// --- implementation

std::exception_ptr keep_failed_copies(const std::vector<std::pair<std::string, std::string>>& copies,
                                      std::optional<mode_t> mode);

template <typename Restore>
std::exception_ptr keep_failed_and_restore(const std::vector<std::pair<std::string, std::string>>& copies,
                                           Restore&& restore, std::optional<mode_t> mode) {
    std::exception_ptr copy_error = keep_failed_copies(copies, mode);
    restore();
    return copy_error;
}

}  // namespace library::firewall::helpers::files
