#include "command_table.hpp"

#include "json_file.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

namespace corvo::host {
namespace json = boost::json;

namespace {

// A member that may come as a JSON object or as the text of one.
std::expected<json::object, std::string> object_member(const json::value& value, std::string_view what) {
    if (const auto* object = value.if_object()) return *object;
    if (const auto* text = value.if_string()) {
        auto parsed = parse_json(*text);
        if (parsed && parsed->is_object()) return std::move(parsed->as_object());
    }
    return std::unexpected(fmt::format("{} is not an object", what));
}

std::expected<std::string, std::string> command_id_of(const json::object& request) {
    const auto* params = request.if_contains("params");
    const auto* list = params ? params->if_array() : nullptr;
    if (!list || list->empty()) return std::unexpected(std::string("params must be [Packet]"));
    auto packet = object_member(list->front(), "the packet");
    if (!packet) return std::unexpected(packet.error());
    const auto* inner = packet->if_contains("params");
    if (!inner) return std::unexpected(std::string("the packet has no params"));
    auto command = object_member(*inner, "the packet's params");
    if (!command) return std::unexpected(command.error());
    const auto* id = command->if_contains("command_id");
    if (!id || !id->is_string()) return std::unexpected(std::string("command_id is missing or not a string"));
    return std::string(id->as_string());
}

}  // namespace

std::expected<CommandTable, std::string> CommandTable::load(const std::string& path) {
    auto payloads = read_json_object_file(path);
    if (!payloads) return std::unexpected(payloads.error());
    return CommandTable(std::move(*payloads));
}

json::object CommandTable::answer(const json::object& request) const {
    json::object response;
    response["jsonrpc"] = "2.0";
    const auto* id = request.if_contains("id");
    response["id"] = id ? *id : json::value(nullptr);

    auto command_id = command_id_of(request);
    if (!command_id) {
        response["error"] = {{"code", -32602}, {"message", "Invalid params"}, {"data", command_id.error()}};
        return response;
    }
    json::object result;
    if (const auto* payload = payloads_.if_contains(*command_id)) {
        result["base_resp"] = {{"status_code", 0}, {"status_message", "success"}};
        result["results"] = {{"payload", json::serialize(*payload)}};
    } else {
        auto message = fmt::format("unknown command: {}", *command_id);
        result["base_resp"] = {{"status_code", 1}, {"status_message", message}};
        result["results"] = {{"error", message}};
    }
    response["result"] = std::move(result);
    return response;
}

}  // namespace corvo::host
