#include "service/redirector.hpp"

#include <syslog.h>

#include <memory>

#include "platform/logging.hpp"
#include "service/scanredirect.hpp"

namespace service::redirector {

void start_app() {
    // The daemon has no terminal: the bare message, WARNING and above, to
    // the system log.
    auto& root = platform::logging::get_logger();
    auto handler = std::make_shared<platform::logging::SyslogHandler>("av-redir", LOG_USER);
    handler->set_formatter(std::make_shared<platform::logging::Formatter>("%(message)s"));
    root.clear_handlers();
    root.add_handler(handler);
    root.set_level(platform::logging::Level::warning);
    scanredirect::redirector_app().listen("0.0.0.0", scanredirect::redirector_port);
}

}  // namespace service::redirector
