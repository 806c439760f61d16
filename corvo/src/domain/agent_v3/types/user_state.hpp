#pragma once
// The graph state of a v3 agent run and the records nested in it, as the framework stores it.

#include "domain/agent_v3/types/render_cache.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "framework/dyn_data.hpp"
#include "framework/message.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::agent_v3 {

struct FallbackModelReplanState {
    std::int32_t turns = 0;
    std::int32_t limit = 0;
};
CORVO_JSON_RECORD(FallbackModelReplanState, (), (turns, limit))

// Written "auto", "none" and "required".
enum class ToolChoiceMode { automatic, none, required };

struct ToolChoiceToolItem {
    std::string type;
    std::string name;
};
CORVO_JSON_RECORD(ToolChoiceToolItem, (), (type, name))

// mode, name and tools are left out when absent.
struct ToolChoiceFullMode {
    std::string type;
    std::optional<ToolChoiceMode> mode;
    std::optional<std::string> name;
    std::optional<std::vector<ToolChoiceToolItem>> tools;
};
CORVO_JSON_RECORD(ToolChoiceFullMode, (), (type, mode, name, tools))

// A bare mode text or a full object; the JSON shape tells which.
using ToolChoice = std::variant<ToolChoiceMode, ToolChoiceFullMode>;

struct ImageInfo {
    std::string description;
    std::string ocr;
};
CORVO_JSON_RECORD(ImageInfo, (), (description, ocr))

struct UserState {
    std::optional<std::vector<boost::json::value>> ckg_variables;
    bool should_finished = false;
    bool should_summary_return = false;
    std::uint32_t error_retry_count = 0;
    std::int32_t turns = 0;
    bool first_turn = false;
    bool has_render_user_prompt = false;
    std::uint32_t prompt_too_long_count = 0;
    bool plan_mode = false;
    std::optional<RenderCache> render_cache;  // shared by copies of the state
    std::vector<framework::ToolCall> pending_tool_call;
    std::string pending_generation;
    bool skip_toolcall_interrupt = false;
    std::optional<FallbackModelReplanState> replan_once_state;
    std::optional<ToolChoice> tool_choice;
    std::optional<chat::TokenUsage> last_turn_token_usage;
    std::optional<ImageInfo> image_info;
    std::optional<std::string> last_agent_finish_summary;
    ToolCallStore toolcall_store = make_toolcall_store();  // shared by copies of the state

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(UserState);
};
CORVO_JSON_RECORD(UserState, (),
                  (ckg_variables, should_finished, should_summary_return, error_retry_count, turns, first_turn,
                   has_render_user_prompt, prompt_too_long_count, plan_mode, render_cache, pending_tool_call,
                   pending_generation, skip_toolcall_interrupt, replan_once_state, tool_choice, last_turn_token_usage,
                   image_info, last_agent_finish_summary, toolcall_store))
constexpr json::RecordOptions corvo_json_options(const UserState*) { return {.null_for_absent = true}; }

// The framework's serializer of a type-erased graph state holding a UserState.
std::expected<boost::json::value, std::string> serialize_user_state(const framework::DynData& state);

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<agent_v3::ToolChoiceMode> {
    static Result<agent_v3::ToolChoiceMode> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(agent_v3::ToolChoiceMode mode);
};

template <>
struct Codec<agent_v3::ToolChoice> {
    static Result<agent_v3::ToolChoice> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::ToolChoice& choice);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::FallbackModelReplanState);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ToolChoiceToolItem);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ToolChoiceFullMode);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ImageInfo);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::UserState);
