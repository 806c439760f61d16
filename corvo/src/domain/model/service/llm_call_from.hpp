#pragma once
// What a model call is for. Each purpose has three text forms: its name in the raw prompt meta
// ("ChatInlineChat", ..., "UtilsRefactor"), its lower-case text in the gateway request and in log
// lines ("chat", ..., "utils"), and its name in the render-token-usage report ("Chat", ..., "Utils").

#include <cstdint>
#include <string_view>

namespace corvo::model {

enum class LLMCallFrom : std::uint8_t {
    chat,
    fast_apply_fix,
    fast_apply,
    git_ai,
    plan,
    plan_fix_json,
    proposal,
    proposal_intent,
    search_replace_fix,
    summary,
    query_rewrite,
    input_optimization,
    title_generation,
    custom_agent_generation,
    image_ocr,
    utils,
    system_diagnosis,
};
inline constexpr int llm_call_from_count = 17;

std::string_view llm_call_from_meta_name(LLMCallFrom from);
std::string_view llm_call_from_text(LLMCallFrom from);
std::string_view llm_call_from_report_name(LLMCallFrom from);

}  // namespace corvo::model
