// The transmitter service: sends the node's answers to its Kafka topic until SIGTERM.
#include "service/link_wiring.hpp"

#include <iostream>

int main() {
    try {
        service::transmitter::Transmitter transmitter(service::link_wiring::transmitter_parts());
        return service::link_wiring::run_until_signalled(transmitter);
    } catch (const std::exception& error) {
        std::cerr << "vesk-transmitter: " << error.what() << '\n';
        return 1;
    }
}
