/*
 * Turns one flat list of template keys, each tagged with a part and the kinds that use it, into
 * per-kind lookup tables. The list is filtered once for each of eight kinds, and the resulting
 * tables feed a registry that also holds five kinds derived by copying the PlanV2 table and
 * replacing a key or two. A lookup goes through the registry, first by kind and then by part. The
 * list, the tables and the registry are function-local statics, built on first use and constant
 * afterwards, so pointers, references and views into them stay valid until the program's static
 * teardown.
 */
#include "domain/prompt/prompt_template_keys.hpp"

#include <boost/describe/enum_to_string.hpp>

#include <vector>

namespace corvo::prompt {

// The text comes from the BOOST_DESCRIBE_ENUM list in the header, not from the enum itself. An
// enumerator added to the enum but left out of that list gets the empty default here, as does a
// number that matches no enumerator. The view points at static storage, so callers may keep it.
std::string_view prompt_template_kind_name(PromptTemplateKind kind) {
    return boost::describe::enum_to_string(kind, "");
}

// Works like the kind names: a part has to be in its own BOOST_DESCRIBE_ENUM list, otherwise its
// name comes back empty.
std::string_view prompt_template_part_name(PromptTemplatePart part) {
    return boost::describe::enum_to_string(part, "");
}

namespace {

using K = PromptTemplateKind;
using P = PromptTemplatePart;

// One row of the flat list. A part may appear in several rows as long as their kinds do not
// overlap, because a kind's table holds a single key per part.
struct Entry {
    P part;
    // A view is enough because the rows are initialised from string literals; build_table makes
    // the owning copy.
    std::string_view key;
    std::vector<K> kinds;
};

// Every key of the built-in tables with the kinds that use it for its role.
const std::vector<Entry>& builtin_entries() {
    // Where one kind needs its own text and the others share one, the part has two rows and the
    // shared row leaves that kind out. UserInputStr shows this: Chat has
    // prompt_template_chat_user_input_str, while prompt_template_user_input_str lists five other
    // kinds and not Chat. Adding Chat to the shared row would change nothing, since the Chat row
    // comes first and build_table keeps the first match. The key cannot be derived from the kind's
    // name: ToolSearchCodebase uses prompt_template_custom_agent_prompt for CustomAgentBasePrompt.
    static const std::vector<Entry> entries = {
        {P::BasePrompt, "prompt_template_plan_base_prompt", {K::Plan}},
        {P::BasePrompt, "prompt_template_plan_v2_base_prompt", {K::PlanV2}},
        {P::BasePrompt, "prompt_template_proposal_intent_base_prompt", {K::ProposalIntent}},
        {P::BasePrompt, "prompt_template_proposal_base_prompt", {K::Proposal}},
        {P::BasePrompt, "prompt_template_chat_base_prompt", {K::Chat}},
        {P::BasePrompt, "prompt_template_tool_search_codebase_base_prompt", {K::ToolSearchCodebase}},
        {P::BasePrompt, "prompt_template_summary_base_prompt", {K::Summary}},
        {P::BasePrompt, "prompt_template_query_rewrite_base_prompt", {K::QueryRewrite}},
        {P::BasePromptExt, "prompt_template_plan_base_prompt_ext", {K::Plan}},
        {P::BasePromptExt, "prompt_template_plan_v2_base_prompt_ext", {K::PlanV2}},
        {P::CustomAgentBasePrompt, "prompt_template_custom_agent_plan_base_prompt", {K::Plan}},
        {P::CustomAgentBasePrompt, "prompt_template_custom_agent_plan_v2_base_prompt", {K::PlanV2}},
        {P::CustomAgentBasePrompt, "prompt_template_custom_agent_proposal_base_prompt", {K::Proposal}},
        {P::CustomAgentBasePrompt, "prompt_template_custom_agent_prompt", {K::ToolSearchCodebase}},
        {P::CustomAgentBasePromptExt, "prompt_template_custom_agent_plan_base_prompt_ext", {K::Plan}},
        {P::CustomAgentBasePromptExt, "prompt_template_custom_agent_plan_v2_base_prompt_ext", {K::PlanV2}},
        {P::CustomAgentBasePromptExt, "prompt_template_custom_agent_proposal_base_prompt_ext", {K::Proposal}},
        {P::UserInput, "prompt_template_plan_user_input", {K::Plan}},
        {P::UserInput, "prompt_template_plan_v2_user_input", {K::PlanV2}},
        {P::UserInput, "prompt_template_proposal_intent_user_input", {K::ProposalIntent}},
        {P::UserInput, "prompt_template_proposal_user_input", {K::Proposal}},
        {P::UserInput, "prompt_template_chat_user_input", {K::Chat}},
        {P::UserInput, "prompt_template_tool_search_codebase_user_input", {K::ToolSearchCodebase}},
        {P::UserInput, "prompt_template_summary_user_input", {K::Summary}},
        {P::UserInput, "prompt_template_query_rewrite_user_input", {K::QueryRewrite}},
        {P::CustomAgentUserInput, "prompt_template_custom_agent_plan_v2_user_input", {K::PlanV2}},
        {P::UserInputStr, "prompt_template_chat_user_input_str", {K::Chat}},
        {P::UserInputStr, "prompt_template_user_input_str",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::ToolSearchCodebase}},
        {P::SideChatRules, "prompt_template_plan_rules", {K::Plan}},
        {P::SideChatRules, "prompt_template_plan_v2_rules", {K::PlanV2}},
        {P::SideChatRules, "prompt_template_proposal_intent_rules", {K::ProposalIntent}},
        {P::SideChatRules, "prompt_template_proposal_rules", {K::Proposal}},
        {P::SideChatRules, "prompt_template_chat_side_chat_rules", {K::Chat}},
        {P::SideChatRules, "prompt_template_tool_search_codebase_rules", {K::ToolSearchCodebase}},
        {P::SideChatRules, "prompt_template_query_rewrite_rules", {K::QueryRewrite}},
        {P::RelevantContext, "prompt_template_chat_relevant_contexts", {K::Chat}},
        {P::RelevantContext, "prompt_template_relevant_contexts",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::ToolSearchCodebase}},
        {P::FinalInput, "prompt_template_plan_final_input", {K::Plan}},
        {P::FinalInput, "prompt_template_plan_v2_final_input", {K::PlanV2}},
        {P::History, "prompt_template_history",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::Snippet, "prompt_template_snippet",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::BrowserSelectionSnippet, "prompt_template_browser_selection_snippet", {K::PlanV2}},
        {P::DocumentSnippet, "prompt_template_document_snippet",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::RelevantContextWorkspace, "prompt_template_relevant_contexts_workspace",
         {K::Plan, K::PlanV2, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::RelevantContextCurrentFile, "prompt_template_relevant_contexts_current_file",
         {K::Plan, K::PlanV2, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::RelevantContextUserInteraction, "prompt_template_relevant_contexts_user_interaction", {K::Chat}},
        {P::RelevantContextDocuments, "prompt_template_relevant_contexts_documents",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::InlineChatCurrentFile, "prompt_template_chat_inline_chat_current_file", {K::Chat}},
        {P::HistoryUserInput, "prompt_template_history_user_input",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::UnitTest, "prompt_template_chat_unit_test", {K::Chat}},
        {P::UnitTestHistory, "prompt_template_chat_unit_test_history", {K::Chat}},
        {P::AssistantResponse, "prompt_template_assistant_response",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::AssistantResponseExtraCodeChange, "prompt_template_assistant_response_extra_code_change",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::AvailableInstructions, "prompt_template_available_instructions",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::CustomUserRules, "prompt_template_custom_user_rules",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase}},
        {P::WebReference, "prompt_template_web_reference", {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::RelevantWebSearchContents, "prompt_template_relevant_web_search_contents",
         {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat}},
        {P::ModifiedFileChanges, "prompt_template_interaction_flow_modified_file_changes", {K::PlanV2}},
        {P::UserFilesChanges, "prompt_template_interaction_flow_files_changes", {K::PlanV2}},
        {P::Response, "prompt_template_response", {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::QueryRewrite}},
        {P::ToolcallResult, "prompt_template_toolcall_result", {K::Plan, K::PlanV2}},
        {P::LogMessageSnippet, "prompt_template_log_message_snippet", {K::Plan, K::PlanV2}},
        {P::EnvironmentContexts, "prompt_template_environment_contexts", {K::Plan, K::PlanV2}},
        {P::LintErrorMentionSnippet, "prompt_template_lint_error_mention_snippet", {K::Plan, K::PlanV2, K::Chat}},
    };
    return entries;
}

// Scans the whole list and keeps the rows that name this kind. Summary, for example, appears in
// two rows only, so its table holds just BasePrompt and UserInput, while QueryRewrite ends up with
// BasePrompt, UserInput, SideChatRules and Response. Since emplace does not overwrite, the earlier
// of two rows with the same part and kind wins, which makes the row order matter if such a pair is
// ever added.
PromptTemplateKindTable build_table(K kind) {
    PromptTemplateKindTable table;
    for (const auto& entry : builtin_entries())
        for (K k : entry.kinds)
            if (k == kind) table.emplace(entry.part, std::string(entry.key));
    return table;
}

// The kind is a template argument so that each kind gets a static table of its own. With an
// ordinary parameter there would be a single static, filled for whichever kind asked first and
// then returned for the others too.
template <K kind>
const PromptTemplateKindTable& table_of() {
    // Initialisation of a local static is thread-safe, so concurrent first calls build the table
    // once and the later ones wait for it.
    static const PromptTemplateKindTable table = build_table(kind);
    return table;
}

// Returns a changed copy. The table is taken by value, so passing a named table leaves the
// original alone, and passing a temporary moves it, which lets calls be nested cheaply.
PromptTemplateKindTable with(PromptTemplateKindTable table, P part, std::string_view key) {
    // The part is usually present already, as BasePrompt is in the PlanV2 table, so the key has to
    // be assigned over the old one; emplace would silently keep the PlanV2 key.
    table.insert_or_assign(part, std::string(key));
    return table;
}

}  // namespace

// The switch maps a run-time kind to the matching table_of instantiation. The returned pointer
// refers to a static table, so the caller does not own it and must not delete it.
const PromptTemplateKindTable* builtin_prompt_template_keys(PromptTemplateKind kind) {
    switch (kind) {
        case K::Plan: return &table_of<K::Plan>();
        case K::PlanV2: return &table_of<K::PlanV2>();
        case K::ProposalIntent: return &table_of<K::ProposalIntent>();
        case K::Proposal: return &table_of<K::Proposal>();
        case K::Chat: return &table_of<K::Chat>();
        case K::ToolSearchCodebase: return &table_of<K::ToolSearchCodebase>();
        case K::Summary: return &table_of<K::Summary>();
        case K::QueryRewrite: return &table_of<K::QueryRewrite>();
        // Reader and the UI builder kinds land here as well, although they do have keys: their
        // tables exist only in the registry of local_prompt_template_keys. Code that needs those
        // kinds has to go through the registry.
        default: return nullptr;
    }
}

const std::unordered_map<PromptTemplateKind, PromptTemplateKindTable>& local_prompt_template_keys() {
    // The lambda runs once, during the initialisation of the static, so the map can be filled step
    // by step and still be const for its readers.
    static const std::unordered_map<PromptTemplateKind, PromptTemplateKindTable> registry = [] {
        std::unordered_map<PromptTemplateKind, PromptTemplateKindTable> r;
        // The result is dereferenced without a check, so a kind may be listed here only if the
        // switch in builtin_prompt_template_keys has a case for it.
        for (K kind : {K::Plan, K::PlanV2, K::ProposalIntent, K::Proposal, K::Chat, K::ToolSearchCodebase, K::Summary,
                       K::QueryRewrite})
            r.emplace(kind, *builtin_prompt_template_keys(kind));
        // The derived kinds start from the finished PlanV2 table, so a row added for PlanV2 in the
        // flat list reaches all five of them, unless it is for a part they replace.
        const auto& plan_v2 = table_of<K::PlanV2>();
        // Two keys are replaced, one by the inner call and one by the outer. The other parts, such
        // as FinalInput or ToolcallResult, keep their PlanV2 keys.
        r.emplace(K::Reader, with(with(plan_v2, P::BasePrompt, "prompt_template_reader_base_prompt"), P::UserInput,
                                  "prompt_template_reader_user_input"));
        // Serves both as the table of UiBuilder itself and as the source of the three stage
        // tables, which each replace its base prompt again.
        auto ui_builder = with(plan_v2, P::BasePrompt, "prompt_template_ui_builder_parent_base_prompt");
        r.emplace(K::UiBuilderRequirement,
                  with(ui_builder, P::BasePrompt, "prompt_template_ui_builder_requirement_base_prompt"));
        r.emplace(K::UiBuilderProjectPreparation,
                  with(ui_builder, P::BasePrompt, "prompt_template_ui_builder_project_preparation_base_prompt"));
        r.emplace(K::UiBuilderCoding, with(ui_builder, P::BasePrompt, "prompt_template_ui_builder_coding_base_prompt"));
        // This has to stay the last use of ui_builder: the three calls above copy it, and the move
        // leaves it without dependable contents.
        r.emplace(K::UiBuilder, std::move(ui_builder));
        return r;
    }();
    return registry;
}

// The view refers to a string held by the static registry, so it outlives the call.
std::optional<std::string_view> local_prompt_template_key(PromptTemplateKind kind, PromptTemplatePart part) {
    const auto& registry = local_prompt_template_keys();
    auto table = registry.find(kind);
    // Two different misses give the same empty result: a kind without a table, such as Tools, and
    // a kind whose table lacks the part, such as Summary asked for History.
    if (table == registry.end()) return std::nullopt;
    auto key = table->second.find(part);
    if (key == table->second.end()) return std::nullopt;
    return key->second;
}

}  // namespace corvo::prompt
