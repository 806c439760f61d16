#include "domain/run_policy/toolcall_messages.hpp"

#include "domain/run_policy/policy_helpers.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json.hpp>
#include <re2/re2.h>

namespace corvo::run_policy {

namespace bj = boost::json;
using history_v2::LLMRawChatMessage;
using history_v2::LLMRawMultiContent;

namespace {

LLMRawMultiContent text_part(std::string text) {
    LLMRawMultiContent part;
    part.type = history_v2::LLMRawContentType::text;
    part.text = std::move(text);
    return part;
}

}  // namespace

std::expected<std::string, std::string> params_to_json_text(const std::optional<bj::value>& params) {
    if (!params) return std::string("null");
    return json::to_text(*params);
}

LLMRawChatMessage build_toolcall_assistant_message(bool native, std::string thought, std::optional<std::string> tool_call_id,
                                                   std::string name, std::optional<bj::value> params,
                                                   std::optional<std::string> raw_params, std::string invoked_by,
                                                   std::optional<history_v2::LLMRawExtraInfo> extra_info) {
    LLMRawChatMessage m;
    m.role = "assistant";
    if (native) {
        if (tool_call_id) {
            std::string arguments;
            if (raw_params) arguments = std::move(*raw_params);
            else arguments = params_to_json_text(params).value_or("{}");
            history_v2::LLMRawToolcallItem item;
            item.index = 0;
            item.id = std::move(*tool_call_id);
            item.type = "function";
            item.function_call.name = std::move(name);
            item.function_call.arguments = std::move(arguments);
            m.tool_calls = std::vector<history_v2::LLMRawToolcallItem>{std::move(item)};
        }
        m.content.push_back(text_part(std::move(thought)));
        m.extra_info = std::move(extra_info);
        return m;
    }
    bj::value value;
    if (params) {
        value = std::move(*params);
    } else {
        auto parsed = json::parse_strict(raw_params ? std::string_view(*raw_params) : std::string_view("{}"),
                                         json::default_max_depth);
        value = parsed ? std::move(parsed->value) : bj::value(bj::object());
    }
    bj::object toolcall;
    toolcall["name"] = name;
    toolcall["thought"] = thought;
    toolcall["params"] = std::move(value);
    bj::object envelope;
    envelope["invoked_by"] = invoked_by;
    envelope["toolcall"] = std::move(toolcall);
    m.content.push_back(text_part(json::to_text(envelope)));
    return m;
}

LLMRawChatMessage build_toolcall_result_message(bool native, std::optional<std::string> tool_call_id,
                                                std::optional<std::string> name, std::vector<LLMRawMultiContent> content) {
    LLMRawChatMessage m;
    m.content = std::move(content);
    if (native) {
        m.role = "tool";
        m.name = std::move(name);
        m.tool_call_id = std::move(tool_call_id);
    } else {
        m.role = "user";
    }
    return m;
}

std::string new_tool_call_id() { return "call_" + random_alphanumeric(24); }

std::string normalize_tool_call_id(std::string_view id) {
    if (id.size() < 10 || id.size() > 64) return new_tool_call_id();
    static const RE2 form("^[a-z][a-zA-Z0-9_]+$");
    if (RE2::FullMatch(id, form)) return std::string(id);
    return new_tool_call_id();
}

}  // namespace corvo::run_policy
