// authtok: prints the node's bearer token for the cloud API, or
// "TOKEN_NOT_FOUND", and ends with status 0. Arguments are ignored. When the
// tool's module (or the cloud client it needs) cannot be loaded, it prints
// nothing on standard output and ends with status 1.

#include <exception>
#include <iostream>

#include "platform/module_loader.hpp"

int main() {
    using Main = void (*)();
    Main run = nullptr;
    try {
        platform::module_loader::append_search_folder(std::string("/opt/control.setvesk/") + "lib");
        run = platform::module_loader::entry<Main>("library.helper.authtok", "main");
    } catch (const std::exception& error) {
        std::cerr << "authtok: " << error.what() << std::endl;
        return 1;
    }
    try {
        run();
    } catch (const std::exception& error) {
        std::cerr << "authtok: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
