#pragma once
// What a v3 planning step hands its prompt formatter: the render context entries (one type each,
// under the names the formatters declare), the formatter that turns them into a `RenderResult`,
// and the prompt provider that yields the agent's formatter.

#include "domain/agent_v3/types/render_cache.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::prompt_provider {

// "render_option"
struct RenderOption {
    std::string agent_run_id;
    bool user_message_simplify = false;
    bool native_function_call = false;
    bool parallel_tool_calling = false;
    // Whether the user-prompt part (the instruction and the plan-mode marker) is rendered.
    bool render_user_prompt = false;
    bool operator==(const RenderOption&) const = default;
};

// "agent_info": 1 when the agent runs as a sub-agent of another agent, else 0.
struct AgentRoleInfo {
    std::uint8_t value = 0;
    bool operator==(const AgentRoleInfo&) const = default;
};

// "code_context_data": the state's code-knowledge-graph variables; absent when it holds none.
struct CodeContextData {
    std::optional<std::vector<boost::json::value>> variables;
    bool operator==(const CodeContextData&) const = default;
};

// "instruction": the texts of the instruction parts, concatenated.
struct InstructionText {
    std::string text;
    bool operator==(const InstructionText&) const = default;
};

// "chat_context"
struct ChatContextEntry {
    chat::SharedChatContextEntity chat_context;
};

// The tool map of the planning step, in its order.
struct StepToolMap {
    framework::tool::DefinitionsMap tools;
};

// The state's plan mode, one byte.
struct PlanModeContext {
    std::uint8_t value = 0;
    bool operator==(const PlanModeContext&) const = default;
};

struct RenderDocumentContext {
    std::optional<ImageInfo> image_info;
    bool has_prd_documents = false;
};

// "plan_context": the plan context of the task, built for each render.
struct PlanContext {
    std::string task_id;  // the agent run id
    std::string chat_session_id;
    std::string user_message_id;
    chat::SharedChatContextEntity chat_context_entity;
    std::shared_ptr<const chat::AgentContext> agent_context;
    chat::SharedCustomModel current_model_info;
};

// The plan context of an agent run over the turn's chat context.
boost::asio::awaitable<PlanContext> new_plan_context(std::string agent_run_id, chat::SharedChatContextEntity chat_context);

// The six entries every render needs, in the order they are checked.
std::vector<framework::prompt::RequiredEntry> v3_required_entries();

using FormatterResult = std::expected<RenderResult, framework::core::PromptProviderError>;

class V3PromptFormatter {
public:
    explicit V3PromptFormatter(std::vector<framework::prompt::RequiredEntry> required = v3_required_entries())
        : required_(std::move(required)) {}
    virtual ~V3PromptFormatter() = default;

    // The formatter's own rendering; the context holds the required entries.
    virtual boost::asio::awaitable<FormatterResult> render(framework::prompt::RenderContext context) = 0;

    // Fails with MissingVariable naming the first missing required entry; renders otherwise.
    boost::asio::awaitable<FormatterResult> checked_render(framework::prompt::RenderContext context);

    const std::vector<framework::prompt::RequiredEntry>& required_entries() const { return required_; }

private:
    std::vector<framework::prompt::RequiredEntry> required_;
};

// A prompt provider that also holds the agent's v3 formatter.
class V3PromptProvider : public framework::prompt::PromptProvider {
public:
    using framework::prompt::PromptProvider::PromptProvider;
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<V3PromptFormatter>, framework::core::PromptProviderError>>
    default_formatter() = 0;
};

// The agent's v3 formatter: the provider's default formatter, or RenderFail
// "No default prompt formatter registered" for a provider that is not a v3 one (or a null one).
boost::asio::awaitable<std::expected<std::shared_ptr<V3PromptFormatter>, framework::core::PromptProviderError>>
default_v3_formatter(std::shared_ptr<framework::prompt::PromptProvider> provider);

}  // namespace corvo::agent_v3::prompt_provider
