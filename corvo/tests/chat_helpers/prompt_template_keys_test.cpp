// The built-in prompt template keys per prompt kind and the derived kinds.
#include "domain/prompt/prompt_template_keys.hpp"
#include "infrastructure/util/string_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace corvo {
namespace {

using prompt::PromptTemplateKind;
using prompt::PromptTemplatePart;
using K = PromptTemplateKind;
using P = PromptTemplatePart;

std::optional<std::string_view> key(K kind, P part) { return prompt::local_prompt_template_key(kind, part); }

TEST(PromptTemplateKeys, TableSizesAndParts) {
    const std::pair<K, std::size_t> sizes[] = {
        {K::Plan, 27}, {K::PlanV2, 31}, {K::ProposalIntent, 17}, {K::Proposal, 21},
        {K::Chat, 23}, {K::ToolSearchCodebase, 13}, {K::Summary, 2}, {K::QueryRewrite, 4},
    };
    for (auto [kind, size] : sizes) {
        const auto* table = prompt::builtin_prompt_template_keys(kind);
        ASSERT_TRUE(table) << prompt::prompt_template_kind_name(kind);
        EXPECT_EQ(table->size(), size) << prompt::prompt_template_kind_name(kind);
        EXPECT_FALSE(table->contains(P::ResponseYamlSchema));
    }
    // PlanV2 holds Plan's parts and four more; Proposal holds ProposalIntent's and four more.
    for (const auto& [part, _] : *prompt::builtin_prompt_template_keys(K::Plan))
        EXPECT_TRUE(prompt::builtin_prompt_template_keys(K::PlanV2)->contains(part)) << prompt::prompt_template_part_name(part);
    for (const auto& [part, _] : *prompt::builtin_prompt_template_keys(K::ProposalIntent))
        EXPECT_TRUE(prompt::builtin_prompt_template_keys(K::Proposal)->contains(part)) << prompt::prompt_template_part_name(part);
    for (K none : {K::SummaryOpt, K::Tools, K::Unknown, K::UserFilesChanges, K::ModifiedFileChanges,
                   K::CustomAgentGeneration, K::FastApply}) {
        EXPECT_EQ(prompt::builtin_prompt_template_keys(none), nullptr);
        EXPECT_EQ(key(none, P::BasePrompt), std::nullopt);
    }
    // Derived kinds have no built-in table of their own.
    EXPECT_EQ(prompt::builtin_prompt_template_keys(K::Reader), nullptr);
    EXPECT_EQ(prompt::builtin_prompt_template_keys(K::UiBuilder), nullptr);
}

TEST(PromptTemplateKeys, KeysThatDifferByKind) {
    struct Case {
        K kind;
        P part;
        std::optional<std::string_view> key;
    };
    const Case cases[] = {
        {K::Summary, P::BasePrompt, "prompt_template_summary_base_prompt"},
        {K::Summary, P::UserInput, "prompt_template_summary_user_input"},
        {K::Summary, P::History, std::nullopt},
        {K::QueryRewrite, P::Response, "prompt_template_response"},
        {K::QueryRewrite, P::History, std::nullopt},
        {K::Chat, P::Response, std::nullopt},
        {K::ToolSearchCodebase, P::CustomAgentBasePrompt, "prompt_template_custom_agent_prompt"},
        {K::Chat, P::UserInputStr, "prompt_template_chat_user_input_str"},
        {K::Chat, P::RelevantContext, "prompt_template_chat_relevant_contexts"},
        {K::Chat, P::SideChatRules, "prompt_template_chat_side_chat_rules"},
        {K::Plan, P::UserInputStr, "prompt_template_user_input_str"},
        {K::ToolSearchCodebase, P::RelevantContext, "prompt_template_relevant_contexts"},
        {K::PlanV2, P::ModifiedFileChanges, "prompt_template_interaction_flow_modified_file_changes"},
        {K::PlanV2, P::UserFilesChanges, "prompt_template_interaction_flow_files_changes"},
        {K::Plan, P::ModifiedFileChanges, std::nullopt},
        {K::Chat, P::UserFilesChanges, std::nullopt},
        {K::PlanV2, P::CustomAgentUserInput, "prompt_template_custom_agent_plan_v2_user_input"},
        {K::Plan, P::FinalInput, "prompt_template_plan_final_input"},
        {K::Chat, P::LintErrorMentionSnippet, "prompt_template_lint_error_mention_snippet"},
        // Derived kinds start from PlanV2.
        {K::Reader, P::BasePrompt, "prompt_template_reader_base_prompt"},
        {K::Reader, P::UserInput, "prompt_template_reader_user_input"},
        {K::Reader, P::History, "prompt_template_history"},
        {K::UiBuilder, P::BasePrompt, "prompt_template_ui_builder_parent_base_prompt"},
        {K::UiBuilder, P::UserInput, "prompt_template_plan_v2_user_input"},
        {K::UiBuilderRequirement, P::BasePrompt, "prompt_template_ui_builder_requirement_base_prompt"},
        {K::UiBuilderProjectPreparation, P::BasePrompt, "prompt_template_ui_builder_project_preparation_base_prompt"},
        {K::UiBuilderCoding, P::BasePrompt, "prompt_template_ui_builder_coding_base_prompt"},
        {K::UiBuilderCoding, P::ModifiedFileChanges, "prompt_template_interaction_flow_modified_file_changes"},
        {K::SummaryOpt, P::BasePrompt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key(c.kind, c.part), c.key)
            << prompt::prompt_template_kind_name(c.kind) << "/" << prompt::prompt_template_part_name(c.part);
    EXPECT_EQ(prompt::local_prompt_template_keys().size(), 13u);
    EXPECT_EQ(prompt::local_prompt_template_keys().at(K::UiBuilderCoding).size(), 31u);
}

TEST(PromptTemplateKeys, EveryKeyHasItsText) {
    std::set<std::string> keys;
    for (const auto& [kind, table] : prompt::local_prompt_template_keys())
        for (const auto& [part, k] : table) keys.insert(k);
    EXPECT_GT(keys.size(), 60u);
    for (const auto& k : keys) EXPECT_TRUE(util::find_builtin_string(k)) << k;
}

TEST(PromptTemplateKeys, ConcurrentFirstUseSharesOneTable) {
    auto ask = [] { return &prompt::local_prompt_template_keys(); };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(prompt::builtin_prompt_template_keys(K::Chat), prompt::builtin_prompt_template_keys(K::Chat));
}

}  // namespace
}  // namespace corvo
