#pragma once
// The prompt of a model that renders by DSL with one function: one render gives the system
// message, the session context when in use, then the user input; and the render input every model
// request of the turn carries.

#include "domain/prompt/render_input.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace corvo::plan {

struct PromptRenderFlags {
    bool render_with_dsl = false;
    bool render_dsl_with_one_function = false;
    bool use_session_context = false;
    bool one_function() const { return render_with_dsl && render_dsl_with_one_function; }
};

// The model's switches; session context is off for a turn on its own model configuration, on by
// the environment's switch, else the model's.
PromptRenderFlags prompt_render_flags(const model::CustomModel& model, bool uses_own_model_config);

struct OneFunctionRender {
    history_v2::LLMRawChatMessage system;
    std::optional<history_v2::LLMRawChatMessage> session_context;
    std::vector<history_v2::LLMRawChatMessage> user_input;  // possibly none
};

// Splits the messages of a one-function render; fewer than two is a SystemError
// "[PlanServiceV2] failed to render system prompt, expected 1 but got <n>".
std::expected<OneFunctionRender, task::TaskExecError> split_one_function_render(
    std::vector<history_v2::LLMRawChatMessage> messages, bool use_session_context);

// The render input as the model request carries it; a record that does not serialise is a
// SystemError.
std::expected<boost::json::value, task::TaskExecError> serialized_render_input(const prompt::RenderInput& input);

}  // namespace corvo::plan
