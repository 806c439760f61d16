#pragma once
// The conversion of every area's error into the handler status.

#include "domain/agent/custom_agent_error.hpp"
#include "domain/apply/apply_error.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/common/service_error.hpp"
#include "domain/git/git_error.hpp"
#include "domain/records/model/auto_model_selection_error.hpp"
#include "domain/records/model/model_call_error.hpp"
#include "domain/system_diagnosis/system_diagnosis_error.hpp"
#include "domain/user_configuration/configuration_error.hpp"
#include "handler/reply.hpp"
#include "infrastructure/http/http_error.hpp"

namespace corvo::handler {

using apply::ApplyError;
using common::HandlerError;
using common::ServiceError;
using http::HTTPRequestError;
using model::ModelCallError;
using system_diagnosis::SystemDiagnosisError;

ErrorResponse handler_error_to_status(HandlerError error);
ErrorResponse request_error_to_status(HTTPRequestError error);
ErrorResponse error_to_status(ModelCallError error);
ErrorResponse fast_apply_error_to_status(ApplyError error);
ErrorResponse service_error_to_status(ServiceError error);
ErrorResponse system_diagnosis_error_to_status(SystemDiagnosisError error);
// Logs "[chat error] <text>" and makes the status: a remote error's own code and message, else 2000000
// and the whole text.
ErrorResponse git_error_to_status(git::GitError error);
// Logs the error and makes its 12000000 status.
ErrorResponse configuration_error_to_status(user_configuration::ConfigurationError error);
// Logs the error; a failed back-end call keeps its own code and message, a pick that could not be
// applied is 978 with its message.
ErrorResponse model_selection_error_to_status(model::AutoModelSelectionError error);
// Logs "[chat error] <text>" and makes the status of a chat service error: 2000000 with the full
// text for the kinds without a code of their own, each wrapped error through its own conversion,
// 4410 with the rule's name for blocked content.
ErrorResponse chat_error_to_status(chat::ChatServiceError error);
// A chat message error: 2010001 (system), 2010002 "chat message not found: <id>", 800 (disk full),
// 1010001 for a new message whose id is already stored (a bad request).
ErrorResponse chat_message_error_to_status(const chat_message::ChatMessageServiceError& error);

// Logs "[agenterror] <text>" and makes the status of a custom agent error: 9000001 and 9000002 for
// duplicated names, the remote code and message unchanged, else 9000000 with the text.
ErrorResponse agent_error_to_status(const agent::CustomAgentError& error);

}  // namespace corvo::handler
