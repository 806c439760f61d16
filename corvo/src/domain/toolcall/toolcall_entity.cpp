#include "domain/toolcall/toolcall_entity.hpp"

#include "infrastructure/util/object_id.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::toolcall {

ToolcallResult make_toolcall_result(ToolcallStatus status, std::optional<std::string> error_message,
                                    std::optional<boost::json::value> data) {
    ToolcallResult r;
    r.status = status;
    r.error_message = error_message.value_or(std::string());
    r.data = data ? std::move(*data) : boost::json::value(nullptr);
    return r;
}

ToolcallResult default_toolcall_result() { return make_toolcall_result(ToolcallStatus::running); }

ToolcallEntity new_toolcall_entity(std::optional<std::string> id, std::string name, ToolcallStatus status,
                                   std::string params, std::string result, std::string context_text,
                                   std::string caller_text) {
    ToolcallEntity e;
    e.id = id ? std::move(*id) : util::new_object_id();
    e.name = std::move(name);
    e.status = status;
    e.params = std::move(params);
    e.result = std::move(result);
    e.display_params = nullptr;
    e.display_result = json::encode(default_toolcall_result());
    e.context_text = std::move(context_text);
    e.caller_text = std::move(caller_text);
    return e;
}

ToolcallResult format_toolcall_result(std::string_view text) {
    auto parsed = json::from_text<ToolcallResult>(text);
    if (parsed) return std::move(*parsed);
    CORVO_LOG_ERROR("[ToolcallEntity] result format failed with err: {}", parsed.error().message);
    return default_toolcall_result();
}

boost::json::value format_toolcall_params(std::string_view text) {
    auto parsed = json::parse_strict(text, json::default_max_depth);
    if (parsed) return std::move(parsed->value);
    CORVO_LOG_ERROR("[ToolcallEntity] params format failed with err: {}", parsed.error().message);
    return nullptr;
}

std::string compact_json(const boost::json::value& value) { return json::to_text(value); }

}  // namespace corvo::toolcall
