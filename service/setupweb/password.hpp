#pragma once
// The setup password's files: the crypt(3) hashes (yescrypt) of the changed
// password and of the installation's initial one, the initial password's
// clear text, and the installation settings that may name it. Built apart
// from the setup application, so that the installation's program
// (vesk-setup-password) loads nothing else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace service::setupweb::utils {

// The password once changed on the setup site, the initial one in force
// until then, and the clear text of a random initial password (removed once
// the password was changed).
inline constexpr const char* kPasswordFile = "/etc/vesk/setup_password";
inline constexpr const char* kDefaultPasswordFile = "/etc/vesk/setup_password.default";
inline constexpr const char* kInitialPasswordFile = "/etc/vesk/setup_password.initial";
// The setup site's signed-in session (and its sign-in refusals).
inline constexpr const char* kSessionFile = "/etc/vesk/setup_session.json";

// A crypt(3) hash of `password` with a fresh yescrypt salt. Raises
// std::invalid_argument for a password holding a NUL character.
std::string hash_password(const std::string& password);

// The installation settings of the setup application ("KEY=VALUE" lines).
inline constexpr const char* kInstallationSettings = "/etc/default/vesk-setupweb";

// The value of `key` in the installation settings file `settings` (one pair
// of enclosing quotes removed); nothing when no line sets it. Raises
// std::runtime_error when the file cannot be read.
std::optional<std::string> installation_setting(const std::filesystem::path& settings,
                                                const std::string& key);

// What install_initial_password did.
struct InitialPassword {
    // A random password of the node's own was made (its clear text written).
    bool made_own = false;
    // The settings named the password every node once shared, which counts
    // as naming none.
    bool former_setting_ignored = false;
    // The password changed on the setup site is in force: no initial
    // password was made.
    bool changed_in_force = false;
    // The clear text of an earlier random password was removed, since that
    // password is no longer the one in force.
    bool clear_text_removed = false;
};

// Writes the hash of the initial password named by SETUP_INITIAL_PASSWORD
// in the installation settings file `settings` ("KEY=VALUE" lines) to
// `target` (0600), and removes `clear_text`. When the file sets none (or is
// missing), or names the password every node once shared, a node gets a
// password of its own: a random one, its clear text in `clear_text` (0600,
// for the person who sets the node up) and its hash in `target`; a node
// whose `target` already holds a hash of a password of its own keeps it.
// While a password changed on the setup site is in force (setup_password
// beside `target`), no initial password is written and `clear_text` is
// removed. When the password every node once shared gives way, the session
// signed in with it (setup_session.json beside `target`) ends. Raises
// std::runtime_error when the settings file cannot be read.
InitialPassword install_initial_password(const std::filesystem::path& settings,
                                         const std::filesystem::path& target,
                                         const std::filesystem::path& clear_text);

// For a forgotten password (the node's root runs it): removes the changed
// password `password_file` and the initial one (`target`, `clear_text`), so
// that install_initial_password makes a new initial password, and ends the
// session kept in `session`.
void forget_setup_password(const std::filesystem::path& password_file, const std::filesystem::path& target,
                           const std::filesystem::path& clear_text, const std::filesystem::path& session);

// Ends the setup site's session kept in `session` (its sign-in refusals
// stay), under the lock the setup service takes for it.
void end_setup_session(const std::filesystem::path& session);

namespace detail {

void random_bytes(unsigned char* out, std::size_t size);
// Equal texts, in a time that depends only on their lengths.
bool same_text(const std::string& a, const std::string& b);
// crypt(3) of `password` with `setting` (a hash); nothing when it fails.
std::optional<std::string> crypt_of(const std::string& password, const std::string& setting);
// The first line of `file` trimmed; nothing when missing or empty.
std::optional<std::string> read_hash(const std::filesystem::path& file);

}  // namespace detail

}  // namespace service::setupweb::utils
