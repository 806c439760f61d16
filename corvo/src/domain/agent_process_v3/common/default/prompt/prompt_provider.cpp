/*
 * Turns the inputs of a format call into a finished prompt, and renders sub-agent results through
 * the same kind of renderer. DefaultV3PromptFormatter::format reads the inputs, fills one
 * PromptEntity step by step, works out the token budget, and only then hands everything to
 * render_and_finish. The services it relies on are gathered once by formatter_services_from;
 * several may be null, and the steps that use them are then skipped or fall back. The lowest bit
 * of the role runs through the whole flow: odd roles count as a first message and can select the
 * custom sub-agent prompt.
 */
#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"

#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "framework/type_registry.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/enum_to_string.hpp>

#include <cmath>
#include <limits>

namespace corvo::agent_process_v3 {

namespace fp = framework::prompt;
using agent_v3::AgentRole;
using agent_v3::PromptPlanContext;
using agent_v3::SubAgentResultVariables;

namespace {

// Adapts the history service to the PromptHistory interface: each call forwards its arguments and
// turns the service's error into display text. The methods do not check service_, so it must not
// be null; prompt_history_over sees to that.
class HistoryOverService final : public PromptHistory {
public:
    explicit HistoryOverService(std::shared_ptr<history_v2::HistoryV2Service> service) : service_(std::move(service)) {}
    boost::asio::awaitable<std::expected<bool, std::string>> is_first_message(
        chat::AgentContext context, chat::SharedChatContextEntity chat, std::vector<std::string> ids) override {
        auto answer = co_await service_->is_latest_history_v2_agent(std::move(context), std::move(chat), std::move(ids));
        if (!answer) co_return std::unexpected(task::display_text(answer.error()));
        co_return *answer;
    }
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> compress_token_usage(
        chat::AgentContext context, chat::SharedChatContextEntity chat, std::vector<std::string> ids) override {
        auto usage = co_await service_->get_compress_token_usage(std::move(context), std::move(chat), std::move(ids));
        if (!usage) co_return std::unexpected(task::display_text(usage.error()));
        co_return *usage;
    }
    boost::asio::awaitable<std::expected<void, std::string>> save_user_input(
        chat::AgentContext context, chat::SharedChatContextEntity chat, history_v2::SaveMessagesArgs args) override {
        auto saved = co_await service_->save_messages(std::move(context), std::move(chat), std::move(args));
        if (!saved) co_return std::unexpected(task::display_text(saved.error()));
        co_return std::expected<void, std::string>();
    }

private:
    std::shared_ptr<history_v2::HistoryV2Service> service_;
};

// Returns a copy of the registered value, or a default T when there is no registry or no entry.
// For the shared_ptr types asked for below that means null, which the callers test for.
template <class T>
T registered(const framework::TypeRegistry* registry) {
    if (!registry) return T();
    const T* found = registry->try_get_global<T>();
    return found ? *found : T();
}

}  // namespace

// Takes the share `ratio` of what is left of the limit, but at least `minimum`. With limit 1000,
// used 400, ratio 0.5 and minimum 100 the result is 300; with used 1200 the raw value is -100 and
// the minimum of 100 applies.
std::uint32_t user_input_token_budget(std::uint32_t limit, std::int64_t used, std::int32_t minimum, double ratio) {
    // Both operands become doubles before the subtraction, so usage above the limit gives a
    // negative number instead of wrapping around.
    const double raw = (static_cast<double>(limit) - static_cast<double>(used)) * ratio;
    std::int64_t value = 0;
    // NaN fails both range comparisons below and would reach the integer cast, which is undefined
    // for it, so it is caught first.
    if (std::isnan(raw))
        value = 0;
    else if (raw >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        value = std::numeric_limits<std::int32_t>::max();
    else if (raw <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        value = std::numeric_limits<std::int32_t>::min();
    else
        value = static_cast<std::int64_t>(std::trunc(raw));
    // The extra 0 matters when `minimum` is negative: without it a negative result would become a
    // huge unsigned budget.
    return static_cast<std::uint32_t>(std::max<std::int64_t>({static_cast<std::int64_t>(minimum), value, 0}));
}

// The search type is decided first, whatever the role or custom agent. A custom agent gets its own
// prompt type only in an odd role; in an even role it shares master_agent.
PromptType formatter_prompt_type(AgentType agent_type, bool has_custom_agent, std::uint8_t agent_role) {
    if (agent_type == AgentType::search) return PromptType::search_agent;
    if (has_custom_agent && (agent_role & 1)) return PromptType::custom_sub_agent;
    return PromptType::master_agent;
}

// A null service gives a null history, not an adapter around nothing, so callers need to test just
// the one pointer.
std::shared_ptr<PromptHistory> prompt_history_over(std::shared_ptr<history_v2::HistoryV2Service> service) {
    if (!service) return nullptr;
    return std::make_shared<HistoryOverService>(std::move(service));
}

// A false in the model's configuration settles the answer before the service is asked; without a
// service the list is off.
boost::asio::awaitable<bool> todo_list_enabled(std::shared_ptr<todo_list::TodoListService> service,
                                               chat::AgentContext context, chat::SharedCustomModel model) {
    if (model && model->extra_config && model->extra_config->enable_todo_list == false) co_return false;
    if (!service) co_return false;
    // Copied out beforehand because the call below moves `context`, and the order in which
    // arguments are evaluated is not fixed.
    std::string user_id = context.user_info.user_id;
    co_return co_await service->is_enabled(std::move(user_id), std::move(context), std::nullopt, false);
}

// Registered extensions take precedence. History and core memory fall back to the factory's own
// services; the to-do list, hook, rules and replay have no fallback and stay empty when
// unregistered.
FormatterServices formatter_services_from(const agent_v3::workflow::FactoryServices& services) {
    const framework::TypeRegistry* registry = services.extensions.get();
    FormatterServices out;
    auto history = registered<std::shared_ptr<history_v2::HistoryV2Service>>(registry);
    out.history = prompt_history_over(history ? history : services.history.history_service);
    out.todo_list = registered<std::shared_ptr<todo_list::TodoListService>>(registry);
    out.variables_hook = registered<std::shared_ptr<RenderVariablesHook>>(registry);
    out.core_memory = registered<std::shared_ptr<context_enricher::CoreMemoryService>>(registry);
    if (!out.core_memory) out.core_memory = services.history.core_memory_service;
    out.model_manager = services.model_manager;
    out.rules = registered<RuleLookup>(registry);
    out.replay = registered<std::shared_ptr<ToolCallReplay>>(registry);
    return out;
}

std::vector<fp::RequiredEntry> DefaultV3PromptFormatter::input_keys() const { return formatter_input_keys(); }

// A missing input ends the call before any service is touched. After that the order counts: the
// variables must all be in the entity before the renders at the end.
boost::asio::awaitable<fp::FormatResult> DefaultV3PromptFormatter::format(fp::PromptInputs inputs) const {
    auto read = read_format_inputs(inputs);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // `in` and the references taken from it below point into `read`, so they hold good only until
    // `in` is moved in the final call.
    FormatInputs& in = *read;
    const std::uint8_t role = in.role_code();
    const bool odd_role = (role & 1) != 0;
    const chat::SharedChatContextEntity& chat = in.chat;
    PromptPlanContext& plan = in.plan;
    const auto& agent_context = in.agent_context;
    const model::ModelExtraConfig* extra = in.extra;

    // 2, 3: the custom agent and the renderer.
    std::optional<std::string> custom_id = custom_agent_id(*chat);
    PromptRenderer renderer(chat, agent_context, in.model,
                            formatter_prompt_type(chat->agent_type(), custom_id.has_value(), role), role,
                            renderer_services(services_));

    // 4, 5: the entity, the workspace folders.
    // The entity takes the query over; the plan is read for its other members only.
    auto entity = std::make_shared<PromptEntity>(fill_common_prompt_variables(plan, std::move(plan.user_query)));
    auto& vars = entity->variables;
    add_workspace_variables(*entity, *agent_context, *chat);

    // 6 to 13.
    co_await with_core_memory_enabled_flag(entity.get(), plan, services_.core_memory, role);
    if (co_await todo_list_enabled(services_.todo_list, *agent_context, in.model)) vars["enable_todo_list"] = "true";
    // Padding is on by default: only a configuration that sets the flag to false leaves the
    // variable out.
    if (!extra || extra->v3_padding_line_num_before_line_content.value_or(true))
        vars["enable_padding_line_number"] = "true";
    co_await add_custom_agent_variables(vars, chat, custom_id, extra);
    vars["apply_patch_tool_name"] = should_rename_apply_patch_tool(extra) ? "apply_patch" : "ApplyPatch";
    add_skill_variables(vars, *agent_context, extra);

    // 14, 15: the token limit and, for a call that renders the user input, the budget.
    const std::uint32_t limit = user_input_token_limit(in.model);
    std::optional<std::uint32_t> budget;
    // Without a user input to render, the hook, the first-message check and the plan mode step are
    // all skipped, and `budget` stays empty.
    if (in.option.render_user_input) {
        // The hook gets the map as filled so far and may change it; assignments made after this
        // point overwrite its values for the same keys.
        if (services_.variables_hook) co_await services_.variables_hook->add_variables(*agent_context, in.model, &vars);
        if (in.role == AgentRole::ui_builder_sub) vars["parent_agent_instruction"] = in.instruction_text();
        // An odd role or an empty history list settles this without a query. Otherwise the history
        // decides, and a failed query or an absent history counts as not first.
        bool first_message = odd_role || plan.history_message_ids.empty();
        if (!first_message && services_.history) {
            auto answer = co_await services_.history->is_first_message(*agent_context, chat, plan.history_message_ids);
            first_message = answer.value_or(false);
        }
        if (first_message) vars["is_first_message_in_session"] = "true";
        add_plan_mode_variable(vars, in.plan_mode, *chat, LeftPlanMode::forget_plan);
        // This passes the plain test, not the `first_message` worked out above. When there are
        // message ids but the history still reports a first message, the variable is set while the
        // budget is taken from the compressed usage.
        budget = co_await user_input_budget(limit, odd_role || plan.history_message_ids.empty(), services_.history,
                                            *agent_context, chat, plan.history_message_ids, extra);
    }

    // 16 to 21: the renders and the end.
    co_return co_await render_and_finish(std::move(renderer), std::move(in), std::move(entity), limit, budget,
                                         std::move(custom_id), services_.history);
}

// Checks the inputs one by one and fails with the first missing type. The pointers from get are
// used across the await, which works because the coroutine owns `inputs` by value.
boost::asio::awaitable<fp::PromptResult> DefaultV3PromptFormatter::render_sub_agent_result(fp::PromptInputs inputs) const {
    const auto* variables = inputs.get<SubAgentResultVariables>();
    if (!variables) co_return std::unexpected(missing_input<SubAgentResultVariables>());
    const auto* type = inputs.get<AgentType>();
    if (!type) co_return std::unexpected(missing_input<AgentType>());
    const auto* model = inputs.get<chat::SharedCustomModel>();
    if (!model) co_return std::unexpected(missing_input<chat::SharedCustomModel>());
    PromptType prompt_type;
    // Only these two agent types have a result template. Others fail here, before the chat and
    // context are looked up, so an unsuitable type is reported ahead of those missing inputs.
    if (*type == AgentType::search)
        prompt_type = PromptType::search_agent;
    else if (*type == AgentType::custom_v3)
        prompt_type = PromptType::custom_sub_agent;
    else
        co_return std::unexpected(formatter_failure("agent type: " +
                                                    std::string(agent::agent_type_variant_name(*type)) +
                                                    " not applicable for sub agent result rendering"));
    const auto* chat = inputs.get<chat::SharedChatContextEntity>();
    if (!chat) co_return std::unexpected(missing_input<chat::SharedChatContextEntity>());
    const auto* agent_context = inputs.get<std::shared_ptr<const chat::AgentContext>>();
    if (!agent_context) co_return std::unexpected(missing_input<std::shared_ptr<const chat::AgentContext>>());
    // The role is fixed at 1, an odd one, since no role is read from the inputs on this path.
    const PromptRenderer renderer(*chat, *agent_context, *model, prompt_type, 1, renderer_services(services_));
    auto rendered = co_await renderer.render_sub_agent_result(variables->values);
    if (!rendered) co_return std::unexpected(formatter_failure("Render sub agent result error: " + rendered.error()));
    co_return std::move(*rendered);
}

// The services move into the single formatter, which the provider then holds under "default".
std::shared_ptr<fp::PromptProvider> make_default_v3_prompt_provider(FormatterServices services) {
    return provider_with_default_formatter<DefaultV3PromptProvider, DefaultV3PromptFormatter>(std::move(services));
}

}  // namespace corvo::agent_process_v3
