// Writes the hash of the setup site's initial password, named in the
// installation settings, where the setup application looks for it.
//
//   vesk-setup-password SETTINGS [TARGET]
//
// TARGET defaults to /etc/vesk/setup_password.default.

#include <exception>
#include <iostream>

#include "service/setupweb/utils.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: vesk-setup-password SETTINGS [TARGET]\n";
        return 2;
    }
    try {
        const service::setupweb::utils::Settings settings;
        service::setupweb::utils::install_initial_password(
            argv[1], argc == 3 ? argv[2] : settings.default_password_file);
    } catch (const std::exception& error) {
        std::cerr << "vesk-setup-password: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
