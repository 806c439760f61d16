/*
 * Adapts a planning step's render entries to the plan prompt component and its output to the
 * agents' result type. `render` fills a new context with the component's own types, awaits the
 * prompt, and passes the output to `render_result_of`. An entry missing from the incoming context
 * is not set in the new one, so the prompt itself reports it; the chat context is the exception
 * and is set even when null.
 */
#include "domain/plan/prompt_render/plan_prompt_formatter.hpp"

#include "domain/plan/plan_context.hpp"

namespace corvo::plan::prompt_render {

namespace pp = agent_v3::prompt_provider;
using framework::prompt::RenderContext;

namespace {

// A missing chat, model, extra configuration or flag each counts as not collecting.
bool collects_render_input(const chat::SharedChatContextEntity& chat) {
    auto model = chat ? chat->current_model_info() : nullptr;
    return model && model->extra_config && model->extra_config->collect_raw_prompt_input.value_or(false);
}

}  // namespace

// An empty user prompt leaves `user_input` unset instead of storing an empty text. When collecting
// is off, the render input is dropped with `output`.
agent_v3::RenderResult render_result_of(PlanPromptOutput output, bool collect_render_input) {
    agent_v3::RenderResult out;
    out.system_prompt = std::move(output.system_prompt);
    if (!output.user_prompt.empty()) out.user_input = std::move(output.user_prompt);
    out.final_input = std::move(output.final_input);
    out.session_context_message = std::move(output.plan_loop_text);
    out.session_context_token_usage = output.session_context_tokens;
    out.total_token_limit = output.prompt_max_tokens;
    out.system_token_usage = output.system_prompt_tokens;
    if (collect_render_input) out.trace_render_input = std::move(output.render_input);
    return out;
}

boost::asio::awaitable<pp::FormatterResult> PlanPromptFormatter::render(RenderContext context) {
    RenderContext inputs;
    chat::SharedChatContextEntity chat;
    if (auto entry = context.take<pp::ChatContextEntry>()) chat = std::move(entry->chat_context);
    // The chat entry has to be taken first, since the plan context is built over it. `chat` is
    // passed as a copy because it is needed again below.
    if (auto plan = context.take<pp::PlanContext>()) inputs.set(new_plan_context(std::move(plan->task_id), chat));
    inputs.set(chat);
    if (auto records = context.take<pp::CodeContextData>()) inputs.set(CodeContextData{std::move(records->variables)});
    if (auto instruction = context.take<pp::InstructionText>()) inputs.set(PlanInstruction{std::move(instruction->text)});
    if (const auto* role = context.get<pp::AgentRoleInfo>()) inputs.set(AgentRole{role->value});
    if (auto option = context.take<pp::RenderOption>()) {
        RenderOption plan_option;
        plan_option.text = std::move(option->agent_run_id);
        plan_option.user_message_simplify = option->user_message_simplify;
        plan_option.native_function_call = option->native_function_call;
        plan_option.parallel_tool_calling = option->parallel_tool_calling;
        plan_option.save_history = option->render_user_prompt;
        inputs.set(std::move(plan_option));
    }
    if (auto tools = context.take<pp::StepToolMap>()) {
        PlanToolList list;
        // The map's key is the name the prompt lists for the tool.
        for (const auto& [name, definition] : tools->tools)
            list.tools.push_back(PromptTool{name, definition.description, definition.parameters});
        inputs.set(std::move(list));
    }
    // Any value but 0 counts as triggered. Without this entry nothing is set, and the prompt fails
    // for want of its `PlanModeContext`.
    if (const auto* plan_mode = context.get<pp::PlanModeContext>())
        inputs.set(PlanModeContext{plan_mode->value != 0});

    // Decided before the await, so it follows the model that is current when the render starts.
    const bool collect = collects_render_input(chat);
    auto rendered = co_await prompt_->render(std::move(inputs));
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    co_return render_result_of(std::move(*rendered), collect);
}

}  // namespace corvo::plan::prompt_render
