// vesk_gardal start|stop|restart|reload: one service command on the node's
// intrusion-prevention engine, then the program ends.
//
// The control object is built first, on every call. One of the four words
// ends with status 0 whatever the engine did (the object logs its own
// failures); any other single word prints "Unknown command", and anything
// but one word the usage line, both with status 2. An error that escapes the
// object goes to standard error with status 1.

#include <exception>
#include <iostream>
#include <string>

#include "library/ips/ips.hpp"

int main(int argc, char** argv) {
    try {
        library::ips::ips::IPS ips;
        if (argc == 2) {
            const std::string word = argv[1];
            if (word == "start") {
                ips.start();
            } else if (word == "stop") {
                ips.stop();
            } else if (word == "restart") {
                ips.restart();
            } else if (word == "reload") {
                ips.reload();
            } else {
                std::cout << "Unknown command" << std::endl;
                return 2;
            }
            return 0;
        }
        std::cout << "usage: " << argv[0] << " start|stop|restart" << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "vesk_gardal: " << error.what() << std::endl;
        return 1;
    }
}
