#pragma once
// The error status a failed model call reaches the IDE as.

#include "domain/records/model/model_call_error.hpp"
#include "infrastructure/protocol/reply.hpp"

namespace corvo::model {

// 8000000 (system), the HTTP error's own code and message (remote), 8000001 "Render error: ..."
// (render), the client error's code and message.
protocol::ErrorResponse model_call_error_status(ModelCallError error);

}  // namespace corvo::model
