// Writes the hash of the setup site's initial password, named in the
// installation settings, where the setup application looks for it; a node
// whose settings name none gets a random password of its own, its clear
// text in CLEAR for the person who sets the node up.
//
//   vesk-setup-password SETTINGS [TARGET [CLEAR]]
//
// TARGET defaults to /etc/vesk/setup_password.default, CLEAR to
// setup_password.initial beside TARGET.

#include <exception>
#include <iostream>

#include "service/setupweb/utils.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: vesk-setup-password SETTINGS [TARGET [CLEAR]]\n";
        return 2;
    }
    try {
        const service::setupweb::utils::Settings settings;
        const std::filesystem::path target = argc >= 3 ? argv[2] : settings.default_password_file;
        const std::filesystem::path clear =
            argc == 4 ? std::filesystem::path(argv[3])
                      : target.parent_path() / settings.initial_password_file.filename();
        service::setupweb::utils::install_initial_password(argv[1], target, clear);
    } catch (const std::exception& error) {
        std::cerr << "vesk-setup-password: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
