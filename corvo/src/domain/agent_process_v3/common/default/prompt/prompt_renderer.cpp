#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"

#include "domain/history_v2/token_estimation.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <iterator>

namespace corvo::agent_process_v3 {

namespace bj = boost::json;
using model::VondBuilderAgentKind;
using model::VondBuilderSnippetKind;
using model::VondCoderAgentKind;
using model::VondCoderSnippetKind;

namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bj::object variables_context(const PromptVariables& variables) {
    bj::object out;
    out.reserve(variables.size() + 1);
    for (const auto& [name, value] : variables) out.insert_or_assign(name, bj::string(value));
    return out;
}

std::expected<std::string, std::string> render_text(std::string_view text, const bj::object& context) {
    auto compiled = util::cached_template(text);
    if (!compiled) return std::unexpected(compiled.error().message);
    auto rendered = compiled->render(context);
    if (!rendered) return std::unexpected(rendered.error().message);
    return std::move(*rendered);
}

std::string limit_text(std::optional<std::uint32_t> limit) {
    return limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None");
}

UserQueryPart text_part(std::string text) {
    UserQueryPart part;
    part.type = "text";
    part.text = std::move(text);
    return part;
}

std::optional<PromptTypeTemplate> local_template(PromptProcess process, std::uint8_t type) {
    PromptTypeTemplate out;
    if (process == PromptProcess::vond_builder) {
        if (type >= model::vond_builder_agent_kind_count) return std::nullopt;
        const auto kind = static_cast<VondBuilderAgentKind>(type);
        out.base_prompt = model::vond_builder_base_prompt(kind);
        out.user_input_templates = model::split_user_templates(model::vond_builder_user_input(kind));
        return out;
    }
    if (type >= model::vond_coder_agent_kind_count) return std::nullopt;
    const auto kind = static_cast<VondCoderAgentKind>(type);
    out.base_prompt = model::vond_coder_base_prompt(kind);
    out.user_input_templates = model::split_user_templates(model::vond_coder_user_input(kind));
    if (const std::string* result = model::vond_coder_sub_agent_result(kind)) out.sub_agent_result = *result;
    return out;
}

// The process's snippet names, in value order.
std::vector<std::string_view> snippet_names(PromptProcess process) {
    std::vector<std::string_view> names;
    if (process == PromptProcess::vond_builder) {
        for (std::size_t i = 0; i < model::vond_builder_snippet_kind_count; ++i)
            names.push_back(model::vond_builder_snippet_kind_name(static_cast<VondBuilderSnippetKind>(i)));
    } else {
        for (std::size_t i = 0; i < model::vond_coder_snippet_kind_count; ++i)
            names.push_back(model::vond_coder_snippet_kind_name(static_cast<VondCoderSnippetKind>(i)));
    }
    return names;
}

std::optional<std::string> local_snippet(PromptProcess process, std::string_view name) {
    if (process == PromptProcess::vond_builder) {
        for (std::size_t i = 0; i < model::vond_builder_snippet_kind_count; ++i) {
            const auto kind = static_cast<VondBuilderSnippetKind>(i);
            if (model::vond_builder_snippet_kind_name(kind) == name) return model::vond_builder_snippet(kind);
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < model::vond_coder_snippet_kind_count; ++i) {
        const auto kind = static_cast<VondCoderSnippetKind>(i);
        if (model::vond_coder_snippet_kind_name(kind) == name) return model::vond_coder_snippet(kind);
    }
    return std::nullopt;
}

}  // namespace

std::string_view prompt_type_display(PromptType type) {
    switch (type) {
        case PromptType::master_agent: return "VondCoderMasterAgent";
        case PromptType::search_agent: return "VondCoderSearchAgent";
        case PromptType::compact_prompt: return "VondCoderCompactPrompt";
        case PromptType::custom_sub_agent: return "VondCoderCustomSubAgent";
    }
    return "VondCoderMasterAgent";
}

std::string_view prompt_type_display(VondBuilderPromptType type) {
    switch (type) {
        case VondBuilderPromptType::master_agent: return "VondBuilderMasterAgent";
        case VondBuilderPromptType::search_agent: return "VondBuilderSearchAgent";
        case VondBuilderPromptType::document_agent: return "VondBuilderDocumentAgent";
        case VondBuilderPromptType::project_preparation_agent: return "VondBuilderProjectPreparationAgent";
        case VondBuilderPromptType::web_development_agent: return "VondBuilderWebDevelopmentAgent";
        case VondBuilderPromptType::compact_prompt: return "VondBuilderCompactPrompt";
    }
    return "VondBuilderMasterAgent";
}

std::uint32_t text_tokens(std::string_view text) {
    return static_cast<std::uint32_t>(std::max<std::int32_t>(0, history_v2::estimate_text_tokens(text)));
}

std::string limit_snippet_chars(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80 && ++chars > limit) return std::string();
    return text;
}

PromptRenderer::PromptRenderer(chat::SharedChatContextEntity chat_context,
                               std::shared_ptr<const chat::AgentContext> agent_context, chat::SharedCustomModel model,
                               PromptType prompt_type, std::uint8_t agent_role, RendererServices services)
    : PromptRenderer(PromptProcess::vond_coder, static_cast<std::uint8_t>(prompt_type), std::move(chat_context),
                     std::move(agent_context), std::move(model), agent_role, std::move(services)) {}

PromptRenderer::PromptRenderer(chat::SharedChatContextEntity chat_context,
                               std::shared_ptr<const chat::AgentContext> agent_context, chat::SharedCustomModel model,
                               VondBuilderPromptType prompt_type, std::uint8_t agent_role, RendererServices services)
    : PromptRenderer(PromptProcess::vond_builder, static_cast<std::uint8_t>(prompt_type), std::move(chat_context),
                     std::move(agent_context), std::move(model), agent_role, std::move(services)) {}

PromptRenderer::PromptRenderer(PromptProcess process, std::uint8_t prompt_type,
                               chat::SharedChatContextEntity chat_context,
                               std::shared_ptr<const chat::AgentContext> agent_context, chat::SharedCustomModel model,
                               std::uint8_t agent_role, RendererServices services)
    : snippet_max_(default_snippet_content_max_chars),
      process_(process),
      chat_context_(std::move(chat_context)),
      agent_context_(std::move(agent_context)),
      model_(std::move(model)),
      prompt_type_(prompt_type),
      agent_role_(agent_role),
      services_(std::move(services)) {
    chat::SharedCustomModel turn_model = chat_context_ ? chat_context_->get_model_info() : model_;
    if (turn_model && turn_model->extra_config && turn_model->extra_config->v3_snippet_content_max_char_count)
        snippet_max_ = static_cast<std::size_t>(*turn_model->extra_config->v3_snippet_content_max_char_count);
    if (!agent_context_) agent_context_ = std::make_shared<const chat::AgentContext>();
}

std::string_view PromptRenderer::display() const {
    if (process_ == PromptProcess::vond_builder) return prompt_type_display(static_cast<VondBuilderPromptType>(prompt_type_));
    return prompt_type_display(static_cast<PromptType>(prompt_type_));
}

boost::asio::awaitable<std::optional<PromptTypeTemplate>> PromptRenderer::load_prompt_type_template() const {
    if (services_.model_manager && model_) {
        std::optional<PromptTypeTemplate> configured;
        {
            auto locked = co_await services_.model_manager->read();
            std::optional<model::RawChatFunction> function;
            if (model_->raw_chat_function) function = model_->raw_chat_function->value;
            if (process_ == PromptProcess::vond_builder) {
                if (auto found = model::get_builder_agent_prompt_config_for_model(
                        *locked, *agent_context_, function, model_->config_name, model_->model_name, prompt_type_,
                        model_->is_preset)) {
                    configured.emplace();
                    configured->base_prompt = std::move(found->system_template);
                    configured->user_input_templates = std::move(found->user_templates);
                }
            } else if (auto found = model::get_agent_prompt_config_for_model(*locked, *agent_context_, function,
                                                                             model_->config_name, model_->model_name,
                                                                             prompt_type_, model_->is_preset)) {
                configured.emplace();
                configured->base_prompt = std::move(found->system);
                configured->user_input_templates = std::move(found->user);
                configured->sub_agent_result = std::move(found->sub_agent_result);
            }
        }
        if (configured) co_return configured;
    }
    co_return local_template(process_, prompt_type_);
}

boost::asio::awaitable<std::optional<std::string>> PromptRenderer::load_snippet_template(std::string name) const {
    if (services_.model_manager && model_) {
        std::optional<std::string> configured;
        {
            auto locked = co_await services_.model_manager->read();
            std::optional<model::RawChatFunction> function;
            if (model_->raw_chat_function) function = model_->raw_chat_function->value;
            configured = process_ == PromptProcess::vond_builder
                             ? model::get_builder_prompt_template_for_model(*locked, *agent_context_, function,
                                                                            model_->config_name, model_->model_name,
                                                                            name, model_->is_preset)
                             : model::get_prompt_template_for_model(*locked, *agent_context_, function,
                                                                    model_->config_name, model_->model_name, name,
                                                                    model_->is_preset);
        }
        if (configured) co_return configured;
    }
    co_return local_snippet(process_, name);
}

boost::asio::awaitable<std::expected<RenderedMessage, std::string>> PromptRenderer::render_system_prompt(
    std::shared_ptr<const PromptEntity> entity) const {
    auto found = co_await load_prompt_type_template();
    if (!found)
        co_return std::unexpected("error get system prompt template: " + std::string(display()));
    auto rendered = render_text(found->base_prompt, variables_context(entity->variables));
    if (!rendered) co_return std::unexpected("error render system prompt: " + rendered.error());
    RenderedMessage out;
    out.role = "system";
    out.parts.push_back(text_part(std::move(*rendered)));
    co_return out;
}

boost::asio::awaitable<std::expected<RenderedMessage, std::string>> PromptRenderer::render_user_input(
    std::optional<std::uint32_t> token_limit, std::shared_ptr<const PromptEntity> entity) const {
    auto found = co_await load_prompt_type_template();
    if (!found)
        co_return std::unexpected("error get user input prompt template: " + std::string(display()));
    bj::object context = variables_context(entity->variables);
    context.insert_or_assign("user_input", bj::string(*entity->user_input));
    const bool logs = process_ == PromptProcess::vond_coder;
    if (logs)
        CORVO_LOG_INFO("render_user_input: prompt_type={}, user_input_len={}, token_limit={}, variables_count={}",
                       display(), entity->user_input->size(), limit_text(token_limit), entity->variables.size());

    bj::object snippets;
    for (std::string_view snippet : snippet_names(process_)) {
        const std::string name(snippet);
        auto text = co_await load_snippet_template(name);
        if (!text) continue;
        auto rendered = render_text(*text, context);
        if (rendered && !is_blank(*rendered)) snippets.insert_or_assign(name, bj::string(std::move(*rendered)));
    }
    for (auto& [name, value] : snippets) context.insert_or_assign(name, std::move(value));

    std::vector<UserQueryPart> parts;
    for (const auto& text : found->user_input_templates) {
        auto rendered = render_text(text, context);
        if (rendered && !is_blank(*rendered)) parts.push_back(text_part(std::move(*rendered)));
    }
    for (const auto& part : entity->user_query) parts.push_back(part);

    std::optional<std::int32_t> remaining;
    if (token_limit) {
        std::int64_t used = 0;
        for (const auto& part : parts)
            if (part.type == "text") used += text_tokens(*part.text);
        const std::int64_t left = static_cast<std::int64_t>(*token_limit) - used;
        remaining = left > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(left, unlimited_budget)) : 0;
    }
    if (prompt_type_ == 0 && (!remaining || *remaining > 0)) {
        auto first = entity->variables.find("is_first_message_in_session");
        const bool is_first = first != entity->variables.end() && first->second == "true";
        auto mentions = co_await render_code_mentions(remaining, entity, is_first);
        if (!mentions.parts.empty()) {
            mentions.parts.reserve(mentions.parts.size() + parts.size());
            std::move(parts.begin(), parts.end(), std::back_inserter(mentions.parts));
            parts = std::move(mentions.parts);
        }
    }

    if (parts.empty()) {
        if (logs)
            CORVO_LOG_WARN("render_user_input produced empty contents, user_input_len={}, token_limit={}",
                           entity->user_input->size(), limit_text(token_limit));
        co_return std::unexpected("error render user input: " + *entity->user_input);
    }
    RenderedMessage out;
    out.role = "user";
    out.parts = std::move(parts);
    co_return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> PromptRenderer::render_sub_agent_result(
    PromptVariables variables) const {
    auto found = co_await load_prompt_type_template();
    if (!found || !found->sub_agent_result)
        co_return std::unexpected(std::string("error render sub agent result due to empty template"));
    auto rendered = render_text(*found->sub_agent_result, variables_context(variables));
    if (!rendered) co_return std::unexpected("error render sub agent result: " + rendered.error());
    co_return std::move(*rendered);
}

}  // namespace corvo::agent_process_v3
