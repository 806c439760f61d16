#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_provider.hpp"

#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"
#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_renderer.hpp"
#include "domain/records/plan/plan_files.hpp"

namespace corvo::agent_process_v3 {

namespace fp = framework::prompt;
using agent_v3::AgentRole;
using agent_v3::CodeContextData;
using agent_v3::PlanModeContext;
using agent_v3::ProductDocumentInput;
using agent_v3::PromptPlanContext;
using agent_v3::PromptRenderOption;
using agent_v3::SubAgentInstruction;

std::vector<fp::RequiredEntry> VondBuilderPromptFormatter::input_keys() const {
    return {fp::required_entry<PromptPlanContext>("plan_context"),
            fp::required_entry<chat::SharedChatContextEntity>("chat_context"),
            fp::required_entry<CodeContextData>("code_context_data"),
            fp::required_entry<SubAgentInstruction>("instruction"),
            fp::required_entry<AgentRole>("agent_info"),
            fp::required_entry<PromptRenderOption>("render_option")};
}

boost::asio::awaitable<fp::FormatResult> VondBuilderPromptFormatter::format(fp::PromptInputs inputs) const {
    const auto* role_in = inputs.get<AgentRole>();
    if (!role_in) co_return std::unexpected(missing_input<AgentRole>());
    const auto* chat_in = inputs.get<chat::SharedChatContextEntity>();
    if (!chat_in || !*chat_in) co_return std::unexpected(missing_input<chat::SharedChatContextEntity>());
    auto plan_in = inputs.take<PromptPlanContext>();
    if (!plan_in) co_return std::unexpected(missing_input<PromptPlanContext>());
    const auto* option_in = inputs.get<PromptRenderOption>();
    if (!option_in) co_return std::unexpected(missing_input<PromptRenderOption>());
    const auto* plan_mode_in = inputs.get<PlanModeContext>();
    if (!plan_mode_in) co_return std::unexpected(missing_input<PlanModeContext>());
    const auto* instruction_in = inputs.get<SubAgentInstruction>();
    const auto* document_in = inputs.get<ProductDocumentInput>();

    const std::uint8_t role = static_cast<std::uint8_t>(*role_in);
    chat::SharedChatContextEntity chat = *chat_in;
    PromptPlanContext& plan = *plan_in;
    const PromptRenderOption option = *option_in;
    auto agent_context = plan.agent_context ? plan.agent_context : std::make_shared<const chat::AgentContext>();
    chat::SharedCustomModel model = plan.model();
    const model::ModelExtraConfig* extra = model && model->extra_config ? &*model->extra_config : nullptr;

    // The entity, with the product document's text after the user's first text.
    std::vector<agent_v3::UserQueryPart> query = std::move(plan.user_query);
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
    const bool first_message = role != 0 || plan.history_message_ids.empty();
    if (first_message) vars["is_first_message_in_session"] = "true";
    add_skill_variables(vars, *agent_context, extra);
    add_workspace_variables(*entity, *agent_context, *chat);

    const VondBuilderPromptRenderer renderer(chat, *agent_context, model, vond_builder_prompt_type(chat->agent_type()),
                                             role, renderer_services(services_));
    co_await with_core_memory_enabled_flag(entity.get(), plan, services_.core_memory, role);
    if (co_await todo_list_enabled(services_.todo_list, *agent_context, model)) vars["enable_todo_list"] = "true";

    if (option.render_user_input) {
        if (services_.variables_hook) {
            co_await services_.variables_hook->add_variables(*agent_context, model, &vars);
            co_await services_.variables_hook->add_chat_variables(chat, &vars);
        }
        if (role != 0) vars["parent_agent_instruction"] = instruction_in ? instruction_in->value : "";
        if (plan_mode_in->plan_mode_triggered) {
            vars["plan_mode_triggered"] = "true";
        } else {
            // The plan stays recorded; it is forgotten once the turn that left plan mode is stored.
            const std::string session = chat->session_id();
            auto& plan_files = plan::plan_file_registry();
            if (!plan_files.path_for_session(session).empty()) plan_files.mark_clearable(session);
        }
    }

    const std::optional<std::string> custom_id = custom_agent_id(*chat);
    if (custom_id) {
        vars["is_custom_agent"] = "true";
        if (has_terminal_group(*chat)) vars["enable_terminal_tool"] = "true";
    }
    if (auto prompt = co_await chat->custom_agent_prompt()) vars["custom_agent_prompt"] = std::move(*prompt);
    if (extra && extra->enable_search_replace_apply_in_chat.value_or(false))
        vars["enable_search_replace_apply_in_chat"] = "true";

    const std::uint32_t limit = user_input_token_limit(model);
    std::optional<std::uint32_t> budget;
    if (option.render_user_input)
        budget = co_await user_input_budget(limit, first_message, services_.history, *agent_context, chat,
                                            plan.history_message_ids, extra);

    auto system = co_await renderer.render_system_prompt(entity);
    if (!system) co_return std::unexpected(formatter_failure("Render error: " + system.error()));
    std::vector<RenderedMessage> user_messages;
    if (option.render_user_input) {
        auto user = co_await renderer.render_user_input(budget, entity);
        if (!user) co_return std::unexpected(formatter_failure("Render error: " + user.error()));
        user_messages.push_back(std::move(*user));
    }

    FormatEnd end;
    end.system = std::move(*system);
    end.user_messages = std::move(user_messages);
    end.option = option;
    end.limit = limit;
    end.budget = budget;
    end.user_message_id = plan.user_message_id;
    end.history_message_ids = plan.history_message_ids;
    end.is_sub_agent = (role & 1) != 0;
    end.agent_id = custom_id ? *custom_id : chat->agent_provider() ? chat->agent_provider()->agent_id() : "";
    co_return co_await finish_format(std::move(end), entity, services_.history, *agent_context, chat, extra);
}

boost::asio::awaitable<fp::PromptResult> VondBuilderPromptProvider::render(fp::RenderContext) {
    co_return std::unexpected(formatter_failure("Not implemented"));
}

boost::asio::awaitable<fp::PromptResult> VondBuilderPromptProvider::get_prompt_template(std::string) {
    co_return std::unexpected(formatter_failure("get_prompt_template not implemented for VondBuilderPromptProvider"));
}

boost::asio::awaitable<std::expected<std::shared_ptr<fp::PromptFormatter>, fp::PromptProviderError>>
VondBuilderPromptProvider::get_default_formatter() {
    auto it = formatters_.find("default");
    if (it == formatters_.end()) co_return std::unexpected(formatter_failure("No default prompt formatter registered"));
    co_return it->second;
}

std::shared_ptr<fp::PromptProvider> make_vond_builder_prompt_provider(FormatterServices services) {
    std::map<std::string, std::shared_ptr<fp::PromptFormatter>> formatters;
    formatters.emplace("default", std::make_shared<VondBuilderPromptFormatter>(std::move(services)));
    return std::make_shared<VondBuilderPromptProvider>(std::move(formatters));
}

}  // namespace corvo::agent_process_v3
