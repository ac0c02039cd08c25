// vesk-setupweb-dev: the setup web application on the development server,
// every address, port 8081, in debug mode. Run by hand only; the node's
// service is vesk-setupweb.

#include <exception>
#include <iostream>

#include "setupweb/setupweb.hpp"

int main() {
    try {
        setupweb::setupweb::run_development_server();
    } catch (const std::exception& error) {
        std::cerr << "vesk-setupweb-dev: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
