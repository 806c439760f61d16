#pragma once
// The prompt of one pass of the client loop through the plan prompt render service: the system
// part (and the session context when the turn uses it) checked against the model's limit, then
// the user input within what the history leaves, stored in the history as the turn's user prompt.

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/client_loop/turn_rules.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::plan {

// The user's query parts of the turn as the important-message rules read them: texts, and the
// other parts as placeholders.
std::vector<UserContentItem> user_content_of(const chat::SharedChatContextEntity& chat);

struct RenderedPlanPrompt {
    LLMRawChatMessage system_message;
    std::optional<LLMRawChatMessage> session_context_message;
    std::uint32_t prompt_max_tokens = 0;
    std::uint64_t system_prompt_tokens = 0;
    std::uint64_t session_context_tokens = 0;
    // The texts of the rendered user input, joined without separator.
    std::string user_prompt;
    // What the user input was rendered from, as the model requests carry it.
    std::optional<prompt::RenderInput> render_input;
};

struct PlanPromptRenderInputs {
    TurnScope scope;
    std::shared_ptr<prompt_render::PlanPromptRenderService> service;
    std::shared_ptr<LoopHistory> history;
    // Cloned for each render; its `user_message_simplify` moves the response and rules sections
    // into the system part.
    prompt_render::PlanPromptContext context;
    std::uint64_t extra_top_prompt_tokens = 0;
    bool save_user_prompt = true;
    // Handed to the history save unchanged.
    std::optional<std::string> pass_through;
    // The final-input section is rendered only for a turn that has a final input.
    bool final_input = false;
};

// The model's prompt token limit; a negative one counts as unset.
std::optional<std::int32_t> prompt_token_setting(const model::CustomModel& model);

// The limit for the max-mode check: the model's prompt limit (64000 unset), scaled by the model's
// compare percentage when it is above 64000.
std::int32_t post_compress_token_limit(const model::CustomModel& model);

// The system-part and user-part section sets: `rules_in_system_prompt` moves response and rules.
prompt::PromptSectionRenderOptions plan_system_sections(bool rules_in_system_prompt);
prompt::PromptSectionRenderOptions plan_user_sections(bool rules_in_system_prompt, bool final_input);

boost::asio::awaitable<TurnResult<RenderedPlanPrompt>> render_plan_prompt_v2(PlanPromptRenderInputs inputs);

}  // namespace corvo::plan
