#pragma once
// What the IPS tasks and the maintenance object call of intrusion
// prevention. Every operation is called without arguments: the facade takes
// what it needs from the node (the cloud's signature list, the stored
// resume link, the signature mirror).
//
// Results: true, false (the operation failed; the control has logged why) or
// nothing (a locked service operation that did not run: another process held
// "ips_lock" for the whole wait, see `reload_skipped`, or it ended in a
// logged error).
//
// Adding and removing signatures resynchronise the category files with the
// cloud's list: the files in force are set aside in a hidden folder of the
// rule folder while the list is fetched, deleted when the whole list came
// and every entry the node takes was written (an entry it refuses is left
// out, and the answer is then false), and put back when it did not. Files that a killed run left aside are
// put back when the next facade is built.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/helper/logger.hpp"
#include "library/ips/ips.hpp"

namespace module::ips {

class Gardal {
public:
    // Builds nothing of the engine's control yet (see `ips`); puts back the
    // category files of a resynchronisation that was killed.
    Gardal();
    virtual ~Gardal() = default;
    Gardal(const Gardal&) = delete;
    Gardal& operator=(const Gardal&) = delete;

    virtual std::optional<bool> start();
    virtual std::optional<bool> stop();
    virtual std::optional<bool> restart();
    // Remakes the engine's configuration from the rule folder and restarts it.
    virtual std::optional<bool> rebuild();
    // Both resynchronise the category files with the cloud's signature list.
    virtual std::optional<bool> add_signatures();
    virtual std::optional<bool> remove_signatures();
    // The rebuild of the category files from the cloud's list; with
    // `recovery`, from the stored link where the last walk stopped (from the
    // first page when none is stored). False when the page of its first call
    // failed, though the configuration was remade.
    virtual std::optional<bool> rebuild_signatures(bool recovery = false);
    // The main rule set from the signature mirror.
    virtual std::optional<bool> update_signatures();

    // Whether the last service operation of the control (the update's reload
    // above all) gave up because another process held "ips_lock".
    bool reload_skipped();

    // The engine's control, built at its first use.
    library::ips::ips::IPS& ips();
    // Builds the control (a test hands in one of its own).
    std::function<std::unique_ptr<library::ips::ips::IPS>()> make_ips;

    // The rule folder and, inside it, the hidden folder of set-aside files,
    // the lock file of a resynchronisation and the folder the set-aside
    // files are renamed to, in one step, before they are deleted.
    std::string rule_folder;
    std::string set_aside_folder() const { return rule_folder + ".set-aside/"; }
    std::string set_aside_lock() const { return rule_folder + ".set-aside.lock"; }
    std::string discarded_folder() const { return rule_folder + ".set-aside.old/"; }

private:
    std::optional<bool> resynchronise();
    void put_back_set_aside();
    void discard_set_aside();

    library::helper::logger::Log log_;
    std::unique_ptr<library::ips::ips::IPS> ips_;
};

}  // namespace module::ips
