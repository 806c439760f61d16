#pragma once
// The plan prompt inputs of a turn (`render_system_prompt`): the agent's identity and language,
// the response schema, the switches, the memento and what the memory and rule sources give.
// A source that is not given leaves its fields at their defaults.

#include "domain/model/model_manager.hpp"
#include "domain/plan/prompt_render/plan_prompt_render_service.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::plan::prompt_render {

// The longest project memento a prompt carries, in characters.
inline constexpr std::uint32_t memento_char_limit = 2000;

struct MementoTexts {
    std::string text;
    std::uint32_t origin_length = 0;
    std::uint32_t cut_length = 0;
    bool cut = false;
};
// Cuts the memento to the limit, counting characters (not bytes).
MementoTexts cut_memento(std::string_view memento, std::uint32_t limit = memento_char_limit);

struct McpServerPrompt {
    std::string name;
    std::string description;
    bool enabled = true;
};

struct SystemPromptSources {
    // The project's memento; an error fails the render, nothing is no memento.
    std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>(chat::AgentContext)>
        project_memento;
    // The memory service's background-command text.
    std::function<boost::asio::awaitable<std::string>(chat::AgentContext)> memory_info;
    // The workspace rule text and the global one.
    std::function<boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>>(chat::AgentContext)> rules;
    // The IDE's prompt-selected-code switch.
    std::function<boost::asio::awaitable<std::optional<bool>>(chat::AgentContext)> prompt_selected_code;
    // The wire name of a tool under the tool-call service's naming; without it the name as given.
    std::function<std::string(std::string_view)> tool_wire_name;
    // The texts of a turn's tools, by name; without it the texts stay empty.
    std::function<boost::asio::awaitable<ToolTexts>(chat::AgentContext, chat::SharedChatContextEntity,
                                                    std::vector<std::string>)>
        tool_texts;
};

struct SystemPromptRequest {
    chat::AgentContext agent_context;
    chat::SharedChatContextEntity entity;
    std::vector<chat::StandardChatMessagePart> content;
    context::Context render_context;
    std::optional<std::vector<McpServerPrompt>> mcp_servers;
    std::optional<std::vector<boost::json::value>> carried_records;
    std::optional<std::string> parent_agent_instruction;
    ToolTexts tool_texts;
    bool native_function_call = false;
    bool enable_parallel_tool_calling = false;
    bool user_message_simplify = false;
    // enable_todo_list, empty_todo_list, is_user_clear_todo_list, is_not_updated_todo_list_recently
    std::array<bool, 4> todo_flags{};
    std::optional<bool> plan_mode_triggered;
    // The agent's mode for this render (1: a run for a parent agent); it picks the finish tool.
    std::uint8_t agent_mode = 0;
    // Whether the prompt lists the agent's sub-agents.
    bool sub_agents = false;
    // The finish tool the caller answers to; without one, the turn's agent's for `agent_mode`.
    std::optional<std::string> finish_tool_name;
    // The workspace context the turn retrieved, carried as given.
    std::optional<std::string> workspace_context;
};

boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> render_system_prompt(
    model::SharedModelManager* manager, SystemPromptSources sources, SystemPromptRequest request);

struct PrepareSystemPromptRequest {
    // Its tool texts are built from `tools`.
    SystemPromptRequest system;
    std::vector<std::string> tools;
};

// The tool texts of the turn (none when the turn is decoupled), then `render_system_prompt` with
// plan mode not triggered.
boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> prepare_system_prompt(
    model::SharedModelManager* manager, SystemPromptSources sources, PrepareSystemPromptRequest request);

// The plan side's prompt rendering over the model manager (none: every model renders with the
// local templates) and the turn's sources.
class PlanPromptRenderService {
public:
    virtual ~PlanPromptRenderService() = default;
    virtual boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> prepare_system_prompt(
        PrepareSystemPromptRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> render_system_prompt(
        SystemPromptRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<RenderedPlanPrompt, std::string>> render_with_options(
        RenderWithOptionsRequest request) = 0;
};

class PlanPromptRenderServiceImpl final : public PlanPromptRenderService {
public:
    explicit PlanPromptRenderServiceImpl(model::SharedModelManager* manager, SystemPromptSources sources = {})
        : manager_(manager), sources_(std::move(sources)) {}
    boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> prepare_system_prompt(
        PrepareSystemPromptRequest request) override;
    boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> render_system_prompt(
        SystemPromptRequest request) override;
    boost::asio::awaitable<std::expected<RenderedPlanPrompt, std::string>> render_with_options(
        RenderWithOptionsRequest request) override;

private:
    model::SharedModelManager* manager_;
    SystemPromptSources sources_;
};

}  // namespace corvo::plan::prompt_render
