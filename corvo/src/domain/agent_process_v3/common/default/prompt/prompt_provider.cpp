#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "framework/type_registry.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/enum_to_string.hpp>

#include <cmath>
#include <limits>

namespace corvo::agent_process_v3 {

namespace fp = framework::prompt;
namespace ppe = framework::core::prompt_provider_error;
using agent_v3::AgentRole;
using agent_v3::CodeContextData;
using agent_v3::PlanModeContext;
using agent_v3::PromptPlanContext;
using agent_v3::PromptRenderOption;
using agent_v3::SubAgentInstruction;
using agent_v3::SubAgentResultVariables;

namespace {

fp::PromptProviderError fail(std::string text) { return fp::PromptProviderError(ppe::RenderFail{std::move(text)}); }

template <class T>
fp::PromptProviderError missing() {
    return fp::PromptProviderError(ppe::RenderFail{framework::global_type_name<T>()});
}

std::optional<std::string> custom_agent_id(const chat::ChatContextEntity& chat) {
    auto definition = chat.custom_agent_definition();
    if (!definition || !definition->is_object()) return std::nullopt;
    const auto& object = definition->get_object();
    for (const char* key : {"agent_id", "id"})
        if (const auto* id = object.if_contains(key); id && id->is_string()) return std::string(id->get_string());
    return std::string();
}

bool has_terminal_group(const chat::ChatContextEntity& chat) {
    auto definition = chat.custom_agent_definition();
    if (!definition || !definition->is_object()) return false;
    const auto* list = definition->get_object().if_contains("built_in_tool_list");
    if (!list || !list->is_array()) return false;
    for (const auto& item : list->get_array()) {
        const boost::json::value* value = item.is_object() ? item.get_object().if_contains("value") : &item;
        if (!value) continue;
        if (value->is_string() && value->get_string() == "terminal") return true;
        if (value->is_int64() && value->get_int64() == 3) return true;
        if (value->is_uint64() && value->get_uint64() == 3) return true;
    }
    return false;
}

framework::Message to_message(const RenderedMessage& rendered) {
    std::vector<framework::ContentPart> content;
    for (const auto& part : rendered.parts) {
        if (part.type == "text")
            content.emplace_back(framework::content_part::Text{part.text});
        else
            content.emplace_back(framework::content_part::Image{part.image_url});
    }
    if (rendered.role == "system") return framework::SystemMessage{std::move(content)};
    return framework::HumanMessage{std::move(content)};
}

history_v2::LLMRawChatMessage to_history(const RenderedMessage& rendered) {
    history_v2::LLMRawChatMessage out;
    out.role = rendered.role;
    for (const auto& part : rendered.parts) {
        history_v2::LLMRawMultiContent content;
        if (part.type == "text") {
            content.type = history_v2::LLMRawContentType::text;
            content.text = part.text;
        } else {
            content.type = history_v2::LLMRawContentType::image_url;
            history_v2::LLMRawChatImageURL url;
            url.url = part.image_url;
            content.image_url = std::move(url);
        }
        out.content.push_back(std::move(content));
    }
    return out;
}

std::int64_t message_tokens(const RenderedMessage& message) {
    std::int64_t sum = 0;
    for (const auto& part : message.parts)
        sum += part.type == "text" ? text_tokens(*part.text)
                                   : static_cast<std::int64_t>(part.width) * part.height / 750;
    return sum;
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

RendererServices renderer_services(const FormatterServices& services) {
    RendererServices out;
    out.model_manager = services.model_manager;
    out.rules = services.rules;
    out.replay = services.replay;
    return out;
}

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

template <class T>
T registered(const framework::TypeRegistry* registry) {
    if (!registry) return T();
    const T* found = registry->try_get_global<T>();
    return found ? *found : T();
}

}  // namespace

std::uint32_t user_input_token_budget(std::uint32_t limit, std::int64_t used, std::int32_t minimum, double ratio) {
    const double raw = (static_cast<double>(limit) - static_cast<double>(used)) * ratio;
    std::int64_t value = 0;
    if (std::isnan(raw))
        value = 0;
    else if (raw >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        value = std::numeric_limits<std::int32_t>::max();
    else if (raw <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        value = std::numeric_limits<std::int32_t>::min();
    else
        value = static_cast<std::int64_t>(std::trunc(raw));
    return static_cast<std::uint32_t>(std::max<std::int64_t>({static_cast<std::int64_t>(minimum), value, 0}));
}

PromptType formatter_prompt_type(AgentType agent_type, bool has_custom_agent, std::uint8_t agent_role) {
    if (agent_type == AgentType::search) return PromptType::search_agent;
    if (has_custom_agent && (agent_role & 1)) return PromptType::custom_sub_agent;
    return PromptType::master_agent;
}

std::shared_ptr<PromptHistory> prompt_history_over(std::shared_ptr<history_v2::HistoryV2Service> service) {
    if (!service) return nullptr;
    return std::make_shared<HistoryOverService>(std::move(service));
}

boost::asio::awaitable<bool> todo_list_enabled(std::shared_ptr<todo_list::TodoListService> service,
                                               chat::AgentContext context, chat::SharedCustomModel model) {
    if (model && model->extra_config && model->extra_config->enable_todo_list == false) co_return false;
    if (!service) co_return false;
    std::string user_id = context.user_info.user_id;
    co_return co_await service->is_enabled(std::move(user_id), std::move(context), std::nullopt, false);
}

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

std::vector<fp::RequiredEntry> DefaultV3PromptFormatter::input_keys() const {
    return {fp::required_entry<PromptPlanContext>("plan_context"),
            fp::required_entry<chat::SharedChatContextEntity>("chat_context"),
            fp::required_entry<CodeContextData>("code_context_data"),
            fp::required_entry<SubAgentInstruction>("instruction"),
            fp::required_entry<AgentRole>("agent_info"),
            fp::required_entry<PromptRenderOption>("render_option")};
}

boost::asio::awaitable<fp::FormatResult> DefaultV3PromptFormatter::format(fp::PromptInputs inputs) const {
    const auto* role_in = inputs.get<AgentRole>();
    if (!role_in) co_return std::unexpected(missing<AgentRole>());
    const auto* chat_in = inputs.get<chat::SharedChatContextEntity>();
    if (!chat_in || !*chat_in) co_return std::unexpected(missing<chat::SharedChatContextEntity>());
    auto plan_in = inputs.take<PromptPlanContext>();
    if (!plan_in) co_return std::unexpected(missing<PromptPlanContext>());
    const auto* option_in = inputs.get<PromptRenderOption>();
    if (!option_in) co_return std::unexpected(missing<PromptRenderOption>());
    const auto* plan_mode_in = inputs.get<PlanModeContext>();
    if (!plan_mode_in) co_return std::unexpected(missing<PlanModeContext>());
    const auto* instruction_in = inputs.get<SubAgentInstruction>();

    const std::uint8_t role = static_cast<std::uint8_t>(*role_in);
    const bool odd_role = (role & 1) != 0;
    chat::SharedChatContextEntity chat = *chat_in;
    PromptPlanContext& plan = *plan_in;
    const PromptRenderOption option = *option_in;
    auto agent_context = plan.agent_context ? plan.agent_context : std::make_shared<const chat::AgentContext>();
    chat::SharedCustomModel model = plan.model();
    const model::ModelExtraConfig* extra = model && model->extra_config ? &*model->extra_config : nullptr;

    // 2, 3: the custom agent and the renderer.
    const std::optional<std::string> custom_id = custom_agent_id(*chat);
    const PromptRenderer renderer(chat, agent_context, model,
                                  formatter_prompt_type(chat->agent_type(), custom_id.has_value(), role), role,
                                  renderer_services(services_));

    // 4, 5: the entity, the workspace folders.
    // The entity takes the query over; the plan is read for its other members only.
    auto entity = std::make_shared<PromptEntity>(fill_common_prompt_variables(plan, std::move(plan.user_query)));
    auto& vars = entity->variables;
    const auto& folders = agent_context->workspace_folders;
    if (folders && !folders->empty()) {
        vars["workspace_folder"] = folders->front();
        std::string joined;
        for (std::size_t i = 0; i < folders->size(); ++i) joined += (i ? "\n" : "") + (*folders)[i];
        vars["workspace_folders"] = std::move(joined);
        if (chat->is_workspace_mentioned()) {
            if (!entity->mentioned_folders) entity->mentioned_folders.emplace();
            std::string replacement;
            for (const auto& folder : *folders) {
                entity->mentioned_folders->push_back(folder);
                replacement += (replacement.empty() ? "`" : " `") + folder + "`";
            }
            replacement += " ";
            static constexpr std::string_view mention = "#Workspace ";
            std::string& text = entity->user_input.edit();
            for (std::size_t at = text.find(mention); at != std::string::npos; at = text.find(mention, at + replacement.size()))
                text.replace(at, mention.size(), replacement);
        }
    }

    // 6 to 13.
    co_await with_core_memory_enabled_flag(entity.get(), plan, services_.core_memory, role);
    if (co_await todo_list_enabled(services_.todo_list, *agent_context, model)) vars["enable_todo_list"] = "true";
    if (!extra || extra->v3_padding_line_num_before_line_content.value_or(true))
        vars["enable_padding_line_number"] = "true";
    if (custom_id) {
        vars["is_custom_agent"] = "true";
        if (has_terminal_group(*chat)) vars["enable_terminal_tool"] = "true";
    }
    if (auto prompt = co_await chat->custom_agent_prompt()) vars["custom_agent_prompt"] = std::move(*prompt);
    if (extra && extra->enable_search_replace_apply_in_chat.value_or(false))
        vars["enable_search_replace_apply_in_chat"] = "true";
    vars["apply_patch_tool_name"] = should_rename_apply_patch_tool(extra) ? "apply_patch" : "ApplyPatch";
    if (folders) {
        if (extra && extra->v3_enable_skill_tool.value_or(false))
            for (const auto& folder : *folders)
                if (has_skills(folder)) {
                    vars["enable_skill_tool"] = "true";
                    break;
                }
        if (extra && extra->v3_enable_knowledge_tool.value_or(false))
            for (const auto& folder : *folders)
                if (has_knowledge_skills(folder)) {
                    vars["enable_knowledge_tool"] = "true";
                    break;
                }
    }

    // 14, 15: the token limit and, for a call that renders the user input, the budget.
    const std::uint32_t limit = model && model->prompt_max_tokens && *model->prompt_max_tokens >= 0
                                    ? static_cast<std::uint32_t>(*model->prompt_max_tokens)
                                    : default_user_input_token_limit;
    std::optional<std::uint32_t> budget;
    if (option.render_user_input) {
        if (services_.variables_hook) co_await services_.variables_hook->add_variables(*agent_context, model, &vars);
        if (*role_in == AgentRole::ui_builder_sub) vars["parent_agent_instruction"] = instruction_in ? instruction_in->value : "";
        bool first_message = odd_role || plan.history_message_ids.empty();
        if (!first_message && services_.history) {
            auto answer = co_await services_.history->is_first_message(*agent_context, chat, plan.history_message_ids);
            first_message = answer.value_or(false);
        }
        if (first_message) vars["is_first_message_in_session"] = "true";
        if (plan_mode_in->plan_mode_triggered) {
            vars["plan_mode_triggered"] = "true";
        } else {
            const std::string session = chat->session_id();
            auto& plan_files = plan::plan_file_registry();
            if (!plan_files.path_for_session(session).empty()) plan_files.remove(session);
        }
        const std::int32_t minimum =
            extra && extra->v3_user_input_prompt_min_tokens ? *extra->v3_user_input_prompt_min_tokens
                                                            : default_user_input_min_tokens;
        const double ratio = extra && extra->v3_user_input_prompt_max_tokens_ratio
                                 ? *extra->v3_user_input_prompt_max_tokens_ratio
                                 : default_user_input_ratio;
        if (odd_role || plan.history_message_ids.empty()) {
            budget = user_input_token_budget(limit, first_message_reserved_tokens, minimum, ratio);
        } else {
            std::expected<std::uint32_t, std::string> usage = std::unexpected(std::string("no history service"));
            if (services_.history)
                usage = co_await services_.history->compress_token_usage(*agent_context, chat, plan.history_message_ids);
            budget = usage ? user_input_token_budget(limit, *usage, minimum, ratio)
                           : static_cast<std::uint32_t>(std::max(minimum, 0));
        }
    }

    // 16 to 18: the renders.
    auto system = co_await renderer.render_system_prompt(entity);
    if (!system) co_return std::unexpected(fail("Render error: " + system.error()));
    fp::FormattedPrompt out;
    out.system_prompt_tokens = static_cast<std::uint32_t>(message_tokens(*system));
    out.system_prompt = to_message(*system);
    out.user_input_token_limit = limit;
    std::vector<RenderedMessage> user_messages;
    if (option.render_user_input) {
        auto user = co_await renderer.render_user_input(budget, entity);
        if (!user) co_return std::unexpected(fail("Render error: " + user.error()));
        user_messages.push_back(std::move(*user));
    }

    // 19: save the user message.
    CORVO_LOG_INFO("v3_prompt_render user_input_messages_len={}, should_save_user_message={}, token_limit={}",
                   user_messages.size(), option.render_user_input, optional_text(budget));
    if (option.render_user_input) {
        if (user_messages.empty()) {
            CORVO_LOG_WARN("should_save_user_message=true but user_input_messages empty, skip save");
        } else if (services_.history) {
            history_v2::SaveMessagesArgs args;
            args.message_id = plan.user_message_id;
            args.user_message_id = plan.user_message_id;
            args.message_ids = plan.history_message_ids;
            for (const auto& message : user_messages) args.messages.push_back(to_history(message));
            args.content_source = "user_input";
            args.agent_run_id = option.agent_run_id;
            auto saved = co_await services_.history->save_user_input(*agent_context, chat, std::move(args));
            if (!saved) co_return std::unexpected(fail("Save user message error: " + saved.error()));
        }
    }

    // 20: the raw render input.
    if (extra && extra->collect_raw_prompt_input.value_or(false)) {
        boost::json::object variables;
        for (const auto& [name, value] : vars) variables[name] = value;
        variables["__internal_run_agent_id"] = option.agent_run_id;
        variables["__internal_is_sub_agent"] = bool_text(odd_role);
        variables["__internal_agent_id"] = custom_id ? *custom_id : chat->agent_provider() ? chat->agent_provider()->agent_id() : "";
        boost::json::object raw{{"variables", std::move(variables)},
                                {"context", entity->render_context ? json::encode(*entity->render_context)
                                                                   : boost::json::value()},
                                {"history", boost::json::array()},
                                {"response_schema", nullptr},
                                {"user_input", boost::json::array()},
                                {"toolcall_history", boost::json::array()},
                                {"multi_content", boost::json::array()},
                                {"intent_name", nullptr},
                                {"current_turn", nullptr},
                                {"token_usage_variable_keys", boost::json::array()}};
        for (const auto& part : entity->user_query)
            raw["user_input"].as_array().push_back(boost::json::object{{"type", part.type}, {"text", *part.text}});
        out.raw_prompt_input = boost::json::serialize(raw);
    }

    // 21.
    for (auto& message : user_messages) {
        for (const auto& part : message.parts)
            if (part.type == "text") {
                if (!out.user_text.empty()) out.user_text += "\n\n";
                out.user_text += *part.text;
            }
        out.user_input_messages.push_back(to_message(message));
    }
    co_return out;
}

boost::asio::awaitable<fp::PromptResult> DefaultV3PromptFormatter::render_sub_agent_result(fp::PromptInputs inputs) const {
    const auto* variables = inputs.get<SubAgentResultVariables>();
    if (!variables) co_return std::unexpected(missing<SubAgentResultVariables>());
    const auto* type = inputs.get<AgentType>();
    if (!type) co_return std::unexpected(missing<AgentType>());
    const auto* model = inputs.get<chat::SharedCustomModel>();
    if (!model) co_return std::unexpected(missing<chat::SharedCustomModel>());
    PromptType prompt_type;
    if (*type == AgentType::search)
        prompt_type = PromptType::search_agent;
    else if (*type == AgentType::custom_v3)
        prompt_type = PromptType::custom_sub_agent;
    else
        co_return std::unexpected(fail("agent type: " + std::string(agent::agent_type_variant_name(*type)) +
                                       " not applicable for sub agent result rendering"));
    const auto* chat = inputs.get<chat::SharedChatContextEntity>();
    if (!chat) co_return std::unexpected(missing<chat::SharedChatContextEntity>());
    const auto* agent_context = inputs.get<std::shared_ptr<const chat::AgentContext>>();
    if (!agent_context) co_return std::unexpected(missing<std::shared_ptr<const chat::AgentContext>>());
    const PromptRenderer renderer(*chat, *agent_context, *model, prompt_type, 1, renderer_services(services_));
    auto rendered = co_await renderer.render_sub_agent_result(variables->values);
    if (!rendered) co_return std::unexpected(fail("Render sub agent result error: " + rendered.error()));
    co_return std::move(*rendered);
}

boost::asio::awaitable<fp::PromptResult> DefaultV3PromptProvider::render(fp::RenderContext) {
    co_return std::unexpected(fail("Not implemented"));
}

boost::asio::awaitable<fp::PromptResult> DefaultV3PromptProvider::get_prompt_template(std::string) {
    co_return std::unexpected(fail("get_prompt_template not implemented for DefaultV3PromptProvider"));
}

boost::asio::awaitable<std::expected<std::shared_ptr<fp::PromptFormatter>, fp::PromptProviderError>>
DefaultV3PromptProvider::get_default_formatter() {
    auto it = formatters_.find("default");
    if (it == formatters_.end()) co_return std::unexpected(fail("No default prompt formatter registered"));
    co_return it->second;
}

std::shared_ptr<fp::PromptProvider> make_default_v3_prompt_provider(FormatterServices services) {
    std::map<std::string, std::shared_ptr<fp::PromptFormatter>> formatters;
    formatters.emplace("default", std::make_shared<DefaultV3PromptFormatter>(std::move(services)));
    return std::make_shared<DefaultV3PromptProvider>(std::move(formatters));
}

}  // namespace corvo::agent_process_v3
