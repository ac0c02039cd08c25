#pragma once
// The flow analyser's log files, from /var/log/netifyd to the cloud log
// service ("/traffic?type=flow").

#include "library/helper/settings.hpp"
#include "library/log/spool.hpp"

namespace library::log::dpi {

inline constexpr spool::SenderKind dpi_flow_kind{
    .log_tag = helper::settings::Paths::Logs::Tags::dpi_flow_log,
    .interval_key = "interval_dpi_flow",
    .log_dir = "/var/log/netifyd",
    .endpoint = "/traffic?type=flow",
    .start_line = "Try sending dpi logs...",
    .pass_definer = "dpi_log_sender.send_logs",
    .run_definer = "dpi_log_sender",
    .cloud_first = false,
};

class DpiLogSender : public spool::SpoolSender {
public:
    explicit DpiLogSender(spool::Hooks hooks = {}) : SpoolSender(dpi_flow_kind, std::move(hooks)) {}
};

}  // namespace library::log::dpi
