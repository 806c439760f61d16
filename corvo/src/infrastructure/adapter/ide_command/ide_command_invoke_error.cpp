#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::ide_command {

std::string_view IdeCommandInvokeError::name() const {
    switch (kind) {
        case Kind::rpc_error: return "RpcError";
        case Kind::no_payload: return "NoPayload";
        case Kind::payload_error: return "PayloadError";
        case Kind::parse_error: return "ParseError";
    }
    return "NoPayload";
}

std::string IdeCommandInvokeError::display() const {
    switch (kind) {
        case Kind::rpc_error: return "rpc failed: " + text;
        case Kind::no_payload: return "no payload";
        case Kind::payload_error: return "payload error: " + text;
        case Kind::parse_error: return "parse error: " + text;
    }
    return "no payload";
}

std::string IdeCommandInvokeError::debug() const {
    if (kind == Kind::no_payload) return "NoPayload";
    return std::string(name()) + "(" + json::debug_quoted(text) + ")";
}

}  // namespace corvo::ide_command
