#include "domain/agent_v3/service/agent_call_services.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/agent_v3/workflow/agents.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "framework/prompt/prompt_formatter.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <any>

namespace corvo::agent_v3::service {

namespace fa = framework::agent;
namespace fc = framework::core;
namespace ae = fc::agent_error;
namespace bj = boost::json;
using supervisor::SubAgentInstance;

namespace {

constexpr std::string_view plan_mode_reminder_key = "system_reminder_plan_mode_triggered";

void add_key(std::vector<std::string>& keys, std::string key) {
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(std::move(key));
}

std::string value_text(const bj::value& value) {
    return value.is_string() ? std::string(value.get_string()) : bj::serialize(value);
}

}  // namespace

AgentCallServicesImpl::AgentCallServicesImpl(SupervisorSide supervisor, std::vector<SubAgentEntry> sub_agents,
                                             AgentCallProcess process)
    : supervisor_(std::move(supervisor)), sub_agents_(std::move(sub_agents)), process_(std::move(process)) {}

const SubAgentEntry* AgentCallServicesImpl::entry(std::string_view key) const {
    for (const SubAgentEntry& sub : sub_agents_)
        if (std::find(sub.keys.begin(), sub.keys.end(), key) != sub.keys.end()) return &sub;
    return nullptr;
}

std::optional<SubAgentInstance> AgentCallServicesImpl::find_instance(std::string_view key) const {
    if (const SubAgentEntry* sub = entry(key)) return sub->instance;
    if (const agent::BuiltinAgent* builtin = agent::find_builtin_agent(key))
        return SubAgentInstance{std::string(agent_type_as_str(builtin->agent.type)), builtin->agent.name};
    if (std::optional<AgentType> type = workflow::builtin_type_of_name(key))
        return SubAgentInstance{std::string(agent_type_as_str(*type)), std::string(key)};
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>> AgentCallServicesImpl::custom_agent_key(
    std::string unique_name) {
    if (!process_.agents) co_return std::unexpected(agent::unique_name_not_found(unique_name));
    auto found = co_await process_.agents->get_by_unique_name(unique_name);
    if (!found) co_return std::unexpected(found.error().display());
    if (!*found) co_return std::unexpected(agent::unique_name_not_found(unique_name));
    co_return std::move(**found);
}

boost::asio::awaitable<V2RunTaskConfig> AgentCallServicesImpl::sub_agent_config(
    framework::graph::SharedRunContext context, workflow::SharedAgentBuilderConfig config,
    V2RunTaskConfig fallback) const {
    const V2RunTaskConfig* parent =
        context && context->registry() ? context->registry()->try_get_global<V2RunTaskConfig>() : nullptr;
    if (!parent || !config || !process_.model_manager) co_return fallback;
    V2RunTaskConfig derived = co_await for_sub_agent(*parent, std::move(config), *process_.model_manager);
    co_return derived;
}

boost::asio::awaitable<fa::Launch> AgentCallServicesImpl::create_agent_run(framework::graph::SharedRunContext context,
                                                                          supervisor::SubAgentStart start) {
    const SubAgentEntry* sub = entry(start.agent_id);
    if (!sub || !sub->agent) co_return std::unexpected(fc::AgentError(ae::AgentNotFound{start.agent_id}));
    const std::shared_ptr<fa::AgentRunStore>& runs = context->settings().run_store;
    if (!runs) co_return std::unexpected(fc::AgentError::internal("Agent run store not available"));
    fa::AgentRunRecord record;
    record.parent_agent_run_id = context->agent_run_id();
    record.agent_type = start.agent_id;
    auto created = co_await runs->create_run(std::move(record));
    if (!created) co_return std::unexpected(fc::AgentError::internal("Failed to create agent run: " + created.error()));
    const std::string run_id = *created;

    std::optional<std::string> description;
    if (!start.description.empty()) description = start.description;
    context->push_agent_call(start.agent_id, run_id, description, start.index);
    context->emit_framework_event(fa::AgentRunCreatedEvent{sub->instance.display_name, run_id, description});

    V2RunTaskConfig config = co_await sub_agent_config(context, sub->config, sub->run_config);
    fa::StartRequest request;
    request.task_id = run_id;
    request.session = context->session();
    request.initial_state = std::any(agents::subagent::fresh_user_state());
    request.config = std::any(std::move(config));
    request.initial_messages.push_back(framework::Message::human(start.input));
    request.sub_agent_call_description = description;
    request.artifacts = std::move(start.artifacts);
    request.turns = start.turns;
    request.context = context->child(run_id);
    fa::Launch launched = co_await sub->agent->start(std::move(request));
    co_return launched;
}

boost::asio::awaitable<fa::Launch> AgentCallServicesImpl::resume_agent_run(framework::graph::SharedRunContext context,
                                                                          fa::AgentCallInfo record) {
    const SubAgentEntry* sub = entry(record.agent_id);
    if (!sub || !sub->agent) co_return std::unexpected(fc::AgentError(ae::AgentNotFound{record.agent_id}));
    fa::Launch launched = co_await context->resume_agent_run(sub->agent, std::move(record));
    co_return launched;
}

boost::asio::awaitable<fa::Launch> AgentCallServicesImpl::continue_sub_agent(framework::graph::SharedRunContext context,
                                                                            std::string key, std::string task_id,
                                                                            fc::UserAction user_action) {
    const SubAgentEntry* sub = entry(key);
    if (!sub || !sub->agent) co_return std::unexpected(fc::AgentError(ae::AgentNotFound{std::move(key)}));
    V2RunTaskConfig config = co_await sub_agent_config(context, sub->config, sub->run_config);
    std::optional<std::any> typed(std::any(std::move(config)));
    std::optional<fc::UserAction> answer(std::move(user_action));
    std::vector<fa::InputEvent> no_events;
    fa::Launch launched =
        co_await sub->agent->resume_with_messages(std::move(task_id), std::move(answer), std::move(no_events),
                                                  std::move(typed));
    co_return launched;
}

void AgentCallServicesImpl::request_checkpoint_save(framework::graph::SharedRunContext) {
    if (std::shared_ptr<WorkflowAgent> agent = supervisor_.agent.lock()) {
        agent->request_checkpoint_save();
        return;
    }
    CORVO_LOG_WARN("Save checkpoint error: the supervisor's agent is gone");
}

boost::asio::awaitable<std::expected<std::string, fc::AgentError>> AgentCallServicesImpl::render_agent_answer(
    std::string agent_type, bj::object variables) {
    if (!supervisor_.prompt_provider)
        co_return std::unexpected(fc::AgentError(fc::PromptProviderError(
            fc::prompt_provider_error::RenderFail{"the supervisor has no prompt provider"})));
    auto formatter = co_await supervisor_.prompt_provider->get_default_formatter();
    if (!formatter) co_return std::unexpected(fc::AgentError(std::move(formatter.error())));
    std::optional<AgentType> type = agent_type_from_str(agent_type);
    if (!type) co_return std::unexpected(fc::AgentError(ae::AgentNotFound{std::move(agent_type)}));

    SubAgentResultVariables values;
    for (const auto& member : variables) values.values[std::string(member.key())] = value_text(member.value());
    framework::prompt::PromptInputs inputs;
    inputs.set(std::move(values));
    inputs.set(*type);
    inputs.set(chat::SharedCustomModel(std::make_shared<const model::CustomModel>(supervisor_.model)));
    if (const auto registry = supervisor_.registry.lock())
        if (const auto* chat = registry->try_get_global<chat::SharedChatContextEntity>(); chat && *chat)
            inputs.set(*chat);
    inputs.set(std::shared_ptr<const chat::AgentContext>(std::make_shared<const chat::AgentContext>(supervisor_.agent_context)));
    framework::prompt::PromptResult rendered = co_await (*formatter)->render_sub_agent_result(std::move(inputs));
    if (!rendered) co_return std::unexpected(fc::AgentError(std::move(rendered.error())));
    co_return std::move(*rendered);
}

boost::asio::awaitable<std::string> AgentCallServicesImpl::plan_mode_reminder() {
    if (process_.model_manager) {
        auto locked = co_await process_.model_manager->read();
        std::optional<std::string> found = model::get_prompt_template_for_model(
            *locked, supervisor_.agent_context, std::nullopt, supervisor_.model.config_name,
            supervisor_.model.model_name, std::string(plan_mode_reminder_key), false);
        if (found) co_return std::move(*found);
    }
    if (std::optional<std::string_view> builtin = util::find_builtin_string(plan_mode_reminder_key))
        co_return std::string(*builtin);
    co_return std::string();
}

std::shared_ptr<AgentCallServicesImpl> attach_agent_call_services(const workflow::CreatedAgent& created,
                                                                  const SharedWorkflowAgent& agent,
                                                                  const std::vector<SharedWorkflowAgent>& children,
                                                                  const AgentCallProcess& process) {
    const workflow::AgentBuildInput& parts = created.parts;
    if (!parts.extensions) return nullptr;

    SupervisorSide side;
    const model::CustomModel& model =
        created.environment ? created.environment->model() : created.run_config.gen_task_context.model_info;
    side.model = model;
    side.agent_context = created.run_config.gen_task_context.agent_context;
    if (created.config) {
        const workflow::PlanningSwitches mode = created.config->run_mode();
        side.run_mode = std::array<std::uint8_t, 3>{mode[0], mode[1], mode[2]};
        side.metrics.parent_agent_type = std::string(agent_type_as_str(created.config->agent_type()));
    }
    side.metrics.model_name = model.model_name;
    side.metrics.native_function_call = created.run_config.enable_native_function_call;
    side.metrics.parent_model_name = model.model_name;
    side.prompt_provider = parts.prompt_provider;
    side.registry = parts.extensions;
    side.agent = agent;

    std::vector<SubAgentEntry> entries;
    std::size_t child = 0;
    for (const auto& sub : parts.sub_agents) {
        if (!sub) continue;
        SubAgentEntry out;
        if (child < children.size()) out.agent = children[child];
        ++child;
        out.config = sub->config;
        out.run_config = sub->run_config;
        if (sub->config) {
            out.type = sub->config->agent_type();
            add_key(out.keys, sub->config->id());
            add_key(out.keys, sub->config->tool_name());
        }
        if (sub->parts.run_info) {
            add_key(out.keys, sub->parts.run_info->agent_id);
            add_key(out.keys, sub->parts.run_info->name);
        }
        if (auto name = workflow::builtin_agent_name(out.type); name && sub->config &&
                                                                out.type != AgentType::custom_v3)
            add_key(out.keys, *name);
        if (out.agent) add_key(out.keys, out.agent->name());
        out.instance.agent_type = std::string(agent_type_as_str(out.type));
        out.instance.display_name = sub->parts.name.empty() ? sub->parts.label : sub->parts.name;
        entries.push_back(std::move(out));
    }
    auto services = std::make_shared<AgentCallServicesImpl>(std::move(side), std::move(entries), process);
    parts.extensions->set_global<std::shared_ptr<supervisor::AgentCallServices>>(services);
    return services;
}

}  // namespace corvo::agent_v3::service
