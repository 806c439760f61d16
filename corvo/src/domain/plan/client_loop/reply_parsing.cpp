/*
 * Turns model output into the calls the loop works with. A text reply is repaired and decoded into
 * a response record, and response_calls then takes the list of calls out of it; streamed native
 * calls are instead merged entry by entry, and map_native_call rewrites a finished one by its
 * function name. The remaining functions derive the finish check, the request scene and the
 * request category from a name or an agent type. No state is kept between calls: the entries and
 * maps belong to the caller.
 */
#include "domain/plan/client_loop/reply_parsing.hpp"

#include "infrastructure/json_repair/json_repair.hpp"


namespace corvo::plan {

namespace bj = boost::json;
using agent_v3::AgentType;
using model::AgentScene;

// The list wins whenever it is present, even when empty: a response with an empty list and a
// single call yields no calls.
std::vector<ParsedToolcall> response_calls(const PlanItemLLMResponse& response) {
    if (response.toolcalls) return *response.toolcalls;
    if (response.toolcall) return {*response.toolcall};
    return {};
}

// Leaves moved-from calls behind in the response, so they must not be read again; its assistant
// text is untouched.
std::vector<ParsedToolcall> response_calls(PlanItemLLMResponse&& response) {
    if (response.toolcalls) return std::move(*response.toolcalls);
    std::vector<ParsedToolcall> calls;
    // Moved in: a list built from braces would copy the call, its text and its arguments.
    if (response.toolcall) calls.push_back(std::move(*response.toolcall));
    return calls;
}

void merge_tool_call_deltas(std::vector<StreamedToolcall>& entries,
                            const std::vector<adapter::OutputEventToolCall>& deltas) {
    for (const auto& delta : deltas) {
        const std::uint64_t index = delta.index;
        // Indexes may skip ahead: a first delta with index 2 creates entries 0, 1 and 2, and the
        // first two stay unfilled until their own deltas come. An entry's position therefore
        // equals its index.
        while (entries.size() <= index) {
            StreamedToolcall empty;
            empty.index = entries.size();
            entries.push_back(std::move(empty));
        }
        StreamedToolcall& entry = entries[index];
        // The flag tells a placeholder from an entry that was reached with empty fields. Argument
        // pieces {"a" and :1} then join to {"a":1}, so the text is complete JSON only after the
        // last delta.
        if (!entry.filled) {
            entry.id = delta.id;
            entry.name = delta.function_call.name;
            entry.arguments = delta.function_call.arguments;
            entry.filled = true;
            continue;
        }
        if (entry.id.empty()) entry.id = delta.id;
        if (entry.name.empty()) entry.name = delta.function_call.name;
        entry.arguments += delta.function_call.arguments;
    }
}

std::string text_excerpt(std::string_view text) {
    constexpr std::size_t limit = 1024;
    if (text.size() <= limit) return std::string(text);
    // The byte at this position is the first one left out, and it exists because the text is
    // longer than the limit. A three-byte character starting at 1023 has a continuation byte at
    // 1024, so the cut moves back to 1023.
    std::size_t end = limit;
    // A UTF-8 continuation byte at the cut means the character started before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

template <class T>
std::expected<T, LocalReadError> read_model_json_locally(std::string_view text) {
    auto repaired = json_repair::repair_json(text);
    if (!repaired)
        return std::unexpected(LocalReadError{LocalReadFailure::repair_failed, "invalid json: " + repaired.error().text()});
    auto decoded = json::from_text<T>(*repaired);
    if (!decoded) return std::unexpected(LocalReadError{LocalReadFailure::decode_failed, decoded.error().message});
    return std::move(*decoded);
}
// The template body is visible only in this file, so each target type used elsewhere needs its own
// instantiation here.
template std::expected<PlanItemLLMResponse, LocalReadError> read_model_json_locally<PlanItemLLMResponse>(std::string_view);
template std::expected<bj::value, LocalReadError> read_model_json_locally<bj::value>(std::string_view);

bool model_repair_allowed(std::string_view text) { return !text.empty() && (text[0] == '{' || text[0] == '['); }

ParsedToolcall map_native_call(std::string name, bj::value params, std::string thought, const FunctionMaps& maps) {
    // The prefix only selects which map to search. A prefixed name that is missing from its map
    // falls through to the last return and keeps its name and arguments.
    if (name.starts_with("mcp_")) {
        if (auto it = maps.mcp.find(name); it != maps.mcp.end()) {
            bj::object p;
            p["server_name"] = it->second.first;
            p["tool_name"] = it->second.second;
            // Wraps the arguments: {"q":1} for a function mapped to (s, t) becomes server_name s,
            // tool_name t and args {"q":1}. build_tools_result_v2 looks for the same "args" key
            // when it records a native call.
            p["args"] = std::move(params);
            return {"run_mcp", std::move(thought), std::move(p)};
        }
    } else if (name.starts_with("agent_")) {
        if (auto it = maps.agents.find(name); it != maps.agents.end()) {
            bj::object p;
            p["agent_id"] = it->second;
            p["args"] = std::move(params);
            return {"run_agent", std::move(thought), std::move(p)};
        }
    }
    return {std::move(name), std::move(thought), std::move(params)};
}

PlanItemLLMResponse plain_answer_response(std::string text, bool is_finish, const std::string& finish_tool) {
    PlanItemLLMResponse response;
    if (is_finish) {
        bj::object params;
        params["summary"] = std::move(text);
        response.toolcall = ParsedToolcall{finish_tool, "", std::move(params)};
    } else {
        response.toolcall = ParsedToolcall{"", std::move(text), nullptr};
    }
    return response;
}

bool is_finishing_tool_name(std::string_view name) {
    return name == "finish" || name == "agent_finish" || name == "response_to_user";
}

AgentScene request_scene_of_agent_type(AgentType type) {
    switch (type) {
        case AgentType::chat: return AgentScene::chat;
        case AgentType::inline_chat: return AgentScene::inline_chat;
        case AgentType::ui_builder:
        case AgentType::ui_builder_requirement:
        case AgentType::ui_builder_project_preparation:
        case AgentType::ui_builder_coding:
        case AgentType::ui_builder_dev: return AgentScene::ui_builder_v2;
        case AgentType::vond_coder:
        case AgentType::search: return AgentScene::vond_coder;
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3:
        case AgentType::custom_v3: return AgentScene::builder_v3;
        case AgentType::chat_v3: return AgentScene::chat_v3;
        case AgentType::vond_builder:
        case AgentType::vond_builder_search:
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_dev:
        case AgentType::vond_builder_web_development: return AgentScene::vond_builder;
        case AgentType::refactor_scoper:
        case AgentType::refactor_finder:
        case AgentType::refactor_planner:
        case AgentType::refactor_incrementer: return AgentScene::refactor;
        case AgentType::code_reviewer: return AgentScene::code_reviewer;
        case AgentType::code_review_summary: return AgentScene::code_review_summary;
        // An agent type added without its own case lands here without any error.
        default: return AgentScene::builder;
    }
}

std::uint8_t request_category_of_agent_type(AgentType type) {
    // The ranges below compare numeric codes, so renumbering the enumerators of AgentType changes
    // the categories. Code 8 gives 0, 19 gives 1, 12 gives 2 and 16 gives 3.
    const auto code = static_cast<std::uint8_t>(type);
    if (code >= 6 && code <= 10) return 0;
    if (code >= 17 && code <= 22) return 1;
    if (code == 11 || code == 12) return 2;
    return 3;
}

}  // namespace corvo::plan
