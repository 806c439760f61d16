#pragma once
// Which built-in template (by its key in the keyed string store) plays each role of a prompt, per
// prompt kind: the local fallback the renderers use when the remote prompt configuration has
// nothing for a role.

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvo::prompt {

// The names are also how a kind is written into log lines.
enum class PromptTemplateKind : std::uint8_t {
    Plan,
    PlanV2,
    ProposalIntent,
    Proposal,
    Chat,
    ToolSearchCodebase,
    Summary,
    SummaryOpt,
    Reader,
    UiBuilder,
    UiBuilderRequirement,
    UiBuilderProjectPreparation,
    UiBuilderCoding,
    Tools,
    QueryRewrite,
    Unknown,
    UserFilesChanges,
    ModifiedFileChanges,
    CustomAgentGeneration,
    FastApply,
};
BOOST_DESCRIBE_ENUM(PromptTemplateKind, Plan, PlanV2, ProposalIntent, Proposal, Chat, ToolSearchCodebase, Summary,
                    SummaryOpt, Reader, UiBuilder, UiBuilderRequirement, UiBuilderProjectPreparation,
                    UiBuilderCoding, Tools, QueryRewrite, Unknown, UserFilesChanges, ModifiedFileChanges,
                    CustomAgentGeneration, FastApply)

// The role a template plays; the names are also how a part is written into log lines.
enum class PromptTemplatePart : std::uint8_t {
    BasePrompt,
    BasePromptExt,
    CustomAgentBasePrompt,
    CustomAgentBasePromptExt,
    History,
    Snippet,
    BrowserSelectionSnippet,
    DocumentSnippet,
    UserInput,
    CustomAgentUserInput,
    UserInputStr,
    SideChatRules,
    RelevantContextWorkspace,
    RelevantContextCurrentFile,
    RelevantContextUserInteraction,
    RelevantContextDocuments,
    InlineChatCurrentFile,
    RelevantContext,
    HistoryUserInput,
    UnitTest,
    UnitTestHistory,
    AssistantResponse,
    AssistantResponseExtraCodeChange,
    AvailableInstructions,
    CustomUserRules,
    WebReference,
    RelevantWebSearchContents,
    ModifiedFileChanges,
    UserFilesChanges,
    Response,
    ToolcallResult,
    FinalInput,
    ResponseYamlSchema,
    LogMessageSnippet,
    EnvironmentContexts,
    LintErrorMentionSnippet,
};
BOOST_DESCRIBE_ENUM(PromptTemplatePart, BasePrompt, BasePromptExt, CustomAgentBasePrompt, CustomAgentBasePromptExt,
                    History, Snippet, BrowserSelectionSnippet, DocumentSnippet, UserInput, CustomAgentUserInput,
                    UserInputStr, SideChatRules, RelevantContextWorkspace, RelevantContextCurrentFile,
                    RelevantContextUserInteraction, RelevantContextDocuments, InlineChatCurrentFile, RelevantContext,
                    HistoryUserInput, UnitTest, UnitTestHistory, AssistantResponse, AssistantResponseExtraCodeChange,
                    AvailableInstructions, CustomUserRules, WebReference, RelevantWebSearchContents,
                    ModifiedFileChanges, UserFilesChanges, Response, ToolcallResult, FinalInput, ResponseYamlSchema,
                    LogMessageSnippet, EnvironmentContexts, LintErrorMentionSnippet)

std::string_view prompt_template_kind_name(PromptTemplateKind kind);
std::string_view prompt_template_part_name(PromptTemplatePart part);

// A kind's template keys by role; a role the kind does not use is absent.
using PromptTemplateKindTable = std::unordered_map<PromptTemplatePart, std::string>;

// The built-in table of one of the eight kinds that have one (Plan, PlanV2, ProposalIntent,
// Proposal, Chat, ToolSearchCodebase, Summary, QueryRewrite), built once on first use; nothing
// for any other kind.
const PromptTemplateKindTable* builtin_prompt_template_keys(PromptTemplateKind kind);

// Every kind with keys: the eight built-in tables, and the Reader and UI builder kinds derived
// from the PlanV2 table with their own base prompt (and the Reader's own user input). Built once.
const std::unordered_map<PromptTemplateKind, PromptTemplateKindTable>& local_prompt_template_keys();

// The key of `part` for `kind`, or nothing when the kind has no table or the table no such part.
std::optional<std::string_view> local_prompt_template_key(PromptTemplateKind kind, PromptTemplatePart part);

}  // namespace corvo::prompt
