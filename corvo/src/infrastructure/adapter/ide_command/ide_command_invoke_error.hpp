#pragma once
// The failure of one IDE command call: the transport or the time-out, JSON writing and reading, a
// reply without a payload, or an error text the IDE put into its reply.

#include <string>
#include <string_view>

namespace corvo::ide_command {

struct IdeCommandInvokeError {
    enum class Kind { rpc_error, no_payload, payload_error, parse_error };

    Kind kind = Kind::no_payload;
    std::string text;  // empty for no_payload

    static IdeCommandInvokeError rpc(std::string text) { return {Kind::rpc_error, std::move(text)}; }
    static IdeCommandInvokeError no_payload() { return {Kind::no_payload, {}}; }
    static IdeCommandInvokeError payload(std::string text) { return {Kind::payload_error, std::move(text)}; }
    static IdeCommandInvokeError parse(std::string text) { return {Kind::parse_error, std::move(text)}; }

    // "RpcError", "NoPayload", "PayloadError", "ParseError".
    std::string_view name() const;
    // "rpc failed: x", "no payload", "payload error: x", "parse error: x".
    std::string display() const;
    // RpcError("x"), NoPayload, PayloadError("x"), ParseError("x").
    std::string debug() const;

    friend bool operator==(const IdeCommandInvokeError&, const IdeCommandInvokeError&) = default;
};

}  // namespace corvo::ide_command
