#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"
#include "domain/records/plan/plan_files.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

namespace corvo::agent_process_v3 {

namespace fp = framework::prompt;
namespace ppe = framework::core::prompt_provider_error;

namespace {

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

}  // namespace

boost::asio::awaitable<void> RenderVariablesHook::add_chat_variables(chat::SharedChatContextEntity, PromptVariables*) {
    co_return;
}

fp::PromptProviderError formatter_failure(std::string text) {
    return fp::PromptProviderError(ppe::RenderFail{std::move(text)});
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

RendererServices renderer_services(const FormatterServices& services) {
    RendererServices out;
    out.model_manager = services.model_manager;
    out.rules = services.rules;
    out.replay = services.replay;
    return out;
}

void add_workspace_variables(PromptEntity& entity, const chat::AgentContext& context, const chat::ChatContextEntity& chat) {
    const auto& folders = context.workspace_folders;
    if (!folders || folders->empty()) return;
    auto& vars = entity.variables;
    vars["workspace_folder"] = folders->front();
    std::string joined;
    for (std::size_t i = 0; i < folders->size(); ++i) joined += (i ? "\n" : "") + (*folders)[i];
    vars["workspace_folders"] = std::move(joined);
    if (!chat.is_workspace_mentioned()) return;
    if (!entity.mentioned_folders) entity.mentioned_folders.emplace();
    std::string replacement;
    for (const auto& folder : *folders) {
        entity.mentioned_folders->push_back(folder);
        replacement += (replacement.empty() ? "`" : " `") + folder + "`";
    }
    replacement += " ";
    static constexpr std::string_view mention = "#Workspace ";
    std::string& text = entity.user_input.edit();
    for (std::size_t at = text.find(mention); at != std::string::npos; at = text.find(mention, at + replacement.size()))
        text.replace(at, mention.size(), replacement);
}

void add_skill_variables(PromptVariables& variables, const chat::AgentContext& context,
                         const model::ModelExtraConfig* extra) {
    const auto& folders = context.workspace_folders;
    if (!folders || !extra) return;
    if (extra->v3_enable_skill_tool.value_or(false))
        for (const auto& folder : *folders)
            if (has_skills(folder)) {
                variables["enable_skill_tool"] = "true";
                break;
            }
    if (extra->v3_enable_knowledge_tool.value_or(false))
        for (const auto& folder : *folders)
            if (has_knowledge_skills(folder)) {
                variables["enable_knowledge_tool"] = "true";
                break;
            }
}

std::uint32_t user_input_token_limit(const chat::SharedCustomModel& model) {
    return model && model->prompt_max_tokens && *model->prompt_max_tokens >= 0
               ? static_cast<std::uint32_t>(*model->prompt_max_tokens)
               : default_user_input_token_limit;
}

boost::asio::awaitable<std::uint32_t> user_input_budget(std::uint32_t limit, bool first_message,
                                                        std::shared_ptr<PromptHistory> history,
                                                        chat::AgentContext context, chat::SharedChatContextEntity chat,
                                                        std::vector<std::string> message_ids,
                                                        const model::ModelExtraConfig* extra) {
    const std::int32_t minimum = extra && extra->v3_user_input_prompt_min_tokens ? *extra->v3_user_input_prompt_min_tokens
                                                                                 : default_user_input_min_tokens;
    const double ratio = extra && extra->v3_user_input_prompt_max_tokens_ratio
                             ? *extra->v3_user_input_prompt_max_tokens_ratio
                             : default_user_input_ratio;
    if (first_message) co_return user_input_token_budget(limit, first_message_reserved_tokens, minimum, ratio);
    std::expected<std::uint32_t, std::string> usage = std::unexpected(std::string("no history service"));
    if (history) usage = co_await history->compress_token_usage(std::move(context), std::move(chat), std::move(message_ids));
    co_return usage ? user_input_token_budget(limit, *usage, minimum, ratio) : static_cast<std::uint32_t>(std::max(minimum, 0));
}

boost::asio::awaitable<fp::FormatResult> finish_format(FormatEnd end, std::shared_ptr<const PromptEntity> entity,
                                                       std::shared_ptr<PromptHistory> history,
                                                       chat::AgentContext context, chat::SharedChatContextEntity chat,
                                                       const model::ModelExtraConfig* extra) {
    fp::FormattedPrompt out;
    out.system_prompt_tokens = static_cast<std::uint32_t>(message_tokens(end.system));
    out.system_prompt = to_message(end.system);
    out.user_input_token_limit = end.limit;
    const bool save = end.option.render_user_input;

    CORVO_LOG_INFO("v3_prompt_render user_input_messages_len={}, should_save_user_message={}, token_limit={}",
                   end.user_messages.size(), save, optional_text(end.budget));
    if (save) {
        if (end.user_messages.empty()) {
            CORVO_LOG_WARN("should_save_user_message=true but user_input_messages empty, skip save");
        } else if (history) {
            history_v2::SaveMessagesArgs args;
            args.message_id = end.user_message_id;
            args.user_message_id = end.user_message_id;
            args.message_ids = end.history_message_ids;
            for (const auto& message : end.user_messages) args.messages.push_back(to_history(message));
            args.content_source = "user_input";
            args.agent_run_id = end.option.agent_run_id;
            auto saved = co_await history->save_user_input(std::move(context), chat, std::move(args));
            if (!saved) co_return std::unexpected(formatter_failure("Save user message error: " + saved.error()));
        }
    }

    if (extra && extra->collect_raw_prompt_input.value_or(false)) {
        boost::json::object variables;
        for (const auto& [name, value] : entity->variables) variables[name] = value;
        variables["__internal_run_agent_id"] = end.option.agent_run_id;
        variables["__internal_is_sub_agent"] = bool_text(end.is_sub_agent);
        variables["__internal_agent_id"] = end.agent_id;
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

    for (auto& message : end.user_messages) {
        for (const auto& part : message.parts)
            if (part.type == "text") {
                if (!out.user_text.empty()) out.user_text += "\n\n";
                out.user_text += *part.text;
            }
        out.user_input_messages.push_back(to_message(message));
    }
    co_return out;
}

std::vector<fp::RequiredEntry> formatter_input_keys() {
    return {fp::required_entry<agent_v3::PromptPlanContext>("plan_context"),
            fp::required_entry<chat::SharedChatContextEntity>("chat_context"),
            fp::required_entry<agent_v3::CodeContextData>("code_context_data"),
            fp::required_entry<agent_v3::SubAgentInstruction>("instruction"),
            fp::required_entry<agent_v3::AgentRole>("agent_info"),
            fp::required_entry<agent_v3::PromptRenderOption>("render_option")};
}

std::expected<FormatInputs, fp::PromptProviderError> read_format_inputs(fp::PromptInputs& inputs) {
    const auto* role = inputs.get<agent_v3::AgentRole>();
    if (!role) return std::unexpected(missing_input<agent_v3::AgentRole>());
    const auto* chat = inputs.get<chat::SharedChatContextEntity>();
    if (!chat || !*chat) return std::unexpected(missing_input<chat::SharedChatContextEntity>());
    auto plan = inputs.take<agent_v3::PromptPlanContext>();
    if (!plan) return std::unexpected(missing_input<agent_v3::PromptPlanContext>());
    const auto* option = inputs.get<agent_v3::PromptRenderOption>();
    if (!option) return std::unexpected(missing_input<agent_v3::PromptRenderOption>());
    const auto* plan_mode = inputs.get<agent_v3::PlanModeContext>();
    if (!plan_mode) return std::unexpected(missing_input<agent_v3::PlanModeContext>());

    FormatInputs in;
    in.role = *role;
    in.chat = *chat;
    in.plan = std::move(*plan);
    in.option = *option;
    in.plan_mode = *plan_mode;
    in.instruction = inputs.get<agent_v3::SubAgentInstruction>();
    in.agent_context = in.plan.agent_context ? in.plan.agent_context : std::make_shared<const chat::AgentContext>();
    in.model = in.plan.model();
    in.extra = in.model && in.model->extra_config ? &*in.model->extra_config : nullptr;
    return in;
}

boost::asio::awaitable<void> add_custom_agent_variables(PromptVariables& variables, chat::SharedChatContextEntity chat,
                                                        std::optional<std::string> custom_id,
                                                        const model::ModelExtraConfig* extra) {
    if (custom_id) {
        variables["is_custom_agent"] = "true";
        if (has_terminal_group(*chat)) variables["enable_terminal_tool"] = "true";
    }
    if (auto prompt = co_await chat->custom_agent_prompt()) variables["custom_agent_prompt"] = std::move(*prompt);
    if (extra && extra->enable_search_replace_apply_in_chat.value_or(false))
        variables["enable_search_replace_apply_in_chat"] = "true";
}

void add_plan_mode_variable(PromptVariables& variables, const agent_v3::PlanModeContext& plan_mode,
                            const chat::ChatContextEntity& chat, LeftPlanMode left) {
    if (plan_mode.plan_mode_triggered) {
        variables["plan_mode_triggered"] = "true";
        return;
    }
    const std::string session = chat.session_id();
    auto& plan_files = plan::plan_file_registry();
    if (plan_files.path_for_session(session).empty()) return;
    if (left == LeftPlanMode::forget_plan)
        plan_files.remove(session);
    else
        plan_files.mark_clearable(session);
}

boost::asio::awaitable<fp::FormatResult> render_and_finish(PromptRenderer renderer, FormatInputs in,
                                                           std::shared_ptr<const PromptEntity> entity,
                                                           std::uint32_t limit, std::optional<std::uint32_t> budget,
                                                           std::optional<std::string> custom_id,
                                                           std::shared_ptr<PromptHistory> history) {
    auto system = co_await renderer.render_system_prompt(entity);
    if (!system) co_return std::unexpected(formatter_failure("Render error: " + system.error()));
    std::vector<RenderedMessage> user_messages;
    if (in.option.render_user_input) {
        auto user = co_await renderer.render_user_input(budget, entity);
        if (!user) co_return std::unexpected(formatter_failure("Render error: " + user.error()));
        user_messages.push_back(std::move(*user));
    }

    FormatEnd end;
    end.system = std::move(*system);
    end.user_messages = std::move(user_messages);
    end.option = in.option;
    end.limit = limit;
    end.budget = budget;
    end.user_message_id = in.plan.user_message_id;
    end.history_message_ids = in.plan.history_message_ids;
    end.is_sub_agent = (in.role_code() & 1) != 0;
    end.agent_id = custom_id ? *custom_id : in.chat->agent_provider() ? in.chat->agent_provider()->agent_id() : "";
    co_return co_await finish_format(std::move(end), std::move(entity), std::move(history), *in.agent_context, in.chat,
                                     in.extra);
}

boost::asio::awaitable<fp::PromptResult> FormatterPromptProvider::render(fp::RenderContext) {
    co_return std::unexpected(formatter_failure("Not implemented"));
}

boost::asio::awaitable<fp::PromptResult> FormatterPromptProvider::get_prompt_template(std::string) {
    co_return std::unexpected(
        formatter_failure("get_prompt_template not implemented for " + std::string(provider_name_)));
}

boost::asio::awaitable<std::expected<std::shared_ptr<fp::PromptFormatter>, fp::PromptProviderError>>
FormatterPromptProvider::get_default_formatter() {
    auto it = formatters_.find("default");
    if (it == formatters_.end()) co_return std::unexpected(formatter_failure("No default prompt formatter registered"));
    co_return it->second;
}

}  // namespace corvo::agent_process_v3
