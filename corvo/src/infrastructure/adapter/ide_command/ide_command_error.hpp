#pragma once
// The error of the IDE's tool commands: the failure code the IDE put into a tool command reply,
// or a failed exchange with the IDE wrapped as the kind IDECommandError.

#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::ide_command {

struct IdeCommandError {
    enum class Kind {
        Unknown,
        IDECommandError,
        ParamsInvalidError,
        ParamsMissingError,
        PathMissingError,
        RenamePathExistsError,
        PathNotFoundError,
        PathScopeExceedError,
        SecurityRiskFileError,
        FileDeleteNoPermissionError,
        FileExistsError,
        CommandIdMissingError,
        CommandOutputNotFoundError,
        ForceSaveFailedError,
        TerminalLaunchTimeoutError,
        FileReadOnlyError,
        TerminalProfileDetectFailedError,
        TerminalInstanceNotFoundError,
        TerminalProcessIdNotFound,
        WindowsPowerShellInstalling,
        AgentExtensionNotFound,
        AgentExtensionToolNotFound,
        AgentExtensionMCPRunError,
        AgentExtensionMCPServerInitializationFailed,
        StripeNotConfigured,
        StripeNoProductsSelected,
        StripeAPIKeyInvalid,
        StripeRequestTimeout,
        StripeAPIRequestFailed,
        IntegrationError,
        IntegrationSystemError,
    };

    Kind kind = Kind::Unknown;
    std::int32_t code = 0;  // Unknown, IntegrationError, IntegrationSystemError
    std::string name;       // IDECommandError: the name of the failed exchange's kind
    std::string message;    // the kinds that keep a text

    static IdeCommandError of(Kind kind) { return {kind, 0, {}, {}}; }

    std::string_view kind_name() const;
    // "File does not exist.", "unknown error: x", "Integration error: x, code: 400001", ...
    std::string display() const;
    // PathNotFoundError, Unknown { code: 4011, message: "x" }, ParamsInvalidError("x"), ...
    std::string debug() const;

    friend bool operator==(const IdeCommandError&, const IdeCommandError&) = default;
};

// A failed exchange: the kind IDECommandError named after the exchange's error kind, with its
// text ("no payload" for NoPayload).
IdeCommandError from_invoke_error(IdeCommandInvokeError error);

// The error a tool command reply's code stands for; nothing for code 0. A reply without a
// message counts as "unknown error".
std::optional<IdeCommandError> ide_command_error_from_code(std::int32_t code,
                                                           const std::optional<std::string>& error_message);

}  // namespace corvo::ide_command
