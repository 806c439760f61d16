#include "handler/status.hpp"
#include "handler/chat/chat_handler.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "domain/records/model/model_call_error_status.hpp"
#include "domain/records/task/task_error_status.hpp"

namespace corvo::handler {

ErrorResponse handler_error_to_status(HandlerError error) { return new_status(error.code, std::move(error.message)); }

ErrorResponse request_error_to_status(HTTPRequestError error) { return new_status(error.code, std::move(error.message)); }

ErrorResponse error_to_status(ModelCallError error) { return model::model_call_error_status(std::move(error)); }

ErrorResponse fast_apply_error_to_status(ApplyError error) {
    using K = ApplyError::Kind;
    switch (error.kind) {
        case K::database:
        case K::invalid_data:
        case K::system: return new_status(11000000, std::move(error.message));
        case K::not_changed: return new_status(982, "fast apply not changed");
        case K::model_response_content_empty: return new_status(991, "fast apply model returned empty result");
        case K::custom_error: return new_status(error.code, std::move(error.message));
        case K::file_too_large: return new_status(11000001, std::move(error.message));
        case K::fix_invalid_format: return new_status(11000002, std::move(error.message));
    }
    return new_status(11000000, std::move(error.message));
}

ErrorResponse service_error_to_status(ServiceError error) {
    std::int32_t code = error.kind == ServiceError::Kind::content_security_blocked ? 4410 : error.code;
    return new_status(code, error.text());
}

ErrorResponse system_diagnosis_error_to_status(SystemDiagnosisError error) {
    using K = SystemDiagnosisError::Kind;
    switch (error.kind) {
        case K::llm_remote_error: return new_status(error.code, std::move(error.text));
        case K::model_config_not_found: return new_status(978, std::move(error.text));
        case K::model_error:
        case K::system_error: return new_status(2000000, error.display());
    }
    return new_status(2000000, error.display());
}

ErrorResponse git_error_to_status(git::GitError error) {
    CORVO_LOG_ERROR("[chat error] {}", error.text());
    if (error.kind == git::GitError::Kind::llm_remote_error) return new_status(error.code, std::move(error.message));
    return new_status(2000000, error.text());
}

ErrorResponse agent_error_to_status(const agent::CustomAgentError& error) {
    CORVO_LOG_ERROR("[agenterror] {}", error.display());
    using K = agent::CustomAgentError::Kind;
    switch (error.kind) {
        case K::name_duplicate: return new_status(9000001, "[agent] custom agent name duplicated: " + error.text);
        case K::unique_name_duplicate:
            return new_status(9000002, "[agent] custom agent unique_name duplicated: " + error.text);
        case K::remote: return new_status(error.remote_code, error.text);
        default: return new_status(9000000, error.display());
    }
}

ErrorResponse configuration_error_to_status(user_configuration::ConfigurationError error) {
    auto text = error.text();
    CORVO_LOG_ERROR("[configurationerror] {}", text);
    return new_status(12000000, std::move(text));
}

namespace {

ErrorResponse model_selection_status(model::AutoModelSelectionError error) {
    if (error.kind == model::AutoModelSelectionError::Kind::remote_service)
        return handler_error_to_status(std::move(error.remote));
    return new_status(978, std::move(error.message));
}

}  // namespace

ErrorResponse model_selection_error_to_status(model::AutoModelSelectionError error) {
    CORVO_LOG_ERROR("[chat error] {}", error.text());
    return model_selection_status(std::move(error));
}

ErrorResponse chat_message_error_to_status(const chat_message::ChatMessageServiceError& error) {
    using K = chat_message::ChatMessageServiceError::Kind;
    switch (error.kind) {
        case K::System: return new_status(2010001, error.display());
        case K::NotFound: return new_status(2010002, "chat message not found: " + error.text);
        case K::DiskFull: return new_status(800, error.display());
        // A new message under an id already stored: the request's mistake, worded as the
        // validation of its data words one.
        case K::AlreadyStored:
            return new_status(1010001, "Validating data failed: message_id: a message with id " +
                                           json::debug_quoted(error.text) + " is already stored");
    }
    return new_status(2010001, error.display());
}

ErrorResponse chat_error_to_status(chat::ChatServiceError error) {
    CORVO_LOG_ERROR("[chat error] {}", error.display());
    return chat_error_status_unlogged(std::move(error));
}

ErrorResponse chat_error_status_unlogged(chat::ChatServiceError error) {
    using K = chat::ChatServiceError::Kind;
    switch (error.kind) {
        case K::ChatMessage:
            if (const auto* e = error.get<chat_message::ChatMessageServiceError>()) return chat_message_error_to_status(*e);
            break;
        case K::Task:
            if (const auto* e = error.get<task::TaskExecError>()) return task::serialize_task_error(*e);
            break;
        case K::GeneralChat:
            if (const auto* e = error.get<chat::GeneralChatError>()) {
                if (e->kind == chat::GeneralChatError::Kind::Message) return new_status(2000000, e->message);
                return new_status(e->code, e->message);
            }
            break;
        case K::Snapshot: return new_status(6000000, error.payload_text());
        case K::AgentError:
            if (const auto* e = error.get<chat::AgentServiceFailure>()) return new_status(e->code, e->message);
            break;
        case K::ModelAutoSelection:
            if (auto* e = std::get_if<model::AutoModelSelectionError>(&error.payload))
                return model_selection_status(std::move(*e));
            break;
        case K::RemoteError:
            if (const auto* e = error.get<common::HandlerError>()) return new_status(e->code, e->message);
            break;
        case K::ContentSecurityBlocked:
            if (const auto* b = error.get<chat::ContentSecurityBlock>()) {
                bj::object details;
                details["rule_name"] = b->rule_name;
                return new_status_with_data(4410, "Content blocked by security rule: " + b->rule_name,
                                            std::move(details));
            }
            break;
        default: break;
    }
    return new_status(2000000, error.display());
}

}  // namespace corvo::handler
