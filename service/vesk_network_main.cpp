// vesk_network start|stop|restart [dnsmasq|arpwatch|netifyd]

#include <iostream>
#include <string>
#include <vector>

#include "service/vesk_network.hpp"

int main(int argc, char** argv) {
    service::vesk_network::VeskNetwork network("vesk_network");
    // Leaves out the program name: "vesk_network stop dnsmasq" gives the two words "stop" and
    // "dnsmasq".
    const std::vector<std::string> words(argv + 1, argv + argc);
    return service::vesk_network::run_command_line(words, network, std::cout, std::cerr);
}
