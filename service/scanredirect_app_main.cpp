// vesk-scanredirect
//
// The antivirus block-page redirector in the foreground: the web application
// on every IPv4 address, port 9999, its log lines (the bare message, WARNING
// and above) on standard error, until the process is stopped.

#include <iostream>
#include <memory>

#include "platform/logging.hpp"
#include "service/scanredirect.hpp"

int main() {
    try {
        auto& app = service::scanredirect::redirector_app();
        service::scanredirect::log_to(std::make_shared<platform::logging::StreamHandler>(2));
        app.listen("0.0.0.0", service::scanredirect::redirector_port);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
