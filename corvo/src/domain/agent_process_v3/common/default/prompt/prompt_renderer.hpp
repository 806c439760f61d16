#pragma once
// The renderer of one turn's prompt: the system message from the prompt type's base template, the
// user message from its user input templates with the snippets placed by name and the context
// items in front (within the token budget), and a finished sub-agent's result. Templates the model
// catalogue holds for the turn's model win over the built-in ones.

#include "domain/agent_process_v3/common/default/prompt/prompt_entity.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

enum class PromptType : std::uint8_t { master_agent, search_agent, compact_prompt, custom_sub_agent };
// "VondCoderMasterAgent", "VondCoderSearchAgent", "VondCoderCompactPrompt", "VondCoderCustomSubAgent".
std::string_view prompt_type_display(PromptType type);

// The prompt types of the vond builder process.
enum class VondBuilderPromptType : std::uint8_t {
    master_agent,
    search_agent,
    document_agent,
    project_preparation_agent,
    web_development_agent,
    compact_prompt,
};
// "VondBuilderMasterAgent", "VondBuilderSearchAgent", "VondBuilderDocumentAgent",
// "VondBuilderProjectPreparationAgent", "VondBuilderWebDevelopmentAgent", "VondBuilderCompactPrompt".
std::string_view prompt_type_display(VondBuilderPromptType type);

// Whose templates a renderer reads: the common (vond coder) set or the vond builder set. The
// builder's renderer writes no log lines of its own and ends the context items after the selected
// snippets when the recorded-call templates are missing.
enum class PromptProcess : std::uint8_t { vond_coder, vond_builder };

struct PromptTypeTemplate {
    std::string base_prompt;
    std::vector<std::string> user_input_templates;
    std::optional<std::string> sub_agent_result;
};

// A rendered message: its role and its parts (text parts and the user's own parts).
struct RenderedMessage {
    std::string role;
    std::vector<UserQueryPart> parts;
};

inline constexpr std::size_t default_snippet_content_max_chars = 50000;
inline constexpr std::int32_t unlimited_budget = 2147483647;

struct RenderedMentions {
    std::vector<UserQueryPart> parts;
    std::int64_t charged = 0;
};

// The local estimate of a text's tokens.
std::uint32_t text_tokens(std::string_view text);

// The text itself when it has at most `limit` characters (code points), else the empty text.
std::string limit_snippet_chars(std::string text, std::size_t limit);

struct RendererServices {
    std::shared_ptr<model::SharedModelManager> model_manager;  // null: built-in templates only
    RuleLookup rules;
    std::shared_ptr<ToolCallReplay> replay;
};

class PromptRenderer {
public:
    PromptRenderer(chat::SharedChatContextEntity chat_context, std::shared_ptr<const chat::AgentContext> agent_context,
                   chat::SharedCustomModel model, PromptType prompt_type, std::uint8_t agent_role,
                   RendererServices services);
    // Over the vond builder templates.
    PromptRenderer(chat::SharedChatContextEntity chat_context, std::shared_ptr<const chat::AgentContext> agent_context,
                   chat::SharedCustomModel model, VondBuilderPromptType prompt_type, std::uint8_t agent_role,
                   RendererServices services);

    boost::asio::awaitable<std::expected<RenderedMessage, std::string>> render_system_prompt(
        std::shared_ptr<const PromptEntity> entity) const;
    boost::asio::awaitable<std::expected<RenderedMessage, std::string>> render_user_input(
        std::optional<std::uint32_t> token_limit, std::shared_ptr<const PromptEntity> entity) const;
    boost::asio::awaitable<std::expected<std::string, std::string>> render_sub_agent_result(
        PromptVariables variables) const;

    boost::asio::awaitable<std::optional<PromptTypeTemplate>> load_prompt_type_template() const;
    boost::asio::awaitable<std::optional<std::string>> load_snippet_template(std::string name) const;

    // The context items of the user message, within `budget` tokens (none: unlimited).
    boost::asio::awaitable<RenderedMentions> render_code_mentions(std::optional<std::int32_t> budget,
                                                                  std::shared_ptr<const PromptEntity> entity,
                                                                  bool is_first) const;

    std::size_t snippet_content_max_chars() const { return snippet_max_; }
    PromptProcess process() const { return process_; }
    // The prompt type byte of the renderer's process.
    std::uint8_t prompt_type_code() const { return prompt_type_; }

private:
    PromptRenderer(PromptProcess process, std::uint8_t prompt_type, chat::SharedChatContextEntity chat_context,
                   std::shared_ptr<const chat::AgentContext> agent_context, chat::SharedCustomModel model,
                   std::uint8_t agent_role, RendererServices services);
    std::string_view display() const;

    std::size_t snippet_max_;
    PromptProcess process_;
    chat::SharedChatContextEntity chat_context_;
    std::shared_ptr<const chat::AgentContext> agent_context_;
    chat::SharedCustomModel model_;
    std::uint8_t prompt_type_;
    std::uint8_t agent_role_;
    RendererServices services_;
};

}  // namespace corvo::agent_process_v3
