// vesk-setupweb: the node's setup service (unit vesk-setupweb.service), in
// the foreground until TERM. The pages' assets are found under the working
// folder's parent (templates/_nuxt).

#include <exception>
#include <iostream>

#include "setupweb/appserve.hpp"

int main() {
    try {
        setupweb::appserve::start_app();
    } catch (const std::exception& error) {
        std::cerr << "vesk-setupweb: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
