#pragma once
// Where a transport hands every request it decoded. Start-up builds one and gives it to both
// transports; the transports know nothing of what answers the request.

#include "infrastructure/protocol/reply.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::protocol {

class RequestDispatcher {
public:
    virtual ~RequestDispatcher() = default;
    // Answers through `sender`; `disconnect` fires when the connection that carried the request closes.
    virtual boost::asio::awaitable<void> dispatch(Request request, std::unique_ptr<ReplySender> sender,
                                                  base::CancellationToken disconnect) const = 0;
};

}  // namespace corvo::protocol
