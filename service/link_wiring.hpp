#pragma once
// What the receiver and transmitter programs are built from on a node.
//
// The services log through the file logger of the tag `communication` and
// (the receiver's answers) the syslog logger "communication-response", and
// take the node's id from the helper. The receiver hands requests to
// CommunicationHandler, which queues them on the task queue.

#include "service/receiver.hpp"
#include "service/transmitter.hpp"

namespace service::link_wiring {

service::receiver::Collaborators receiver_parts();
service::transmitter::Collaborators transmitter_parts();

// SIGTERM and SIGINT call `stop(service)`; `signalled` tells afterwards
// whether one came.
void install_stop_signals(void (*stop)(void*), void* service);
bool signalled();

// Runs `service` (a Receiver or Transmitter) until SIGTERM or SIGINT: 0 then,
// 1 when it ended by itself (no schema, no Kafka client).
template <typename Service>
int run_until_signalled(Service& service) {
    install_stop_signals([](void* target) { static_cast<Service*>(target)->stop(); }, &service);
    service.start();
    return signalled() ? 0 : 1;
}

}  // namespace service::link_wiring
