#include "domain/model/service/llm_call_from.hpp"

#include <array>

namespace corvo::model {

namespace {

struct Names {
    std::string_view meta;
    std::string_view text;
    std::string_view report;
};

constexpr std::array<Names, llm_call_from_count> names = {{
    {"ChatInlineChat", "chat", "Chat"},
    {"FastApplyFix", "fast_apply_fix", "FastApplyFix"},
    {"FastApply", "fast_apply", "FastApply"},
    {"GitAI", "git_ai", "GitAI"},
    {"Plan", "plan", "Plan"},
    {"PlanFixJSON", "plan_fix_json", "PlanFixJSON"},
    {"Proposal", "proposal", "Proposal"},
    {"ProposalIntent", "proposal_intent", "ProposalIntent"},
    {"SearchReplaceFix", "search_replace_fix", "SearchReplaceFix"},
    {"Summary", "summary", "Summary"},
    {"QueryRewrite", "query_rewrite", "QueryRewrite"},
    {"InputOptimization", "input_optimization", "InputOptimization"},
    {"TitleGeneration", "title_generation", "TitleGeneration"},
    {"CustomAgentGeneration", "custom_agent_generation", "CustomAgentGeneration"},
    {"ImageOCR", "image_ocr", "ImageOCR"},
    {"UtilsRefactor", "utils", "Utils"},
    {"SystemDiagnosis", "system_diagnosis", "SystemDiagnosis"},
}};

const Names& of(LLMCallFrom from) { return names[static_cast<std::size_t>(from)]; }

}  // namespace

std::string_view llm_call_from_meta_name(LLMCallFrom from) { return of(from).meta; }
std::string_view llm_call_from_text(LLMCallFrom from) { return of(from).text; }
std::string_view llm_call_from_report_name(LLMCallFrom from) { return of(from).report; }

}  // namespace corvo::model
