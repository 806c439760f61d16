#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

namespace corvo::ide_command {

std::expected<OptionalTextResponse, json::DecodeError> parse_tool_command_response(std::string_view text) {
    return deserialize_tool_command_response<std::optional<std::string>>(text);
}

}  // namespace corvo::ide_command
