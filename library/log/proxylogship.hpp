#pragma once
// The web proxy's HTTP log files, from /var/log/http to the cloud log
// service ("/traffic?type=http").

#include "library/helper/settings.hpp"
#include "library/log/spool.hpp"

namespace library::log::proxylogship {

inline constexpr spool::SenderKind http_log_kind{
    .log_tag = helper::settings::Paths::Logs::Tags::http_log,
    .interval_key = "interval_http_log",
    .log_dir = "/var/log/http",
    .endpoint = "/traffic?type=http",
    .start_line = "Try sending http logs...",
    .pass_definer = "HttpLogSender.send_logs",
    .run_definer = "http_log_sender",
    .cloud_first = true,
};

class HttpLogSender : public spool::SpoolSender {
public:
    explicit HttpLogSender(spool::Hooks hooks = {}) : SpoolSender(http_log_kind, std::move(hooks)) {}
};

}  // namespace library::log::proxylogship
