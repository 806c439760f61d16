#pragma once
// The steps the formatters of the agent processes share: the variables of the workspace folders
// and of the skill switches, the user input budget, and the end of a format call (saving the user
// message, the raw render input, the formatted prompt).

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"
#include "framework/prompt/prompt_formatter.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_process_v3 {

framework::prompt::PromptProviderError formatter_failure(std::string text);

// The failure naming the missing input's type.
template <class T>
framework::prompt::PromptProviderError missing_input() {
    return formatter_failure(framework::global_type_name<T>());
}

// The custom agent's id when the turn's agent is one ("" when its definition names none).
std::optional<std::string> custom_agent_id(const chat::ChatContextEntity& chat);
// The custom agent's tool groups hold the terminal group.
bool has_terminal_group(const chat::ChatContextEntity& chat);

RendererServices renderer_services(const FormatterServices& services);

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

}  // namespace corvo::agent_process_v3
