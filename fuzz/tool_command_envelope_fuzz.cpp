// The IDE's reply envelope read from arbitrary bytes under each shape of payload: a failure
// carries a message, and a reply that reads writes and reads back to the same values.

#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace {

namespace ic = corvo::ide_command;

template <class T>
void read_back(std::string_view text) {
    auto reply = ic::deserialize_tool_command_response<T>(text);
    if (!reply) {
        if (reply.error().message.empty()) __builtin_trap();
        return;
    }
    auto written = corvo::json::to_json_text(*reply);
    auto again = ic::deserialize_tool_command_response<T>(written);
    if (!again || corvo::json::to_json_text(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_back<ic::FileDiffResult>(text);
    read_back<std::optional<ic::GetDocumentByUriResponse>>(text);
    read_back<std::vector<ic::ListItem>>(text);
    read_back<std::optional<std::vector<ic::FileDiffResult>>>(text);
    read_back<bool>(text);
    read_back<std::optional<std::string>>(text);
    read_back<ic::NoData>(text);
    read_back<boost::json::value>(text);
    return 0;
}
