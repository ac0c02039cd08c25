// The receiver service: consumes the node's Kafka topic until SIGTERM.
#include "service/link_wiring.hpp"

#include <iostream>

int main() {
    try {
        service::receiver::Receiver receiver(service::link_wiring::receiver_parts());
        return service::link_wiring::run_until_signalled(receiver);
    } catch (const std::exception& error) {
        std::cerr << "vesk-receiver: " << error.what() << '\n';
        return 1;
    }
}
