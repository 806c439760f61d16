#pragma once
// The plan's prompt component: from its typed inputs (the plan context, the chat context, the code
// context records, the instruction, the agent's role and the render option) it gathers the plan
// prompt inputs, renders the plan loop's prompt and the final input, and hands back the user
// prompt with the render input it was made from.

#include "domain/plan/client_loop/plan_prompt_v2.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "framework/prompt/prompt_provider.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::todo_list {
class TodoListService;
}

namespace corvo::plan::prompt_render {

// The agent mode of the planning node; 1 marks an agent that runs for a parent agent.
struct AgentRole {
    std::uint8_t value = 0;
};
// Only the second text is used: it is appended to the user's first text part.
struct MessageSuffix {
    std::string first;
    std::string second;
    bool flag = false;
};
struct CodeContextData {
    std::optional<std::vector<boost::json::value>> records;
};
struct PlanInstruction {
    std::string text;
};
struct PlanToolList {
    std::vector<PromptTool> tools;
};
struct RenderOption {
    // Kept with the user input in the history.
    std::string text;
    bool user_message_simplify = false;
    bool native_function_call = false;
    bool parallel_tool_calling = false;
    // Store the rendered user input in the history.
    bool save_history = false;
};
struct PlanModeContext {
    std::optional<bool> plan_mode_triggered;
};

struct PlanPromptOutput {
    // The rendered user input; the system message's texts when that is empty.
    std::string user_prompt;
    std::optional<std::string> unused;
    std::optional<std::string> final_input;
    // The session context message's texts, when the turn has one.
    std::optional<std::string> plan_loop_text;
    // The system message's texts.
    std::string system_prompt;
    boost::json::value render_input;
    std::uint32_t prompt_max_tokens = 0;
    std::uint64_t system_prompt_tokens = 0;
    std::uint64_t session_context_tokens = 0;
};

using PlanPromptResult = std::expected<PlanPromptOutput, framework::prompt::PromptProviderError>;

class PlanPrompt {
public:
    PlanPrompt(std::shared_ptr<PlanPromptRenderService> render, std::shared_ptr<LoopHistory> history,
               std::shared_ptr<todo_list::TodoListService> todos, model::SharedModelManager* manager = nullptr)
        : render_(std::move(render)), history_(std::move(history)), todos_(std::move(todos)), manager_(manager) {}

    // "plan_context", "chat_context", "code_context_data", "instruction", "agent_info",
    // "render_option", in this order.
    std::vector<framework::prompt::RequiredEntry> inputs() const;

    // A declared input missing fails with its name before anything renders; another value the
    // render cannot find fails with its type's name; a failed step with "Render error: " and its
    // text.
    boost::asio::awaitable<PlanPromptResult> render(framework::prompt::RenderContext inputs) const;

private:
    std::shared_ptr<PlanPromptRenderService> render_;
    std::shared_ptr<LoopHistory> history_;
    std::shared_ptr<todo_list::TodoListService> todos_;
    model::SharedModelManager* manager_;
};

}  // namespace corvo::plan::prompt_render
