#include "domain/chat/general_chat_service_impl.hpp"
#include "domain/agent/agent_provider.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/env.hpp"
#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/context_enricher/context_enricher.hpp"
#include "domain/context_enricher/context_truncation.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/adapter/model_event_stream.hpp"
#include "infrastructure/common/app_runtime_info.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "domain/chat/general_chat_parts.hpp"
#include "domain/prompt/agent_chat_renderer.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace corvo::chat {

namespace {

namespace bj = boost::json;
using chat_message::ChatMessage;

constexpr std::uint32_t default_query_limit = 10;

std::string joined_texts(const std::vector<StandardChatMessagePart>& parts) {
    std::string out;
    for (const auto& p : parts)
        if (const auto* t = std::get_if<TextPart>(&p)) out += t->text_content;
    return out;
}

std::vector<context::Multimedia> images_of(const std::vector<StandardChatMessagePart>& parts) {
    std::vector<context::Multimedia> out;
    for (const auto& p : parts) {
        if (const auto* image = std::get_if<ImagePart>(&p)) {
            context::Multimedia m;
            m.resource_type = "image";
            m.resource_id = image->image_id;
            out.push_back(std::move(m));
        }
    }
    return out;
}

std::string question_text(const std::vector<ContentPart>& parts) {
    std::string out;
    for (const auto& p : parts)
        if (p.kind == 0) out += p.text;
    return out;
}

// The request's parts for its debug line and the model's user input.
bj::value parts_value(const std::vector<ContentPart>& parts) {
    bj::array out;
    for (const auto& p : parts) {
        if (p.kind == 0)
            out.push_back(bj::object{{"type", "text"}, {"text_content", *p.text}});
        else
            out.push_back(bj::object{{"type", "image"}, {"image_id", *p.text}});
    }
    return out;
}

std::map<std::string, std::string> text_variables(const RenderVariables* variables) {
    std::map<std::string, std::string> out;
    if (!variables) return out;
    for (const auto& [key, value] : *variables)
        out[std::string(key)] = value.is_string() ? std::string(value.get_string()) : bj::serialize(value);
    return out;
}

// The render input of the turn: its variables and context, the exchanges as numbered history
// turns, and the question with its images.
prompt::RenderInput general_chat_render_input(const std::vector<GeneralChatExchange>& exchanges,
                                              const std::vector<ContentPart>& question,
                                              const RenderVariables* variables,
                                              const chat_turn::Context* render_context) {
    prompt::RenderInput input;
    input.variables = text_variables(variables);
    if (render_context) input.context = *render_context;
    std::int32_t turn = 0;
    for (const auto& exchange : exchanges) {
        prompt::ChatTurn t;
        t.turn = ++turn;
        prompt::UserInput user;
        user.user_input = joined_texts(exchange.user);
        user.multi_content = images_of(exchange.user);
        t.user_input = std::move(user);
        t.assistant_response = joined_texts(exchange.assistant);
        input.history.conversations.push_back(std::move(t));
    }
    input.current_turn = turn + 1;
    input.user_input = question_text(question);
    for (const auto& p : question) {
        if (p.kind == 0) continue;
        context::Multimedia m;
        m.resource_type = "image";
        m.resource_id = p.text;
        input.multi_content.push_back(std::move(m));
    }
    return input;
}

model::RenderedConversation question_conversation(const std::vector<ContentPart>& question) {
    model::RenderedConversation out;
    for (const auto& p : question) {
        if (p.kind == 0)
            out.input.emplace_back(model::RenderedText{p.text});
        else
            out.input.emplace_back(model::RenderedImage{p.text});
    }
    return out;
}

GeneralChatError model_error(const model::ModelCallError& e) {
    using K = model::ModelCallError::Kind;
    switch (e.kind) {
        case K::remote_error: return GeneralChatError::with_code(e.remote.code, model::model_call_error_text(e));
        case K::llm_client_error: return GeneralChatError::with_code(e.code, e.text);
        default: return GeneralChatError::plain(model::model_call_error_text(e));
    }
}

}  // namespace

GeneralChatServiceImpl::GeneralChatServiceImpl(std::shared_ptr<model::ModelService> models,
                                               std::shared_ptr<chat_message::ChatMessageService> messages,
                                               std::shared_ptr<chat_turn::ChatTurnService> turns,
                                               GeneralChatServiceOptions options)
    : models_(std::move(models)), messages_(std::move(messages)), turns_(std::move(turns)),
      options_(std::move(options)) {
    if (!options_.dynamic_config) options_.dynamic_config = default_dynamic_config_reader();
}

http::HTTPClient GeneralChatServiceImpl::client_for(const AgentContext& context) const {
    if (options_.client) return options_.client(context);
    return adapter::new_gateway_client(context);
}

boost::asio::awaitable<std::expected<void, GeneralChatError>> GeneralChatServiceImpl::chat(
    SharedChatContextEntity entity) {
    const auto& question = entity->original_request();
    CORVO_LOG_INFO("chat: {}", bj::serialize(parts_value(question)));
    const AgentContext context = entity->agent_context();
    const std::string session_id = entity->session_id();
    const std::string reply_to = entity->reply_to_message_id();
    const std::string response_id = entity->response_message_id();

    auto configured = co_await get_chat_message_query_limit(options_.dynamic_config, context);
    const std::uint32_t limit = configured && *configured != 0 ? *configured : default_query_limit;

    auto page = co_await messages_->get_multi_by_session_id(session_id, limit, std::nullopt);
    if (!page) co_return std::unexpected(GeneralChatError::plain(page.error().display()));
    CORVO_LOG_INFO("[ChatService] get messages {}", page->items.size());
    // The exchanges are read in the order the messages were written. The turn's own answer, stored
    // before it runs, is not part of the history.
    std::vector<ChatMessage> messages;
    messages.reserve(page->items.size());
    for (auto& m : page->items)
        if (m.message_id != response_id) messages.push_back(std::move(m));
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.message_index < b.message_index; });
    std::vector<std::string> answers;
    for (const auto& m : messages)
        if (m.role == ChatMessageRole::assistant) answers.push_back(m.message_id);
    std::size_t turn_count = 0;
    if (!answers.empty()) {
        auto turns = co_await turns_->list_by_response_message_ids(std::move(answers));
        if (!turns) co_return std::unexpected(GeneralChatError::plain(turns.error()));
        turn_count = static_cast<std::size_t>(
            std::count_if(turns->begin(), turns->end(), [](const auto& t) { return t.has_value(); }));
    }
    CORVO_LOG_INFO("[ChatService] get turns {}", turn_count);
    const auto exchanges = build_exchanges(messages);

    (void)co_await entity->chat_turn_context();
    const auto variables = entity->render_variables();
    const auto render_context = entity->render_context();

    auto model = entity->get_model_info();
    if (!model) co_return std::unexpected(GeneralChatError::plain("no model info for the chat"));
    const auto agent = entity->agent_provider();
    const telemetry::QuenbyRequestContext quenby{context.user_info, context.common_params};
    telemetry::quenby_report_code_comp_request(
        quenby, general_chat_request_params(*model, session_id, reply_to, agent.get()));
    const auto started = std::chrono::steady_clock::now();

    auto handle = std::make_shared<prompt::AgentRenderHandle>();
    handle->input = general_chat_render_input(exchanges, question, variables.get(), render_context.get());
    handle->kind = prompt::PromptTemplateKind::Chat;
    model::LlmRenderedChatArgs args;
    args.render_source = question_conversation(question);
    args.user_message_id = reply_to;
    args.function = entity->agent_type() == agent_v3::AgentType::inline_chat ? model::RawChatFunction::inline_chat
                                                                             : model::RawChatFunction::chat;
    args.from = model::LLMCallFrom::chat;
    args.agent_type = entity->agent_type();
    args.render_handle = std::move(handle);
    args.token = entity->child_cancellation_token();
    auto opened = co_await models_->llm_chat_with_render(context, *model, std::move(args));
    if (!opened) co_return std::unexpected(model_error(opened.error()));

    const http::HTTPTimeoutConfig timeouts = co_await http::get_timeout_config(client_for(context));
    const auto item_timeout = std::chrono::seconds(timeouts.http_upstream_call_timeout);
    auto streamed = co_await run_general_chat_stream(**opened, *entity, item_timeout, StreamEnd::model_done);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));

    telemetry::quenby_report_code_comp_success(
        quenby, general_chat_success_params(*model, session_id, reply_to, agent.get(),
                                            std::chrono::steady_clock::now() - started));
    const TurnOutcome done = json::encode(*streamed);
    co_await entity->finish(done);
    co_return std::expected<void, GeneralChatError>{};
}

namespace {

// The prompt variables of a cloud chat: the turn's own with the date, the model's mode or name,
// the custom agent's switches and brand masking, as the typed render variables.
bj::object cloud_render_variables(const RenderVariables* turn_variables, const model::CustomModel& current,
                                  const std::optional<agent::AgentDefinition>& custom_agent, bool mask_brand) {
    std::map<std::string, std::string> variables;
    if (turn_variables)
        for (const auto& [key, value] : *turn_variables)
            variables[std::string(key)] = value.is_string() ? std::string(value.as_string()) : bj::serialize(value);
    variables["date"] = context_enricher::format_local_now("%Y-%m-%d");
    if (model::model_max_mode(current) == 1)
        variables["is_auto_mode"] = "true";
    else if (current.display_model_name)
        variables["powered_by"] = *current.display_model_name;
    if (custom_agent) {
        variables["is_custom_agent"] = "true";
        if (context_enricher::has_terminal_tool(*custom_agent)) variables["enable_terminal_tool"] = "true";
    }
    if (mask_brand) variables["mask_brand"] = "._agent";
    auto text = context_enricher::render_variables_to_json(context_enricher::render_variables_from_map(variables));
    if (!text) {
        CORVO_LOG_WARN("[GeneralChatService] render variables not written: {}", text.error());
        return bj::object();
    }
    bj::error_code ec;
    auto parsed = bj::parse(*text, ec);
    if (ec || !parsed.is_object()) return bj::object();
    return std::move(parsed.as_object());
}

// "mode_type" of the task request: with the decoupled model configuration, the mode stored with
// the model (2 when it stores none, 0 without a mode record); otherwise the model's max mode.
std::uint8_t cloud_mode_type(const model::CustomModel& model, bool decoupled) {
    if (!decoupled) return model::model_max_mode(model);
    if (!model.persist_meta) return 0;
    return model::smart_selection_mode(model).value_or(2);
}

// The skills sent with a cloud chat: the listed ones (enabled and model-invoked, or mentioned),
// without their details.
boost::asio::awaitable<std::optional<std::vector<skill::Skill>>> cloud_skills(
    std::optional<skill::SkillListingServices> services, AgentContext context) {
    if (!context.workspace_folders) {
        CORVO_LOG_INFO("[general_chat/service] No workspace folder, skills not loaded");
        co_return std::nullopt;
    }
    std::set<std::string, std::less<>> mentioned;
    if (context.mention_context && context.mention_context->hash_slash_command)
        for (const auto& c : *context.mention_context->hash_slash_command) mentioned.insert(c.name);
    skill::SkillListingServices listing = services.value_or(skill::SkillListingServices());
    auto listed = co_await skill::list_skills_for_tool(std::move(listing), context);
    if (!listed) {
        CORVO_LOG_WARN("[general_chat/service] skills not loaded: {}", listed.error());
        co_return std::nullopt;
    }
    std::vector<skill::Skill> kept;
    std::string names;
    for (auto& s : *listed) {
        if (!skill::is_listed_skill(s, mentioned)) continue;
        s.detail.clear();
        if (!names.empty()) names += ", ";
        names += s.name;
        kept.push_back(std::move(s));
    }
    CORVO_LOG_INFO("[general_chat/service] Loaded enabled skills: [{}]", names);
    co_return kept;
}

// The render context sent to the agent server: the variables, then the turn's context with an
// inline chat's current file cut to the window around its selection.
bj::object cloud_render_context(bj::object variables, const chat_turn::Context* turn_context) {
    bj::object out;
    out["variables"] = std::move(variables);
    if (!turn_context) return out;
    auto copy = *turn_context;
    if (copy.current_file) {
        auto& file = *copy.current_file;
        const auto characters = static_cast<std::size_t>(std::count_if(
            file.content.begin(), file.content.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        if (characters > 70000) {
            auto cut = truncate_inline_chat(file.content, static_cast<std::size_t>(std::max(0, file.select_range.start_line)),
                                            static_cast<std::size_t>(std::max(0, file.select_range.end_line)));
            file.content = std::move(cut.content);
        }
        context_enricher::apply_char_level_fallback_truncation(file);
    }
    auto encoded = json::encode(copy);
    if (auto* object = encoded.if_object())
        for (auto& [key, value] : *object) out[key] = std::move(value);
    return out;
}

}  // namespace

boost::asio::awaitable<std::expected<void, GeneralChatError>> GeneralChatServiceImpl::cloud_chat(
    SharedChatContextEntity entity) {
    CORVO_LOG_INFO("[GeneralChatService] cloud_chat start");
    const AgentContext context = entity->agent_context();
    const std::string session_id = entity->session_id();
    const std::string reply_to = entity->reply_to_message_id();
    auto model_info = entity->get_model_info();
    if (!model_info) co_return std::unexpected(GeneralChatError::plain("no model info for the chat"));
    const model::CustomModel model = *model_info;
    const auto agent = entity->agent_provider();
    const auto agent_type = entity->agent_type();

    std::optional<std::string> tunnel;
    if (model.config_source.value >= 2 && options_.tunnel_id) {
        auto got = co_await options_.tunnel_id(context, model);
        if (!got) co_return std::unexpected(std::move(got.error()));
        tunnel = std::move(*got);
    }

    auto version = agent::get_cloud_agent_version(agent_type);
    if (!version) co_return std::unexpected(GeneralChatError::plain(version.error()));

    const auto turn_variables = entity->render_variables();
    const auto turn_context = entity->render_context();
    const auto current_model = entity->current_model_info();
    const model::CustomModel& current = current_model ? *current_model : model;
    dynamic_config::DynamicMbConfigSource mask_source(context, options_.dynamic_config);
    const bool mask = (co_await context_enricher::load_mask_rules(&mask_source, current.config_name)).has_value();
    bj::object render_context = cloud_render_context(
        cloud_render_variables(turn_variables.get(), current, entity->custom_agent_definition(), mask),
        turn_context.get());
    auto skills = co_await cloud_skills(options_.skills, context);

    const telemetry::QuenbyRequestContext quenby{context.user_info, context.common_params};
    telemetry::quenby_report_code_comp_request(
        quenby, general_chat_request_params(model, session_id, reply_to, agent.get()));
    const auto started = std::chrono::steady_clock::now();

    const bool decouple = entity->is_model_decoupling_enabled();
    adapter::CreateAgentTaskRequest request;
    request.tunnel_id = tunnel;
    request.is_custom_model = model.config_source.value >= 2;
    request.provider = model.provider;
    request.conversation_id = session_id;
    request.session_id = reply_to;
    request.plugin_channel = context.plugin_channel;
    request.user_id = context.user_info.user_id;
    request.device_id = context.device_id;
    request.agent_type = agent_type;
    request.config_name = model.config_name;
    request.model_name = model.model_name;
    request.ide_version = base::read_env_var(base::env::app_version).value_or("");
    request.config_source = model.config_source.value;
    request.user_input.id = reply_to;
    for (const auto& part : entity->original_request()) {
        if (part.kind == 0)
            request.user_input.messages.emplace_back(TextPart{part.text});
        else
            request.user_input.messages.emplace_back(ImagePart{part.text});
    }
    request.agent_version = *version;
    if (context.evaluation_traffic_control) request.ab_info = *context.evaluation_traffic_control;
    request.mode_type = cloud_mode_type(model, entity->is_model_decoupling_enabled());
    request.extra_config.disable_parallel_agent = false;
    request.extra_config.enable_todo_list = false;
    request.extra_config.enable_core_memory = false;
    request.extra_config.disable_exit_plan_mode_tool = true;
    request.agent_static_dsl_name = std::string();
    if (decouple) request.enable_decouple_model_extra_config = true;
    request.access_type = static_cast<std::uint8_t>(context.request_client_type);
    request.is_remote_req = common::app_runtime_info().runtime == common::RuntimeKind::Remote;
    request.function = std::string(adapter::agent_scene_function(agent_type));

    request.skill_list = std::move(skills);  // no custom agents travel with a chat: that list stays null
    http::StreamBody body{[request, render_context](std::uint32_t seq,
                                                    const std::optional<std::string>& queue_id) mutable {
        request.request_seq = seq;
        request.queue_id = queue_id;
        bj::value encoded = json::encode(request);
        auto& object = encoded.as_object();
        object["render_context"] = render_context;
        return encoded;
    }};
    CORVO_LOG_INFO("start create agent task");
    const bool dsl = agent_type == agent_v3::AgentType::dsl_agent;
    http::HTTPClient client = plan::with_dsl_header(client_for(context), dsl);
    http::StreamRequestOptions options;
    if (tunnel && http::is_valid_header_value(*tunnel)) {
        http::HeaderMap headers;
        headers.insert("X-Tunnel-ID", *tunnel);
        options.headers = std::move(headers);
    }
    auto events = http::fetch_stream_v2(client, "api/agent/v3/create_agent_task", std::move(body), std::move(options),
                                        entity->child_cancellation_token());
    adapter::ModelEventStream stream(std::move(events));

    const http::HTTPTimeoutConfig timeouts = co_await http::get_timeout_config(client);
    const auto item_timeout = std::chrono::seconds(timeouts.http_upstream_call_timeout);
    auto streamed = co_await run_general_chat_stream(stream, *entity, item_timeout, StreamEnd::turn_completion);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));

    telemetry::quenby_report_code_comp_success(
        quenby, general_chat_success_params(model, session_id, reply_to, agent.get(),
                                            std::chrono::steady_clock::now() - started));
    const TurnOutcome done = json::encode(*streamed);
    co_await entity->finish(done);
    co_return std::expected<void, GeneralChatError>{};
}

}  // namespace corvo::chat
