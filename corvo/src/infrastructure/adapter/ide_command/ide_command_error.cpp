#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include "corvo/base/json_text.hpp"

#include <array>

namespace corvo::ide_command {

namespace {

using Kind = IdeCommandError::Kind;

struct KindInfo {
    std::string_view name;
    std::string_view text;  // the display text of a kind that keeps no message
};

constexpr std::array<KindInfo, 31> kinds = {{
    {"Unknown", ""},
    {"IDECommandError", ""},
    {"ParamsInvalidError", ""},
    {"ParamsMissingError", "Missing params."},
    {"PathMissingError", "Missing file path in params."},
    {"RenamePathExistsError", "The renamed path already exists."},
    {"PathNotFoundError", "File does not exist."},
    {"PathScopeExceedError", "Access denied. Edit operations are restricted to the working directory."},
    {"SecurityRiskFileError",
     "Access denied. This file is restricted to user edits; model modifications are not permitted."},
    {"FileDeleteNoPermissionError", "No permission to delete this file."},
    {"FileExistsError", "File is exist."},
    {"CommandIdMissingError", "Command ID is required."},
    {"CommandOutputNotFoundError", "Command is not found."},
    {"ForceSaveFailedError", "Save file failed."},
    {"TerminalLaunchTimeoutError", "Launch terminal failed with timeout error."},
    {"FileReadOnlyError", "The file is read only, can not modify it."},
    {"TerminalProfileDetectFailedError", "Detect terminal profile failed."},
    {"TerminalInstanceNotFoundError", "The command is not found."},
    {"TerminalProcessIdNotFound", "The command is not alive."},
    {"WindowsPowerShellInstalling", "Installing powershell."},
    {"AgentExtensionNotFound", "MCP server is not found"},
    {"AgentExtensionToolNotFound", "MCP tool is not found"},
    {"AgentExtensionMCPRunError", ""},
    {"AgentExtensionMCPServerInitializationFailed", "MCP server not ready"},
    {"StripeNotConfigured", "Stripe integration not configured"},
    {"StripeNoProductsSelected", "No products selected in Stripe integration"},
    {"StripeAPIKeyInvalid", "API key is invalid in Stripe integration"},
    {"StripeRequestTimeout", "Stripe API request timeout"},
    {"StripeAPIRequestFailed", ""},
    {"IntegrationError", ""},
    {"IntegrationSystemError", ""},
}};

const KindInfo& info(Kind k) { return kinds[static_cast<std::size_t>(k)]; }

// Codes whose kind keeps no message.
std::optional<Kind> fixed_kind(std::int32_t code) {
    switch (code) {
        case 4001: return Kind::ParamsMissingError;
        case 4002: return Kind::PathMissingError;
        case 4003: return Kind::RenamePathExistsError;
        case 4004: return Kind::PathNotFoundError;
        case 4005: return Kind::PathScopeExceedError;
        case 4006: return Kind::FileDeleteNoPermissionError;
        case 4007: return Kind::FileExistsError;
        case 4008: return Kind::CommandIdMissingError;
        case 4009: return Kind::CommandOutputNotFoundError;
        case 4010: return Kind::FileReadOnlyError;
        case 4013: return Kind::SecurityRiskFileError;
        case 5001: return Kind::ForceSaveFailedError;
        case 5004: return Kind::TerminalLaunchTimeoutError;
        case 5005: return Kind::TerminalProfileDetectFailedError;
        case 5006: return Kind::TerminalInstanceNotFoundError;
        case 5007: return Kind::TerminalProcessIdNotFound;
        case 5008: return Kind::WindowsPowerShellInstalling;
        case 6001: return Kind::AgentExtensionNotFound;
        case 6002: return Kind::AgentExtensionToolNotFound;
        case 6004: return Kind::AgentExtensionMCPServerInitializationFailed;
        case 200001: return Kind::StripeNotConfigured;
        case 200002: return Kind::StripeNoProductsSelected;
        case 200003: return Kind::StripeAPIKeyInvalid;
        case 200004: return Kind::StripeRequestTimeout;
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view IdeCommandError::kind_name() const { return info(kind).name; }

std::string IdeCommandError::display() const {
    switch (kind) {
        case Kind::Unknown: return "unknown error: " + message;
        case Kind::IDECommandError: return "command error: " + message;
        case Kind::ParamsInvalidError: return "Param invalid: " + message + ".";
        case Kind::AgentExtensionMCPRunError: return "MCP tool invocation failed: " + message;
        case Kind::StripeAPIRequestFailed: return "Stripe API request failed: " + message;
        case Kind::IntegrationError: return "Integration error: " + message + ", code: " + std::to_string(code);
        case Kind::IntegrationSystemError:
            return "Integration system error: " + message + ", code: " + std::to_string(code);
        default: return std::string(info(kind).text);
    }
}

std::string IdeCommandError::debug() const {
    std::string out(kind_name());
    switch (kind) {
        case Kind::Unknown:
        case Kind::IntegrationError:
        case Kind::IntegrationSystemError:
            return out + " { code: " + std::to_string(code) + ", message: " + json::debug_quoted(message) + " }";
        case Kind::IDECommandError:
            return out + " { name: " + json::debug_quoted(name) + ", message: " + json::debug_quoted(message) + " }";
        case Kind::AgentExtensionMCPRunError: return out + " { message: " + json::debug_quoted(message) + " }";
        case Kind::ParamsInvalidError:
        case Kind::StripeAPIRequestFailed: return out + "(" + json::debug_quoted(message) + ")";
        default: return out;
    }
}

IdeCommandError from_invoke_error(IdeCommandInvokeError error) {
    IdeCommandError out = IdeCommandError::of(Kind::IDECommandError);
    out.name = std::string(error.name());
    out.message = error.kind == IdeCommandInvokeError::Kind::no_payload ? std::string("no payload")
                                                                        : std::move(error.text);
    return out;
}

std::optional<IdeCommandError> ide_command_error_from_code(std::int32_t code,
                                                           const std::optional<std::string>& error_message) {
    if (code == 0) return std::nullopt;
    if (auto kind = fixed_kind(code)) return IdeCommandError::of(*kind);
    std::string message = error_message.value_or("unknown error");
    auto with_message = [&](Kind kind, std::int32_t kept_code) {
        IdeCommandError e = IdeCommandError::of(kind);
        e.code = kept_code;
        e.message = std::move(message);
        return e;
    };
    if (code == 6003) return with_message(Kind::AgentExtensionMCPRunError, 0);
    if (code == 200005) return with_message(Kind::StripeAPIRequestFailed, 0);
    if (code == 500000) return with_message(Kind::IntegrationSystemError, code);
    if (code >= 400000 && code <= 499999) return with_message(Kind::IntegrationError, code);
    return with_message(Kind::Unknown, code);
}

}  // namespace corvo::ide_command
