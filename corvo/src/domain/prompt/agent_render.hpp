#pragma once
// The agent renderer: one render input becomes the ordered chat messages of one model call, each
// prompt section rendered as its own node tree within its own token budget, with the tokens each
// section used. Made for one render and dropped with it. The section constructors (relevant
// contexts, user input with its rules and mentions, lint errors) build under the caller's node.

#include "domain/records/model/model_extra_config.hpp"
#include "domain/prompt/base_sections.hpp"
#include "domain/prompt/prompt_node.hpp"
#include "domain/prompt/render.hpp"
#include "domain/prompt/render_input.hpp"
#include "domain/prompt/template_wrapper.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::prompt {

// What the hooks copy of the rendered prompt when a trace entry is present.
struct RenderTrace {
    std::optional<context::CodeCurrentEditor> current_file;
    std::vector<context::ExternalDocument> documents;
    std::vector<context::Variable> workspace_contexts;
    std::vector<web_search::SearchReference> web_references;
    std::vector<context::FileVariable> file_snippets;
    std::vector<context::Variable> code_snippets;
    std::vector<context::Variable> code_chunks;
    std::vector<context::TerminalSelection> terminals;
    std::optional<std::string> user_message;
};

// The renderer's shared render record: the turn being rendered and the optional trace entry.
struct RenderRecord {
    std::mutex mutex;
    std::int32_t current_turn = 0;
    std::optional<RenderTrace> trace;
};

struct AgentRendererConfig {
    std::string model_name;
    std::uint8_t max_mode = 3;  // 1: auto mode
    std::optional<std::string> powered_by;
    std::optional<std::int32_t> prompt_token_limit;         // 40000 when absent
    std::optional<std::int32_t> extra_toolcall_allowance;   // 0 when absent
    std::optional<PromptSectionRenderOptions> options;
    bool multi_content = false;
    PromptTemplateKind kind = PromptTemplateKind::Chat;
    std::optional<std::int32_t> image_allowance;  // 10 when absent
    std::shared_ptr<const TokenCounter> counter;  // the local counter when absent
    std::optional<model::ModelExtraConfig> extra_config;
};

struct AgentRenderOutput {
    std::vector<Message> messages;
    boost::json::object token_usage;
};

class AgentRenderer {
public:
    // `remote` is the model's template set of the configured kind, when it has one.
    AgentRenderer(AgentRendererConfig config, std::optional<PromptTemplateSet> remote);

    std::expected<AgentRenderOutput, std::string> render(RenderInput input);

    const AgentRendererConfig& config() const { return config_; }
    const PromptTemplateWrapper& templates() const { return templates_; }
    const TokenCounter& counter() const { return *config_.counter; }
    SectionRenderer section() const { return {config_.model_name, config_.options, templates_}; }
    const std::shared_ptr<RenderRecord>& record() const { return record_; }
    std::int64_t prompt_limit() const { return config_.prompt_token_limit.value_or(40000); }
    std::int32_t image_allowance() const { return image_allowance_; }
    // Takes one image from the allowance; false when none is left.
    bool take_image();

    std::expected<AgentRenderOutput, std::string> render_side_chat(const RenderInput& input);
    std::expected<AgentRenderOutput, std::string> render_inline_chat(const RenderInput& input,
                                                                      const std::string& intent);

private:
    AgentRendererConfig config_;
    std::int32_t image_allowance_;
    PromptTemplateWrapper templates_;
    std::shared_ptr<RenderRecord> record_;
};

// ---- section constructors ----

// Relevant contexts of a turn (current file, documents, workspace snippets, files changes, web
// references). Nothing when the section is switched off; an error only from the web references.
struct RelevantContextInput {
    const std::vector<context::Variable>& workspace_contexts;
    const std::vector<context::ExternalDocument>& document_contexts;
    const std::optional<context::CodeCurrentEditor>& current_file;
    const std::vector<web_search::SearchReference>* web_references = nullptr;  // absent: none
    const std::optional<context::FilesChangesContext>* files_changes = nullptr;
    std::string language;  // the current file's language
};
std::expected<NodePtr, std::string> construct_relevant_context(const AgentRenderer& renderer, const NodePtr& parent,
                                                               const RelevantContextInput& input, bool is_history,
                                                               bool is_in_plan_v2);

// A workspace item reduced to a snippet; empty content for an item with nothing to show.
struct ReducedSnippet {
    std::string path;
    std::string content;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    bool folder = false;
};
ReducedSnippet reduce_workspace_item(const context::Variable& item);

// One user message as the user-input constructor reads it.
struct UserTurnInput {
    UserInput input;
    bool refresh_project_memento_mode = false;
    bool has_workspace_contexts = false;
    std::optional<context::PythonEnv> python_env;
};

// Returns false when the section is switched off; an error only from the side-chat rules.
std::expected<bool, std::string> construct_user_input(AgentRenderer& renderer, const NodePtr& parent,
                                                      const UserTurnInput& turn,
                                                      const std::map<std::string, std::string>& variables,
                                                      const std::string& intent, bool is_history,
                                                      bool mention_priority);

std::expected<void, std::string> render_side_chat_rules(const AgentRenderer& renderer,
                                                        const std::map<std::string, std::string>& variables,
                                                        const NodePtr& parent);

NodePtr construct_lint_error_message(const NodePtr& parent, const AgentRenderer& renderer,
                                     const std::vector<context::Diagnostic>& errors, bool priorities);
std::string lint_error_text(const std::vector<context::Diagnostic>& errors);

struct RenderedTurn {
    TreeRenderResult rendered;
    NodePtr root;
    std::uint64_t tokens = 0;
};
std::expected<RenderedTurn, std::string> render_current_turn(AgentRenderer& renderer, const UserTurnInput& turn,
                                                             const std::map<std::string, std::string>& variables,
                                                             const std::string& intent, bool mention_priority,
                                                             std::int64_t limit);

// History budgets: per kept turn (in order) its budget and its image allotment.
struct HistoryAllocation {
    std::size_t index = 0;  // into the conversation list
    std::int64_t budget = 0;
    std::size_t images = 0;
};
std::vector<HistoryAllocation> allocate_history_budgets(const std::vector<ChatTurn>& turns, std::int32_t current_turn,
                                                        std::int64_t history_budget, std::int64_t per_turn_min,
                                                        std::int64_t images_left);

// Message content normalisation: the text as a first text part, blank text parts removed, and the
// last part marked for caching when asked.
void normalise_message(Message& message, bool cache);
// Drops blank messages, trims assistant texts, merges consecutive user messages, images first.
std::vector<Message> assemble_messages(std::vector<Message> messages);

// ceil(bytes / 3.3), clamped to 32 bits.
std::int64_t custom_token_estimate(std::size_t bytes);

}  // namespace corvo::prompt
