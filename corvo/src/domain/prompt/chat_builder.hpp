#pragma once
// The chat prompt builder: for one user message it gathers what the prompt templates need besides
// the history: the turn's workspace context, the context resolvers' results, the text variables
// and the render context. It renders nothing itself.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/mention_context.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/context/resolver_io_records.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/locale/locale_service.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/ide_model/text_document.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

// What the builder reads of a chat request's arguments.
struct ChatPromptArgs {
    std::optional<context::WorkspaceContext> workspace_context;  // an inline chat's previous turn
    std::vector<std::string> workspace_folders;
    std::optional<context::DocumentFromCommand> active_text_editor;
    std::optional<chat::MentionContext> mention_context;
    std::vector<context::CodeSelectionSymbol> code_selections;
    std::optional<std::vector<context::TerminalContextVariable>> terminal_context;
    std::optional<bool> use_file_context;
    std::uint8_t scene_location = 0;  // 1: inline chat
    std::optional<std::string> refactor_mode;
    std::optional<std::string> refactor_custom_preference;
    std::optional<context::CodeLanguageEnvironment> code_language_environment;
    model::CustomModel model_info;
    std::string user_message_id;
};

inline constexpr std::uint8_t inline_chat_scene = 1;

// The turn's workspace context: the request's previous one unchanged when it brings one, else one
// built from the folders and the active editor.
context::WorkspaceContext turn_workspace_context(const ChatPromptArgs& args);

// The variable declarators of the source, in match order; empty when the language has no
// identifier query or grammar, or the query does not compile. Offsets count characters.
std::vector<parser::SyntaxNodeInfo> extract_variable_identifiers(std::string_view language_id,
                                                                std::string_view source);

// The local time as the prompts show it: "20240105 09:03:07，Friday".
std::string format_current_time(const std::tm& local);

// The server context the builder starts from: the workspace folders and a clickable badge.
context::ContextResolverServerContext start_server_context(const context::WorkspaceContext& workspace);
// Every member still absent in `into` takes the value of `from`.
void merge_server_context(context::ContextResolverServerContext& into,
                          const context::ContextResolverServerContext& from);
// The prompt variables: each present member as text (JSON texts unchanged, other values in compact
// JSON), an absent `version_code` as "null"; empty texts are left out.
std::map<std::string, std::string> server_context_variables(const context::ContextResolverServerContext& server);

// The render context the resolved contexts fill, each by its resolver id, starting from `start`
// (an empty context when absent).
context::Context build_render_context(std::vector<context::ContextResolverResult> resolved,
                                      std::optional<context::Context> start = std::nullopt);

struct ChatPromptContext {
    context::WorkspaceContext workspace_context;
    context::Context context;
    std::map<std::string, std::string> variables;
    std::vector<context::ContextResolverReference> current_editor_snippets;
    // The current editor's expanded region, as its resolver reports it.
    std::optional<context::ContextResolverResultMetadata> metadata;
};

struct ChatPromptRequest {
    std::string user_id;
    base::SharedValue<std::string> user_message;
    std::string chat_session_id;
    std::optional<std::string> fallback_locale;
    bool skip_current_editor_snippets = false;
    std::optional<std::uint8_t> feature_kind;
    bool decouple_enabled = false;
};

class ChatPromptBuilder {
public:
    virtual ~ChatPromptBuilder() = default;
    // Never fails: a resolver that fails or times out contributes nothing.
    virtual boost::asio::awaitable<ChatPromptContext> context_builder(chat::AgentContext agent_context,
                                                                      ChatPromptArgs args,
                                                                      ChatPromptRequest request) const = 0;
};

class ChatPromptBuilderImpl final : public ChatPromptBuilder {
public:
    using Collect = std::function<boost::asio::awaitable<std::vector<context::ContextResolverResult>>(
        context::ContextCollectorParams params)>;
    using DynamicConfig = std::function<boost::asio::awaitable<dynamic_config::FetchResult>(
        const chat::AgentContext& context)>;
    using Clock = std::function<std::tm()>;

    // The process-wide resolvers, dynamic configuration and local clock.
    ChatPromptBuilderImpl(std::shared_ptr<locale::LocaleService> locale,
                          std::shared_ptr<user_configuration::ConfigurationService> configuration);
    ChatPromptBuilderImpl(std::shared_ptr<locale::LocaleService> locale,
                          std::shared_ptr<user_configuration::ConfigurationService> configuration, Collect collect,
                          DynamicConfig dynamic_config, Clock clock);

    boost::asio::awaitable<ChatPromptContext> context_builder(chat::AgentContext agent_context,
                                                              ChatPromptArgs args,
                                                              ChatPromptRequest request) const override;

private:
    std::shared_ptr<locale::LocaleService> locale_;
    std::shared_ptr<user_configuration::ConfigurationService> configuration_;
    Collect collect_;
    DynamicConfig dynamic_config_;
    Clock clock_;
};

}  // namespace corvo::prompt
