#pragma once
// The request dispatch point: every decoded request from either transport lands here.

#include "handler/reply.hpp"
#include "handler/request_records.hpp"

#include "corvo/base/cancellation.hpp"

#include <memory>

namespace corvo::handler {

// Built once by start-up and handed unchanged to both transports.
struct HandlerContext {};

boost::asio::awaitable<void> route(Request request, std::unique_ptr<ReplySender> sender,
                                   base::CancellationToken token, std::shared_ptr<const HandlerContext> context);

}  // namespace corvo::handler
