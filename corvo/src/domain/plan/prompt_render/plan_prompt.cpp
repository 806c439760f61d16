/*
 * Builds the finished prompt of one plan turn from a context of typed entries. `render` checks and
 * reads the entries, then awaits its steps in order: the to-do flags, the gathering of the prompt
 * variables by the render service, the loop prompt with its token figures, and the final input.
 * The gathered variables feed the last two steps and the returned render input, so they are copied
 * until their last use. The first failure ends the render with a provider error, and no partial
 * output is returned.
 */
#include "domain/plan/prompt_render/plan_prompt.hpp"

#include "domain/plan/prompt_render/render_prompt_v2.hpp"
#include "domain/plan/todo_flags.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

namespace corvo::plan::prompt_render {

namespace asio = boost::asio;
using framework::prompt::PromptProviderError;
using framework::prompt::RenderContext;
using framework::prompt::required_entry;

namespace {

// The names the render reports a value it cannot find under.
template <class T>
std::string value_name();
// The general template has no body, so a type passed to `read` needs a specialization here or the
// program does not link.
template <>
std::string value_name<PlanModeContext>() {
    return "corvo::domain::agent_v3::agents::subagent::planning::PlanModeContext";
}
template <>
std::string value_name<PlanContext>() {
    return "corvo::domain::plan::entity::PlanContext";
}
// These names are fixed texts that do not follow the C++ types: the shared chat entity is reported
// as `ChatContext`. Renaming a type therefore leaves the error text as it was.
template <>
std::string value_name<chat::SharedChatContextEntity>() {
    return "corvo::domain::chat::ChatContext";
}
template <>
std::string value_name<CodeContextData>() {
    return "corvo::domain::plan::CodeContextData";
}
template <>
std::string value_name<PlanInstruction>() {
    return "corvo::domain::plan::Instruction";
}
template <>
std::string value_name<AgentRole>() {
    return "corvo::domain::agent::AgentRole";
}
template <>
std::string value_name<RenderOption>() {
    return "corvo::domain::plan::RenderOption";
}

// Joins the text parts with nothing between them and skips parts without text: "ab", a part
// without text, then "cd" gives "abcd". A message with no text at all gives the empty string.
std::string texts_of(const LLMRawChatMessage& message) {
    std::string out;
    for (const auto& part : message.content)
        if (part.text) out += *part.text;
    return out;
}

PromptProviderError missing(std::string name) {
    return PromptProviderError{framework::core::prompt_provider_error::MissingVariable{std::move(name)}};
}

// Reduces the task error to its display text, so callers of `render` get a message and can no
// longer tell the kinds of task error apart.
PromptProviderError render_error(const task::TaskExecError& error) {
    return PromptProviderError{
        framework::core::prompt_provider_error::RenderFail{"Render error: " + task::display_text(error)}};
}

// Hands back a pointer to the stored entry, not a copy, so `inputs` must outlive its use. Only the
// entry's presence is tested: a chat context entry holding a null entity passes, which is why
// `render` still tests the entity itself.
template <class T>
std::expected<const T*, PromptProviderError> read(const RenderContext& inputs) {
    const T* value = inputs.get<T>();
    if (!value) return std::unexpected(missing(value_name<T>()));
    return value;
}

}  // namespace

// `PlanModeContext` is not declared here although `render` cannot go on without it; when it is
// missing, `read` reports it by type name. `MessageSuffix` and `PlanToolList` are left out because
// they are optional.
std::vector<framework::prompt::RequiredEntry> PlanPrompt::inputs() const {
    return {required_entry<PlanContext>("plan_context"),        required_entry<chat::SharedChatContextEntity>("chat_context"),
            required_entry<CodeContextData>("code_context_data"), required_entry<PlanInstruction>("instruction"),
            required_entry<AgentRole>("agent_info"),              required_entry<RenderOption>("render_option")};
}

asio::awaitable<PlanPromptResult> PlanPrompt::render(RenderContext inputs) const {
    if (auto checked = framework::prompt::check_required(inputs, this->inputs()); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto role = read<AgentRole>(inputs);
    if (!role) co_return std::unexpected(std::move(role.error()));
    auto chat = read<chat::SharedChatContextEntity>(inputs);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    auto plan = read<PlanContext>(inputs);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    // Optional entry: a null pointer just means that nothing is appended to the user's text.
    const MessageSuffix* suffix = inputs.get<MessageSuffix>();
    auto code_context = read<CodeContextData>(inputs);
    if (!code_context) co_return std::unexpected(std::move(code_context.error()));
    auto instruction = read<PlanInstruction>(inputs);
    if (!instruction) co_return std::unexpected(std::move(instruction.error()));
    const PlanToolList* tool_list = inputs.get<PlanToolList>();
    auto option = read<RenderOption>(inputs);
    if (!option) co_return std::unexpected(std::move(option.error()));
    auto plan_mode = read<PlanModeContext>(inputs);
    if (!plan_mode) co_return std::unexpected(std::move(plan_mode.error()));

    // The first star opens the expected, the second follows the pointer. These references stay
    // valid across the awaits below because `inputs` is a by-value parameter kept in the
    // coroutine's frame.
    const PlanContext& plan_context = **plan;
    const chat::SharedChatContextEntity& chat_context = **chat;
    const chat::AgentContext& agent_context = plan_context.agent();

    SystemPromptRequest request;
    request.agent_context = agent_context;
    request.entity = chat_context;
    // Just one of the two sources is passed on. Role 1 takes the instruction text and leaves the
    // code context records out; another role, such as the default 0, takes the records and leaves
    // the instruction out, even though both entries are required.
    if ((*role)->value == 1)
        request.parent_agent_instruction = (*instruction)->text;
    else
        request.carried_records = (*code_context)->records;
    if (plan_context.render_context) request.render_context = *plan_context.render_context;
    if (tool_list) request.tool_texts = format_tool_for_prompt(tool_list->tools);
    // Without a to-do service all four flags stay false.
    std::array<bool, 4> todo_flags{};
    if (todos_) {
        TodoFlagsQuery query;
        query.agent_context = agent_context;
        query.msg_id = plan_context.message_id;
        query.msg_ids = plan_context.history_message_ids;
        // A turn without a chat entity counts as a builder turn with decoupling off. The final
        // input below falls back to the same agent type, so keep the two alike.
        query.agent_type = chat_context ? chat_context->agent_type() : agent_v3::AgentType::builder;
        query.decouple_enabled = chat_context && chat_context->is_model_decoupling_enabled();
        const TodoListFlags flags = co_await obtain_todo_list_for_messages(*todos_, std::move(query));
        // The order matters, since the array carries no names: enabled, empty, cleared by the
        // user. The fourth flag is false on this path.
        todo_flags = {flags.enable_todo_list, flags.empty_todo_list, flags.is_user_clear_todo_list, false};
    }
    request.content = plan_context.user_query;
    // Only the first text part gets the suffix: an image, "fix" and "this" with the suffix "!"
    // become the image, "fix!" and "this". With no text part the suffix is dropped. The part is
    // given a new value in the request's own copy of the content, so the plan context's query
    // keeps its text.
    if (suffix)
        for (auto& part : request.content)
            if (auto* text = std::get_if<chat::TextPart>(&part)) {
                text->text_content = base::SharedValue<std::string>(*text->text_content + suffix->second);
                break;
            }
    request.native_function_call = (*option)->native_function_call;
    request.enable_parallel_tool_calling = (*option)->parallel_tool_calling;
    request.user_message_simplify = (*option)->user_message_simplify;
    request.todo_flags = todo_flags;
    request.plan_mode_triggered = (*plan_mode)->plan_mode_triggered;
    request.agent_mode = (*role)->value;
    auto gathered = co_await render_->render_system_prompt(std::move(request));
    if (!gathered) co_return std::unexpected(render_error(gathered.error()));

    PlanPromptRenderInputs loop;
    loop.scope.agent_context = plan_context.agent_context;
    loop.scope.chat_context = chat_context;
    loop.scope.model = plan_context.model_info();
    loop.scope.task_id = plan_context.task_id;
    loop.scope.msg_id = plan_context.message_id;
    loop.scope.user_message_id = plan_context.user_message_id;
    loop.scope.msg_ids = plan_context.history_message_ids;
    loop.scope.native = (*option)->native_function_call;
    loop.service = render_;
    loop.history = history_;
    // Copied, not moved, because the final input and the render input below still need the
    // gathered variables.
    loop.context = *gathered;
    loop.save_user_prompt = (*option)->save_history;
    loop.pass_through = (*option)->text;
    auto rendered = co_await render_plan_prompt_v2(std::move(loop));
    if (!rendered) co_return std::unexpected(render_error(rendered.error()));

    PlanPromptOutput out;
    out.system_prompt = texts_of(rendered->system_message);
    // Must follow the line that sets `system_prompt`, which it copies when the turn rendered no
    // user text. The user prompt is thus empty only when the system prompt is empty too.
    out.user_prompt = rendered->user_prompt.empty() ? out.system_prompt : std::move(rendered->user_prompt);
    if (rendered->session_context_message) out.plan_loop_text = texts_of(*rendered->session_context_message);
    out.prompt_max_tokens = rendered->prompt_max_tokens;
    out.system_prompt_tokens = rendered->system_prompt_tokens;
    out.session_context_tokens = rendered->session_context_tokens;

    const agent_v3::AgentType agent_type = chat_context ? chat_context->agent_type() : agent_v3::AgentType::builder;
    PlanTemplateRequest final_request;
    final_request.context = *gathered;
    final_request.agent_context = agent_context;
    // Without a current model the request keeps its default model value.
    if (auto model = plan_context.current_model_info) final_request.model = *model;
    final_request.function = model_function_for_agent(agent_type);
    final_request.agent_type = agent_type;
    auto final_input = co_await render_final_input(manager_, std::move(final_request));
    if (!final_input) co_return std::unexpected(render_error(final_input.error()));
    out.final_input = std::move(*final_input);

    // Last use of the gathered variables, hence the move; nothing after this may read `gathered`.
    // The render input is made from the variables themselves, not from the rendered messages.
    PlanPromptVariables filled = fill_plan_prompt_variables(std::move(*gathered), agent_context, agent_type);
    out.render_input = prompt::serialize_render_input(convert_prompt_variables(filled));
    co_return out;
}

}  // namespace corvo::plan::prompt_render
