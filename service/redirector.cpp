#include "service/redirector.hpp"

#include <syslog.h>

#include <memory>

#include "platform/logging.hpp"
#include "service/scanredirect.hpp"

namespace service::redirector {

void start_app() {
    auto& app = scanredirect::redirector_app();
    // The daemon has no terminal: its lines go to the system log.
    scanredirect::log_to(std::make_shared<platform::logging::SyslogHandler>("av-redir", LOG_USER));
    app.listen("0.0.0.0", scanredirect::redirector_port);
}

}  // namespace service::redirector
