#pragma once
// The steps the formatters of the agent processes share: their declared and read inputs, the
// variables of the workspace folders, the skill switches, the custom agent and plan mode, the user
// input budget, and the end of a format call (the renders, saving the user message, the raw render
// input, the formatted prompt). Also the provider both processes hand their formatter out by.

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"
#include "framework/prompt/prompt_formatter.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

framework::prompt::PromptProviderError formatter_failure(std::string text);

// The failure naming the missing input's type.
template <class T>
framework::prompt::PromptProviderError missing_input() {
    return formatter_failure(framework::global_type_name<T>());
}

// The inputs both formatters declare, in order: plan_context, chat_context, code_context_data,
// instruction, agent_info, render_option.
std::vector<framework::prompt::RequiredEntry> formatter_input_keys();

// What a format call reads from its inputs.
struct FormatInputs {
    agent_v3::AgentRole role{};
    chat::SharedChatContextEntity chat;
    agent_v3::PromptPlanContext plan;  // taken from the inputs: its query goes to the entity
    agent_v3::PromptRenderOption option;
    agent_v3::PlanModeContext plan_mode;
    const agent_v3::SubAgentInstruction* instruction = nullptr;  // in the inputs; may be absent
    std::shared_ptr<const chat::AgentContext> agent_context;     // the plan's, else an empty one
    chat::SharedCustomModel model;                                // the plan's
    const model::ModelExtraConfig* extra = nullptr;               // the model's configuration

    std::uint8_t role_code() const { return static_cast<std::uint8_t>(role); }
    // The instruction a sub-agent's parent gave ("" when none).
    std::string instruction_text() const { return instruction ? instruction->value : std::string(); }
};

// Fails naming the first missing input's type, in this order: the role, the chat context, the
// plan context, the render option, the plan mode.
std::expected<FormatInputs, framework::prompt::PromptProviderError> read_format_inputs(
    framework::prompt::PromptInputs& inputs);

// The custom agent's id when the turn's agent is one ("" when its definition names none).
std::optional<std::string> custom_agent_id(const chat::ChatContextEntity& chat);
// The custom agent's tool groups hold the terminal group.
bool has_terminal_group(const chat::ChatContextEntity& chat);

RendererServices renderer_services(const FormatterServices& services);

// is_custom_agent and enable_terminal_tool for a custom agent, its custom_agent_prompt, and
// enable_search_replace_apply_in_chat when the model turns it on.
boost::asio::awaitable<void> add_custom_agent_variables(PromptVariables& variables, chat::SharedChatContextEntity chat,
                                                        std::optional<std::string> custom_id,
                                                        const model::ModelExtraConfig* extra);

// What becomes of the plan recorded for the session once a turn has left plan mode.
enum class LeftPlanMode {
    forget_plan,        // removed at once
    clear_once_stored,  // kept until the turn that left plan mode is stored
};
// plan_mode_triggered in plan mode; else the session's recorded plan goes as `left` says.
void add_plan_mode_variable(PromptVariables& variables, const agent_v3::PlanModeContext& plan_mode,
                            const chat::ChatContextEntity& chat, LeftPlanMode left);

// workspace_folder, workspace_folders and the "#Workspace " expansion of the user input.
void add_workspace_variables(PromptEntity& entity, const chat::AgentContext& context, const chat::ChatContextEntity& chat);
// enable_skill_tool and enable_knowledge_tool, each when its switch is on and a folder has one.
void add_skill_variables(PromptVariables& variables, const chat::AgentContext& context,
                         const model::ModelExtraConfig* extra);

// The user input token limit of the turn's model.
std::uint32_t user_input_token_limit(const chat::SharedCustomModel& model);
// The user input budget: from the reserve of a first message, else from the history's compressed
// usage (the minimum when it cannot be read).
boost::asio::awaitable<std::uint32_t> user_input_budget(std::uint32_t limit, bool first_message,
                                                        std::shared_ptr<PromptHistory> history,
                                                        chat::AgentContext context, chat::SharedChatContextEntity chat,
                                                        std::vector<std::string> message_ids,
                                                        const model::ModelExtraConfig* extra);

// What the end of a format call reads.
struct FormatEnd {
    RenderedMessage system;
    std::vector<RenderedMessage> user_messages;
    agent_v3::PromptRenderOption option;
    std::uint32_t limit = 0;
    std::optional<std::uint32_t> budget;
    std::string user_message_id;
    std::vector<std::string> history_message_ids;
    bool is_sub_agent = false;
    std::string agent_id;  // the custom agent's, else the chat's agent
};

// Logs the render, saves the user message through the history, adds the raw render input when the
// model collects it, and assembles the formatted prompt.
boost::asio::awaitable<framework::prompt::FormatResult> finish_format(
    FormatEnd end, std::shared_ptr<const PromptEntity> entity, std::shared_ptr<PromptHistory> history,
    chat::AgentContext context, chat::SharedChatContextEntity chat, const model::ModelExtraConfig* extra);

// The renders (the system prompt; the user input within `budget` when the call renders it), then
// finish_format; the saved message names the custom agent, else the chat's agent.
boost::asio::awaitable<framework::prompt::FormatResult> render_and_finish(
    PromptRenderer renderer, FormatInputs in, std::shared_ptr<const PromptEntity> entity,
    std::uint32_t limit, std::optional<std::uint32_t> budget, std::optional<std::string> custom_id,
    std::shared_ptr<PromptHistory> history);

// A provider that hands out its formatters by name ("default" is the one the agents ask for);
// renders of the old interface and templates are not offered.
class FormatterPromptProvider : public framework::prompt::PromptProvider {
public:
    using Formatters = std::map<std::string, std::shared_ptr<framework::prompt::PromptFormatter>>;
    // `provider_name` names the provider in its "not implemented" texts.
    FormatterPromptProvider(std::string_view provider_name, Formatters formatters)
        : provider_name_(provider_name), formatters_(std::move(formatters)) {}

    boost::asio::awaitable<framework::prompt::PromptResult> render(framework::prompt::RenderContext context) override;
    boost::asio::awaitable<framework::prompt::PromptResult> get_prompt_template(std::string name) override;
    boost::asio::awaitable<std::expected<std::shared_ptr<framework::prompt::PromptFormatter>,
                                         framework::prompt::PromptProviderError>>
    get_default_formatter() override;

private:
    std::string_view provider_name_;
    Formatters formatters_;
};

// The provider with its one formatter under "default".
template <class Provider, class Formatter>
std::shared_ptr<framework::prompt::PromptProvider> provider_with_default_formatter(FormatterServices services) {
    FormatterPromptProvider::Formatters formatters;
    formatters.emplace("default", std::make_shared<Formatter>(std::move(services)));
    return std::make_shared<Provider>(std::move(formatters));
}

}  // namespace corvo::agent_process_v3
