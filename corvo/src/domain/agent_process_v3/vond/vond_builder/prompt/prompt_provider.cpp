/*
 * Turns one request's prompt inputs into the finished prompt of the vond builder. The format step
 * reads and checks the inputs, gathers variables in a shared prompt entity, works out the token
 * budget for the user's input and passes everything to the common rendering step. Role code 0 is
 * treated apart from the others: it has no parent instruction and looks at the history to decide
 * whether this is a first message.
 */
#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_provider.hpp"

#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"
#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_renderer.hpp"

namespace corvo::agent_process_v3 {

namespace fp = framework::prompt;
using agent_v3::ProductDocumentInput;
using agent_v3::PromptPlanContext;

std::vector<fp::RequiredEntry> VondBuilderPromptFormatter::input_keys() const { return formatter_input_keys(); }

boost::asio::awaitable<fp::FormatResult> VondBuilderPromptFormatter::format(fp::PromptInputs inputs) const {
    auto read = read_format_inputs(inputs);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // `in` refers to the value inside `read`, and `chat`, `plan` and `agent_context` refer into
    // `in`; none should be used once `in` is moved away in the last step.
    FormatInputs& in = *read;
    const auto* document_in = inputs.get<ProductDocumentInput>();
    const std::uint8_t role = in.role_code();
    const chat::SharedChatContextEntity& chat = in.chat;
    PromptPlanContext& plan = in.plan;
    const auto& agent_context = in.agent_context;
    const model::ModelExtraConfig* extra = in.extra;

    // The entity, with the product document's text after the user's first text.
    std::vector<agent_v3::UserQueryPart> query = std::move(plan.user_query);
    // Only the first text part receives the document. With the parts image, text "A", text "B" and
    // the document text "D", the result is image, "AD", "B"; a query without a text part stays
    // unchanged.
    if (document_in && document_in->document)
        for (auto& part : query)
            if (part.type == "text") {
                part.text.edit() += document_in->text;
                break;
            }
    auto entity = std::make_shared<PromptEntity>(fill_common_prompt_variables(plan, std::move(query)));
    auto& vars = entity->variables;
    vars["agent_name"] = chat->agent_name();
    vars["has_prd_documents"] = bool_text(document_in && document_in->has_documents);
    // A non-zero role always counts as a first message, even with history. For role 0, two history
    // ids make this false and the variable is then left out, not set to "false".
    const bool first_message = role != 0 || plan.history_message_ids.empty();
    if (first_message) vars["is_first_message_in_session"] = "true";
    add_skill_variables(vars, *agent_context, extra);
    add_workspace_variables(*entity, *agent_context, *chat);

    const VondBuilderPromptRenderer renderer(chat, *agent_context, in.model,
                                             vond_builder_prompt_type(chat->agent_type()), role,
                                             renderer_services(services_));
    co_await with_core_memory_enabled_flag(entity.get(), plan, services_.core_memory, role);
    if (co_await todo_list_enabled(services_.todo_list, *agent_context, in.model)) vars["enable_todo_list"] = "true";

    // Without user input to render, the hook variables, parent instruction and plan mode are all
    // skipped, and the budget below stays empty.
    if (in.option.render_user_input) {
        if (services_.variables_hook) {
            co_await services_.variables_hook->add_variables(*agent_context, in.model, &vars);
            co_await services_.variables_hook->add_chat_variables(chat, &vars);
        }
        if (role != 0) vars["parent_agent_instruction"] = in.instruction_text();
        add_plan_mode_variable(vars, in.plan_mode, *chat, LeftPlanMode::clear_once_stored);
    }

    const std::optional<std::string> custom_id = custom_agent_id(*chat);
    co_await add_custom_agent_variables(vars, chat, custom_id, extra);

    const std::uint32_t limit = user_input_token_limit(in.model);
    std::optional<std::uint32_t> budget;
    if (in.option.render_user_input)
        budget = co_await user_input_budget(limit, first_message, services_.history, *agent_context, chat,
                                            plan.history_message_ids, extra);

    // The budget travels beside the limit, so the rendering step can tell an absent budget from a
    // computed one.
    co_return co_await render_and_finish(renderer.core(), std::move(in), std::move(entity), limit, budget, custom_id,
                                         services_.history);
}

std::shared_ptr<fp::PromptProvider> make_vond_builder_prompt_provider(FormatterServices services) {
    return provider_with_default_formatter<VondBuilderPromptProvider, VondBuilderPromptFormatter>(std::move(services));
}

}  // namespace corvo::agent_process_v3
