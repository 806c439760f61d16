#pragma once
// The error of a tool's run: ten kinds, each with the text the model is shown (its display text)
// and the code reported in telemetry.

#include <string>

namespace corvo::toolcall {

struct ToolcallError {
    enum class Kind {
        System,
        FileSizeExceeded,
        InvalidCommand,
        InvalidParams,
        ApplyFileError,
        CommandError,         // code, message
        MCPError,             // code (server), message (tool), detail
        UnexpectError,        // code, message
        SearchCodebaseError,
        V3ToolExecutionError,
    };
    Kind kind = Kind::System;
    std::string message;  // the one text of the single-text kinds
    std::string code;     // CommandError, UnexpectError; the first text of MCPError
    std::string detail;   // the third text of MCPError

    static ToolcallError of(Kind kind, std::string message) { return {kind, std::move(message), {}, {}}; }
    static ToolcallError system(std::string message) { return of(Kind::System, std::move(message)); }
    static ToolcallError invalid_params(std::string message) { return of(Kind::InvalidParams, std::move(message)); }
    static ToolcallError command(std::string code, std::string message) {
        return {Kind::CommandError, std::move(message), std::move(code), {}};
    }
    static ToolcallError unexpect(std::string code, std::string message) {
        return {Kind::UnexpectError, std::move(message), std::move(code), {}};
    }
    static ToolcallError mcp(std::string first, std::string second, std::string third) {
        return {Kind::MCPError, std::move(second), std::move(first), std::move(third)};
    }

    // "system error: x", "command error: <message>", ...
    std::string display() const;
    // "System", "CommandError_<code>", "MCPError_<first>_<second>", ...
    std::string telemetry_code() const;

    friend bool operator==(const ToolcallError&, const ToolcallError&) = default;
};

}  // namespace corvo::toolcall
