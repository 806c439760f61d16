#pragma once
// Starting the engine client, and the host callbacks the engine side reaches: request reports,
// the network-limit check, the engine's inner records.

#include "core/config.hpp"
#include "zuka_net/zuka_net.h"

namespace zuka_net {

// Once per process: a success is remembered, a failure is tried again by the next caller.
std::expected<void, Error> init_engine();

// Host callbacks, each stored once per process (first non-null wins).
void store_report_callback(ZukaNetReportCallback cb);
void store_network_limit_callback(ZukaNetNetworkLimitCallback cb);

void pylox_report_wrapper(const Request& head, const pylox::Outcome& outcome, const pylox::RequestLog& log);
std::optional<std::string> network_limit_check_wrapper();
void inner_request_handler(pylox::InnerRequestInfo info);
void inner_event_log_handler(pylox::InnerEventLogInfo info);
// Connects the engine's inner records to the configured handlers.
void init_inner_log(const Config& cfg);

}  // namespace zuka_net
