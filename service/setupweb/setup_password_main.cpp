// Writes the hash of the setup site's initial password, named in the
// installation settings, where the setup application looks for it; a node
// whose settings name none gets a random password of its own, its clear
// text in CLEAR for the person who sets the node up.
//
//   vesk-setup-password [--reset] SETTINGS [TARGET [CLEAR]]
//
// TARGET defaults to /etc/vesk/setup_password.default, CLEAR to
// setup_password.initial beside TARGET. --reset is for a forgotten
// password: the changed password (setup_password beside TARGET) is removed,
// the session signed in (setup_session.json beside TARGET) ends, and the
// node gets a new initial one (the one SETTINGS names, or else a new random
// one in CLEAR).

#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "service/setupweb/password.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool reset = !args.empty() && args.front() == "--reset";
    if (reset) args.erase(args.begin());
    if (args.empty() || args.size() > 3 || args.front() == "--reset") {
        std::cerr << "usage: vesk-setup-password [--reset] SETTINGS [TARGET [CLEAR]]\n";
        return 2;
    }
    try {
        namespace utils = service::setupweb::utils;
        const fs::path given(args[0]);
        const fs::path target = args.size() >= 2 ? fs::path(args[1]) : fs::path(utils::kDefaultPasswordFile);
        const fs::path clear = args.size() == 3
                                   ? fs::path(args[2])
                                   : target.parent_path() / fs::path(utils::kInitialPasswordFile).filename();
        if (reset)
            utils::forget_setup_password(target.parent_path() / fs::path(utils::kPasswordFile).filename(),
                                         target, clear,
                                         target.parent_path() / fs::path(utils::kSessionFile).filename());
        const auto outcome = service::setupweb::utils::install_initial_password(given, target, clear);
        if (outcome.former_setting_ignored)
            std::cout
                << "vesk-setup-password: " << given.string()
                << " sets SETUP_INITIAL_PASSWORD=vesk-setup, the initial password every node once shared;"
                   " it is not used (remove that line)\n";
        if (outcome.changed_in_force)
            std::cout << "vesk-setup-password: the password changed on the setup site stays in force ("
                      << (target.parent_path() / fs::path(utils::kPasswordFile).filename()).string()
                      << "); no initial password was made\n";
        else if (outcome.made_own)
            std::cout << "vesk-setup-password: the setup site's initial password is in " << clear.string()
                      << " (read it as root)\n";
        else if (reset)
            std::cout << "vesk-setup-password: the setup site's password is again the one " << given.string()
                      << " sets\n";
        else if (outcome.clear_text_removed)
            std::cout << "vesk-setup-password: the setup site's initial password is now the one "
                      << given.string() << " sets (" << clear.string() << " removed)\n";
    } catch (const std::exception& error) {
        std::cerr << "vesk-setup-password: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
