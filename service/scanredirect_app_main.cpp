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
    auto& root = platform::logging::get_logger();
    auto handler = std::make_shared<platform::logging::StreamHandler>(2);
    handler->set_formatter(std::make_shared<platform::logging::Formatter>("%(message)s"));
    root.clear_handlers();
    root.add_handler(handler);
    root.set_level(platform::logging::Level::warning);
    try {
        service::scanredirect::redirector_app().listen("0.0.0.0", service::scanredirect::redirector_port);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
