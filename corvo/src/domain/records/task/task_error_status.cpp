#include "domain/records/task/task_error_status.hpp"

#include "domain/records/model/model_call_error_status.hpp"

#include <boost/json.hpp>

namespace corvo::task {

namespace {

namespace bj = boost::json;
using protocol::new_status;

std::optional<bj::value> remote_details(const TaskExecError& e) {
    std::optional<bj::value> extra;
    if (e.extra) {
        boost::system::error_code ec;
        bj::value parsed = bj::parse(*e.extra, ec);
        extra = ec ? bj::value(bj::string(*e.extra)) : std::move(parsed);
    }
    if (!e.model_call_chain) return extra;
    bj::array chain;
    for (const auto& item : *e.model_call_chain) {
        bj::object o;
        o["provider_model_name"] = item.provider_model_name;
        o["error"] = item.error;
        o["error_stage"] = item.error_stage;
        o["timestamp"] = item.timestamp;
        chain.push_back(std::move(o));
    }
    if (!extra) return bj::value(bj::object{{"model_call_chain", std::move(chain)}});
    if (extra->is_object()) {
        extra->as_object()["model_call_chain"] = std::move(chain);
        return extra;
    }
    bj::object wrapped;
    wrapped["original"] = std::move(*extra);
    wrapped["model_call_chain"] = std::move(chain);
    return bj::value(std::move(wrapped));
}

}  // namespace

protocol::ErrorResponse serialize_task_error(TaskExecError error) {
    using K = TaskExecError::Kind;
    std::string& text = error.message;
    switch (error.kind) {
        case K::NotFound: return new_status(4000001, "task not found");
        case K::ProjectNotFoundError: return new_status(5000001, std::move(text));
        case K::ModelError:
            if (error.model_error) return model::model_call_error_status(std::move(*error.model_error));
            return new_status(8000000, std::move(text));
        case K::LLMRemoteError: {
            auto details = remote_details(error);
            protocol::ErrorResponse status = new_status(error.code, std::move(text));
            status.data = std::move(details);
            return status;
        }
        case K::SystemError:
        case K::InfraError: return new_status(1000000, std::move(text));
        case K::ExceedTurnsLimit: return new_status(4000002, "exceeded maximum number of turns");
        case K::LLMInvalidJSONError:
        case K::LLMInvalidJSONShouldFixError: return new_status(4000003, std::move(text));
        case K::PromptTokenExceedLimit: return new_status(4000010, std::move(text));
        case K::McpToolNameTooLong: {
            bj::object details;
            details["error_type"] = 8;
            details["tool_name"] = std::move(text);
            return protocol::new_status_with_data(4027, "mcp tool name is too long", std::move(details));
        }
        case K::StopDupToolCall: return new_status(4000009, std::move(text));
        case K::StopContentLoop: return new_status(4000012, std::move(text));
        case K::PromptTooLong: return new_status(4026, std::move(text));
        case K::EmitMessageError: return new_status(4000011, std::move(text));
        case K::TaskCanceled: return new_status(1010000, "task has been canceled");
        case K::AgentError: return new_status(9000000, std::move(text));
        case K::ToolRetryLimitReached: return new_status(13000000, "tool error retry limit exceeded");
        case K::UserStopped: return new_status(1019999, "user stopped");
        case K::ContentSecurityBlocked:
            return new_status(4410, "Content blocked by rule: " + error.rule_name + ", " + text);
    }
    return new_status(1000000, std::move(text));
}

}  // namespace corvo::task
