#include "domain/records/toolcall/toolcall_error.hpp"

namespace corvo::toolcall {

std::string ToolcallError::display() const {
    switch (kind) {
        case Kind::System: return "system error: " + message;
        case Kind::FileSizeExceeded: return "file size exceeded: " + message;
        case Kind::InvalidCommand: return "invalid command: " + message;
        case Kind::InvalidParams: return "invalid params: " + message;
        case Kind::ApplyFileError: return "apply file failed: " + message;
        case Kind::CommandError: return "command error: " + message;
        case Kind::MCPError: return "mcp error: " + detail;
        case Kind::UnexpectError: return "unexpect error: " + message;
        case Kind::SearchCodebaseError:
            return "search codebase failed: " + message + " please continue exploring codebase with other tools";
        case Kind::V3ToolExecutionError: return message;
    }
    return message;
}

std::string ToolcallError::telemetry_code() const {
    switch (kind) {
        case Kind::System: return "System";
        case Kind::FileSizeExceeded: return "FileSizeExceeded";
        case Kind::InvalidCommand: return "InvalidCommand";
        case Kind::InvalidParams: return "InvalidParams";
        case Kind::ApplyFileError: return "ApplyFileError";
        case Kind::CommandError: return "CommandError_" + code;
        case Kind::MCPError: return "MCPError_" + code + "_" + message;
        case Kind::UnexpectError: return "UnexpectError_" + code;
        case Kind::SearchCodebaseError: return "SearchCodebaseError";
        case Kind::V3ToolExecutionError: return "V3ToolExecutionError";
    }
    return "System";
}

}  // namespace corvo::toolcall
