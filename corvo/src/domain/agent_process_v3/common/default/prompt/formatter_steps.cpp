#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"

#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"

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

}  // namespace corvo::agent_process_v3
