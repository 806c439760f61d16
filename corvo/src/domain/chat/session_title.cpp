/*
 * Names a chat session by sending the user's message to a language model and storing the trimmed
 * answer as the title. session_title_task is the guarded entry: it skips empty messages and
 * sessions that already have a title, reports the request, runs generate_session_title and reports
 * success with the time taken. Its failures are logged and go no further, whereas
 * generate_session_title returns them to its caller.
 */
#include "domain/chat/session_title.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/prompt/prompt_text_helpers.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <chrono>

namespace corvo::chat {

namespace {

model::RawChatMessage text_message(std::string role, std::string text) {
    model::RawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

// Shared by both reports, so the request and success events carry the same identifying fields. A
// missing workspace becomes an empty string, and a missing mode flag counts as 0.
AgentSessionTitleRequestQuenbyParams request_params(const AgentContext& context, const std::string& session_id) {
    return {context.connect_session_id, context.workspace_id.value_or(""), session_id,
            context.is_vond_mode.value_or(false) ? 1u : 0u};
}

}  // namespace

std::string trim_unicode_space(std::string_view text) { return util::trim_unicode_space(text); }

SessionTitleReport quenby_session_title_report() {
    return [](const AgentContext& context, telemetry::QuenbyEventKind kind, std::string params_text) {
        telemetry::QuenbyRequestContext request{context.user_info, context.common_params};
        telemetry::quenby_analytics().report(request, kind, std::move(params_text), telemetry::quenby_config());
    };
}

// Renders the system prompt, picks a model, collects the streamed answer and stores it. The title
// is returned only once it has been stored, so a failed update is an error even though the model
// answered.
boost::asio::awaitable<std::expected<std::string, ChatServiceError>> generate_session_title(
    SessionTitleServices services, AgentContext context, SessionTitleRequest request) {
    base::Span span("generate_session_title");
    if (!services.models || !services.model_manager)
        co_return std::unexpected(ChatServiceError::system("generate_session_title is not available"));
    CORVO_LOG_INFO("[generate_session_title] session_id: {}", request.session_id);
    boost::json::object variables;
    // A context without a language passes an empty locale, with "English" as the fallback name.
    variables["locale"] = prompt::language_name_for_locale(context.language.value_or(""), "English");
    const std::string& prompt = util::named_prompt_template("prompt_template_generate_session_title_system_prompt");
    auto rendered = util::render_prompt_template(prompt, boost::json::value(std::move(variables)));
    // A template that fails to render is not fatal: the raw text, placeholders included, is sent
    // in its place.
    std::string system = rendered ? std::move(*rendered) : prompt;

    std::optional<model::CustomModel> found;
    {
        // The scope ends the read guard before the model call, so the model manager is not held
        // for the length of a stream. `found` therefore has to outlive the guard.
        auto guard = co_await services.model_manager->read();
        found = model::get_model_config_by_kind(*guard, context, model::RawChatFunction::utils,
                                                model::ModelUsage::title_generation);
    }
    model::CustomModel model_info;
    if (found) {
        model_info = std::move(*found);
    } else {
        // Without a configured title model, the default one is used with its two names overridden,
        // so title generation does not depend on configuration.
        model_info = default_model_info();
        model_info.config_name = "title_generation";
        model_info.model_name = "no_thinking_model";
    }
    CORVO_LOG_INFO("[generate_session_title] model_info: {}, function: utils", json::debug_form(model_info));

    model::LlmRawChatArgs args;
    args.messages = {text_message("system", std::move(system)), text_message("user", request.user_message)};
    args.user_message_id = request.message_id;
    args.function = model::RawChatFunction::utils;
    args.usage = model::LLMCallFrom::title_generation;
    args.user_input = request.user_message;
    args.agent_type = agent_v3::AgentType::builder;
    auto stream = co_await services.models->llm_raw_chat(context, model_info, std::move(args));
    if (!stream)
        co_return std::unexpected(ChatServiceError::system("Failed to call LLM for title generation: " +
                                                           model::model_call_error_text(stream.error())));
    std::string answer;
    // The stream may end by running dry or with a DoneEvent, and both keep the text gathered so
    // far. A transport error or an ErrorEvent discards it and fails the call. Other event kinds
    // are passed over.
    for (;;) {
        // There are two layers to check: an empty optional is the end of the stream, and an
        // unexpected value inside it is a failed read.
        auto item = co_await (*stream)->next();
        if (!item) break;
        if (!*item)
            co_return std::unexpected(ChatServiceError::system("Failed to process LLM stream during title generation: " +
                                                               http::display_text(item->error())));
        const auto& event = **item;
        if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            // Each event carries a piece of the answer, so "Fix " followed by "login" gives "Fix
            // login".
            answer += out->response;
        } else if (const auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            co_return std::unexpected(
                ChatServiceError::system("LLM returned error during title generation: " + error->message));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        }
    }
    // The fallback applies when no text arrived at all. Otherwise surrounding white space is
    // removed, so " Fix login\n" is stored as "Fix login".
    std::string title = answer.empty() ? std::string("New Chat") : trim_unicode_space(answer);
    auto stored = co_await services.sessions->update_session_title_by_session_id(request.session_id, title);
    if (!stored) co_return std::unexpected(ChatServiceError::from(std::move(stored.error())));
    CORVO_LOG_INFO("[generate_session_title] session_id: {}, title: {}", request.session_id, title);
    co_return title;
}

// Takes its arguments by value because it is a coroutine: references could dangle once the caller
// moves on while this one is suspended.
boost::asio::awaitable<void> session_title_task(SessionTitleServices services, AgentContext context,
                                                std::string session_id, base::SharedValue<std::string> user_message,
                                                std::string message_id) {
    if (user_message->empty()) co_return;
    auto session = co_await services.sessions->get_by_session_id(session_id);
    if (!session) {
        CORVO_LOG_ERROR("Failed to get session for title check: {}", session.error().display());
        co_return;
    }
    // A stored empty title counts as no title, so such a session still gets one generated.
    if (session->session_title && !session->session_title->empty()) {
        CORVO_LOG_INFO("Session {} already has a title: '{}', skipping generation", session_id, *session->session_title);
        co_return;
    }
    // The report callback is optional; without it the title is still generated and stored.
    if (services.report)
        services.report(context, telemetry::QuenbyEventKind::generate_title_request,
                        json::to_json_text(request_params(context, session_id)));
    const auto started = std::chrono::steady_clock::now();
    SessionTitleRequest request{session_id, *user_message, std::move(message_id)};
    // The request now has its own copy of the text, so this task gives up its handle on the shared
    // value before the long model call.
    user_message = {};
    auto title = co_await generate_session_title(services, context, request);
    if (!title) {
        CORVO_LOG_ERROR("Failed to generate session title: {}", title.error().display());
        co_return;
    }
    // Measured from just after the request report, so it covers the model call and the storing of
    // the title, in fractional seconds.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const auto base = request_params(context, session_id);
    AgentSessionTitleSuccessQuenbyParams params{base.window_id, base.workspace_id, base.session_id, base.chat_mode,
                                                took.count(), std::move(*title)};
    if (services.report)
        services.report(context, telemetry::QuenbyEventKind::generate_title_success, json::to_json_text(params));
}

}  // namespace corvo::chat
