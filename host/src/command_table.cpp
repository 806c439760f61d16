#include "command_table.hpp"

#include "json_file.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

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

// The command request inside an "execute_command" call: {"command_id", "args", ...}.
std::expected<json::object, std::string> command_of(const json::object& request) {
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
    return std::move(*command);
}

// The command's arguments: the JSON text of the first element of "args", an object or (for a
// batch) an array; none gives {}.
json::value command_args(const json::object& command) {
    const auto* args = command.if_contains("args");
    const auto* list = args ? args->if_array() : nullptr;
    if (!list || list->empty() || !list->front().is_string()) return json::object{};
    auto parsed = parse_json(list->front().as_string());
    if (parsed && (parsed->is_object() || parsed->is_array())) return std::move(*parsed);
    return json::object{};
}

}  // namespace

std::expected<CommandTable, std::string> CommandTable::load(const std::string& path) {
    auto payloads = read_json_object_file(path);
    if (!payloads) return std::unexpected(payloads.error());
    return CommandTable(std::move(*payloads));
}

namespace {

// The payload as JSON text. What the IDE hands over is UTF-8 text, and the library refuses a line
// that is not: bytes of a file or file name that are no UTF-8 become U+FFFD (JSON's own characters
// are ASCII, so the text stays JSON).
json::object success(const json::value& payload) {
    std::string text = json::serialize(payload);
    if (!corvo::json::is_valid_utf8(text)) text = corvo::json::utf8_lossy(text);
    json::object result;
    result["base_resp"] = {{"status_code", 0}, {"status_message", "success"}};
    result["results"] = {{"payload", std::move(text)}};
    return result;
}

json::object failure(std::int64_t status_code, const std::string& message) {
    json::object result;
    result["base_resp"] = {{"status_code", status_code}, {"status_message", message}};
    result["results"] = {{"error", message}};
    return result;
}

// Whether every member of `when` equals the argument's member of that name (null: absent or null).
bool case_matches(const json::object& when, const json::value& args) {
    const auto* given = args.if_object();
    for (const auto& [key, wanted] : when) {
        const auto* found = given ? given->if_contains(key) : nullptr;
        if (wanted.is_null() ? (found && !found->is_null()) : (!found || *found != wanted)) return false;
    }
    return true;
}

// The answer a scripted entry asks for; a script it does not know fails the call with that text.
CommandAnswer scripted(const json::object& script, const std::string& command_id, const json::value& args) {
    const auto* kind = script.if_contains("reply");
    std::string_view reply = kind && kind->is_string() ? std::string_view(kind->as_string()) : std::string_view();
    CommandAnswer out;
    if (reply == "stall") {
        out.delivery = Delivery::never;
    } else if (reply == "error") {
        const auto* code = script.if_contains("status_code");
        const auto* message = script.if_contains("message");
        out.response["result"] = failure(code && code->is_int64() ? code->as_int64() : 1,
                                         message && message->is_string() ? std::string(message->as_string())
                                                                         : fmt::format("{} failed", command_id));
    } else if (reply == "missing_results") {
        out.response["result"] = json::object{{"base_resp", {{"status_code", 0}, {"status_message", "success"}}}};
    } else if (reply == "late") {
        const auto* payload = script.if_contains("payload");
        out.delivery = Delivery::after_next;
        out.response["result"] = success(payload ? *payload : json::value(nullptr));
    } else if (reply == "cases") {
        const auto* cases = script.if_contains("cases");
        const json::value* chosen = nullptr;
        if (cases && cases->is_array())
            for (const auto& c : cases->as_array()) {
                const auto* entry = c.if_object();
                const auto* when = entry ? entry->if_contains("when") : nullptr;
                if (!when || !when->is_object() || !case_matches(when->as_object(), args)) continue;
                chosen = entry->if_contains("payload");
                break;
            }
        if (chosen) out.response["result"] = success(*chosen);
        else out.response["result"] = failure(1, fmt::format("no case of {} matches its arguments", command_id));
    } else {
        out.response["result"] = failure(1, fmt::format("unknown script for {}: {}", command_id, reply));
    }
    return out;
}

}  // namespace

CommandAnswer CommandTable::reply(const json::object& request) const {
    CommandAnswer out;
    const auto* id = request.if_contains("id");
    json::object head{{"jsonrpc", "2.0"}, {"id", id ? *id : json::value(nullptr)}};

    auto command = command_of(request);
    if (!command) {
        out.response = head;
        out.response["error"] = {{"code", -32602}, {"message", "Invalid params"}, {"data", command.error()}};
        return out;
    }
    const std::string command_id(command->at("command_id").as_string());
    // An id in the table is answered from there, also when the workspace performs it.
    std::optional<json::value> performed;
    if (workspace_ && !payloads_.contains(command_id)) performed = workspace_->perform(command_id, command_args(*command));
    const auto* payload = performed ? &*performed : payloads_.if_contains(command_id);
    const auto* entry = payload ? payload->if_object() : nullptr;
    const auto* script = !performed && entry && entry->size() == 1 ? entry->if_contains("$corvo_host") : nullptr;
    if (script && script->is_object()) {
        out = scripted(script->as_object(), command_id, command_args(*command));
    } else if (payload) {
        out.response["result"] = success(*payload);
    } else {
        out.response["result"] = failure(1, fmt::format("unknown command: {}", command_id));
    }
    // The envelope's keys in their order: jsonrpc, id, then result.
    if (auto* result = out.response.if_contains("result")) head["result"] = std::move(*result);
    out.response = std::move(head);
    return out;
}

}  // namespace corvo::host
