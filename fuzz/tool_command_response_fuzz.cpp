// The IDE's reply envelope with an optional-text payload, read from arbitrary bytes: a reply that
// reads must write and read back to the same values.

#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reply = corvo::ide_command::parse_tool_command_response(text);
    if (!reply) {
        if (reply.error().message.empty()) __builtin_trap();
        return 0;
    }
    auto again = corvo::ide_command::parse_tool_command_response(corvo::json::to_json_text(*reply));
    if (!again || again->code != reply->code || again->error_message != reply->error_message ||
        (reply->code == 0 && again->data != reply->data))
        __builtin_trap();
    return 0;
}
