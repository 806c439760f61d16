#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <array>
#include <string_view>

namespace corvo::task {

namespace {

using K = TaskExecError::Kind;

constexpr std::array<std::string_view, 20> kind_identifiers = {
    "NotFound",         "ProjectNotFoundError",   "ModelError",          "LLMRemoteError",
    "SystemError",      "ExceedTurnsLimit",       "LLMInvalidJSONError", "LLMInvalidJSONShouldFixError",
    "InfraError",       "PromptTokenExceedLimit", "McpToolNameTooLong",  "StopDupToolCall",
    "StopContentLoop",  "PromptTooLong",          "EmitMessageError",    "TaskCanceled",
    "AgentError",       "ToolRetryLimitReached",  "UserStopped",         "ContentSecurityBlocked",
};

std::string kind_identifier(K kind) {
    const auto i = static_cast<std::size_t>(kind);
    return std::string(i < kind_identifiers.size() ? kind_identifiers[i] : "SystemError");
}

// The optional extra text as the display shows it: None, or Some("...") with quotes and
// backslashes escaped, \t \r \n \0 for those four, \u{hex} for any other control character, and
// every other character (non-ASCII too) as it is.
std::string extra_debug_form(const std::optional<std::string>& extra) {
    if (!extra) return "None";
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "Some(\"";
    out.reserve(extra->size() + 8);
    auto hex = [&](unsigned code) {
        out += "\\u{";
        std::string rev;
        do {
            rev += digits[code % 16];
            code /= 16;
        } while (code);
        out.append(rev.rbegin(), rev.rend());
        out += '}';
    };
    const std::string& t = *extra;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
            hex(static_cast<unsigned char>(t[i + 1]));  // the C1 controls U+0080 to U+009F
            ++i;
        } else {
            out += t[i];
        }
    }
    out += "\")";
    return out;
}

std::string remote_error_fields(const TaskExecError& e) {
    return std::to_string(e.code) + ", message: " + e.message + ", extra: " + extra_debug_form(e.extra);
}

bool same_chain(const std::optional<std::vector<adapter::ModelCallChainItem>>& a,
                const std::optional<std::vector<adapter::ModelCallChainItem>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const auto& x = (*a)[i];
        const auto& y = (*b)[i];
        if (x.provider_model_name != y.provider_model_name || x.error != y.error || x.error_stage != y.error_stage ||
            x.timestamp != y.timestamp)
            return false;
    }
    return true;
}

bool same_model_error(const std::optional<model::ModelCallError>& a, const std::optional<model::ModelCallError>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->kind == b->kind && a->text == b->text && a->code == b->code &&
                  model::model_call_error_text(*a) == model::model_call_error_text(*b));
}

}  // namespace

bool operator==(const TaskExecError& a, const TaskExecError& b) {
    return a.kind == b.kind && a.message == b.message && a.code == b.code && a.extra == b.extra &&
           a.rule_name == b.rule_name && same_chain(a.model_call_chain, b.model_call_chain) &&
           same_model_error(a.model_error, b.model_error);
}

std::string task_error_kind_name(const TaskExecError& error) {
    if (error.kind == K::NotFound) return "TaskNotFoundError";
    if (error.kind == K::LLMRemoteError) return "LLMRemoteError_" + std::to_string(error.code);
    return kind_identifier(error.kind);
}

std::string display_text(const TaskExecError& error) {
    const std::string& t = error.message;
    switch (error.kind) {
        case K::NotFound: return "[task] not found";
        case K::ProjectNotFoundError: return "[task] project not found: " + t;
        case K::ModelError:
            return "[task] model error: " + (error.model_error ? model::model_call_error_text(*error.model_error) : t);
        case K::LLMRemoteError: return "[task] LLM remote error, code: " + remote_error_fields(error);
        case K::SystemError: return "[task] system error: " + t;
        case K::ExceedTurnsLimit: return "[task] exceed turns limit";
        case K::LLMInvalidJSONError: return "[task] LLM invalid JSON error: " + t;
        case K::LLMInvalidJSONShouldFixError: return "[task] LLM invalid JSON that should fix: " + t;
        case K::InfraError: return "[task] infra error: " + t;
        case K::PromptTokenExceedLimit: return "[task] prompt token exceed limit: " + t;
        case K::McpToolNameTooLong: return "[task] mcp tool name is too long: " + t;
        case K::StopDupToolCall: return "[task] stop duplicated tool calls: " + t;
        case K::StopContentLoop: return "[task] stop content loop: " + t;
        case K::PromptTooLong: return "[task] prompt too long: " + t;
        case K::EmitMessageError: return "[task] emit message error: " + t;
        case K::TaskCanceled: return "[task] task canceled";
        case K::AgentError: return "[task] agent error: " + t;
        case K::ToolRetryLimitReached: return "[task] tool retry limit reached";
        case K::UserStopped: return "[task] user stopped";
        case K::ContentSecurityBlocked: return "[task] content security blocked: " + error.rule_name + ", " + t;
    }
    return t;
}

std::string debug_text(const TaskExecError& error) {
    const std::string quoted = json::debug_quoted(error.message);
    switch (error.kind) {
        case K::NotFound:
        case K::ExceedTurnsLimit:
        case K::TaskCanceled:
        case K::ToolRetryLimitReached:
        case K::UserStopped: return kind_identifier(error.kind);
        case K::LLMRemoteError:
            return "LLMRemoteError { code: " + std::to_string(error.code) + ", message: " + quoted +
                   ", extra: " + json::debug_form(error.extra) + ", model_call_chain: " +
                   (error.model_call_chain ? "Some([..])" : "None") + " }";
        case K::ContentSecurityBlocked:
            return "ContentSecurityBlocked { rule_name: " + json::debug_quoted(error.rule_name) + ", message: " +
                   quoted + " }";
        case K::ModelError:
            return "ModelError(" +
                   json::debug_quoted(error.model_error ? model::model_call_error_text(*error.model_error) : error.message) +
                   ")";
        default: return kind_identifier(error.kind) + "(" + quoted + ")";
    }
}

}  // namespace corvo::task
