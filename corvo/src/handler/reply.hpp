#pragma once
// The reply envelopes and the sender interface as handlers name them.

#include "infrastructure/protocol/reply.hpp"

namespace corvo::handler {

namespace bj = boost::json;

using protocol::error_debug;
using protocol::error_status;
using protocol::ErrorResponse;
using protocol::event_from_name;
using protocol::new_status;
using protocol::new_status_with_data;
using protocol::ReplySender;
using protocol::Response;
using protocol::serialize_response;
using protocol::StreamEvent;
using protocol::success_status;

}  // namespace corvo::handler
