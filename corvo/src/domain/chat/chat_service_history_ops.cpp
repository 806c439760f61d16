// The chat service's copies and reports of a session: chat history migration, forks and exports,
// a session's cost and the optimised user input.
#include "domain/chat/chat_service.hpp"
#include "domain/chat/chat_service_operations.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/chat_operation_text.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/atomic_file.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

namespace corvo::chat {

namespace {

using agent_v3::AgentType;
using chat_message::ChatMessage;
using chat_turn::ChatTurnStatus;
using operations::or_empty;

constexpr std::uint32_t copy_page_size = 100;

template <class T>
using Expected = std::expected<T, ChatServiceError>;

model::RawChatMessage text_message(std::string role, std::string text) {
    model::RawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

std::string new_uuid() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

SessionUsageFetch back_end_session_usage() {
    return [](const AgentContext& context,
              GetSessionUsageRequest request) -> boost::asio::awaitable<std::expected<GetSessionUsageResponse, common::HandlerError>> {
        auto reply = co_await get_session_usage(adapter::new_gateway_client(context), std::move(request));
        if (!reply) co_return std::unexpected(common::HandlerError{reply.error().code, http::display_text(reply.error())});
        co_return std::move(*reply);
    };
}

}  // namespace

// ---- chat history migration ----

ChatResult<void> ChatServiceImpl::migrate_chat_history(std::shared_ptr<const AgentContext> context,
                                                       ChatHistoryToMigrate history) {
    const AgentContext& ctx = or_empty(context);
    std::vector<std::string> projects{history.project_id};
    auto session = co_await sessions_->create_with_detail(std::move(projects), ChatSessionType::side_chat,
                                                          AgentProcessSupport::v2, history.session_id,
                                                          history.created_at / 1000, history.updated_at / 1000,
                                                          default_server_history_cache_limit);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    const std::string session_id = session->session_id;
    telemetry::ChatMessageMigrationReport report(telemetry::drelm_context_of(ctx), session_id);

    std::optional<ChatMessageToBeMigrated> pending;
    for (auto& legacy : history.messages) {
        if (legacy.role == "user") {
            pending = std::move(legacy);
            continue;
        }
        if (legacy.role != "assistant" || !pending) continue;
        ChatMessageToBeMigrated user = std::move(*pending);
        pending.reset();
        const ChatMessageToBeMigrated& answer = legacy;

        chat_message::GeneralContent parts;
        for (const auto& media : user.multi_media.value_or(std::vector<ChatMultiMedia>{}))
            parts.parts.emplace_back(ImagePart{media.resource_id});
        if (!user.content.empty()) parts.parts.emplace_back(TextPart{user.content});
        else if (parts.parts.empty()) parts.parts.emplace_back(TextPart{std::string(chat_message::default_message_text)});
        chat_message::ChatMessageContent question = std::move(parts);
        std::optional<std::string> question_id = user.turn_id;
        auto asked = co_await messages_->create_with_auto_index(session_id, std::move(question), ChatMessageRole::user,
                                                               ChatMessageType::general, std::nullopt,
                                                               std::move(question_id), false, std::nullopt);
        if (!asked) {
            const ChatServiceError error = ChatServiceError::from(std::move(asked.error()));
            const std::string text = error.debug();
            report.set_skipped(text);
            CORVO_LOG_WARN("[ChatService] migrate_chat_history: message creation error {}", text);
            continue;
        }
        chat_message::ChatMessageContent reply = chat_message::ChatContent{answer.content, answer.reasoning_content};
        std::optional<std::string> reply_to = asked->message_id;
        std::optional<std::string> reply_id = new_uuid();
        auto answered = co_await messages_->create_with_auto_index(session_id, std::move(reply), ChatMessageRole::assistant,
                                                                  ChatMessageType::chat, std::move(reply_to),
                                                                  std::move(reply_id), false, std::nullopt);
        if (!answered) co_return std::unexpected(ChatServiceError::from(std::move(answered.error())));

        protocol::ErrorResponse detail = answer.exception
                                             ? protocol::new_status(answer.exception->code, answer.exception->message)
                                             : protocol::new_status(1000000, "Chat history unknown error");
        std::optional<ChatTurnStatus> status = ChatTurnStatus::completed;
        std::optional<protocol::ErrorResponse> error;
        if (answer.status == "error" || answer.status == "warning") {
            status = ChatTurnStatus::failed;
            error = std::move(detail);
        } else if (answer.status == "canceled") {
            status = ChatTurnStatus::canceled;
            error = protocol::new_status(2000000, "User cancelled");
        }

        chat_turn::PersistUserMessageContext persisted;
        persisted.model_info = default_model_info();
        persisted.model_info.model_name = user.model_name;
        persisted.model_info.display_model_name = user.display_model_name;
        persisted.ruvo_env_name = answer.ruvo_env_name;
        persisted.parsed_query = user.parsed_query;
        persisted.asr_times = user.asr_times;
        chat_turn::ChatTurnContext turn_context;
        turn_context.persist_user_message_context = std::move(persisted);
        if (answer.meta && answer.meta->references) turn_context.references = *answer.meta->references;
        chat_turn::ChatTurnAdditionalContext additional;
        auto turn = co_await turns_->create_chat_turn(session_id, asked->message_id, answered->message_id, status,
                                                      std::move(error), AgentType::chat, std::move(additional),
                                                      std::move(turn_context), std::nullopt, false);
        if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
    }
    co_return Expected<void>{};
}

// ---- fork and export ----

ChatResult<ForkSessionResponse> ChatServiceImpl::fork_session(std::string source_session_id,
                                                              std::string target_message_id, std::string project_id) {
    base::Span span("fork_session");
    auto source = co_await sessions_->get_by_session_id(source_session_id);
    if (!source) co_return std::unexpected(ChatServiceError::from(std::move(source.error())));
    std::vector<ChatMessage> all;
    std::optional<std::string> cursor;
    for (;;) {
        auto page = co_await messages_->get_multi_by_session_id(source_session_id, copy_page_size, cursor);
        if (!page) co_return std::unexpected(ChatServiceError::from(std::move(page.error())));
        if (page->items.empty()) break;
        all.insert(all.begin(), std::make_move_iterator(page->items.begin()), std::make_move_iterator(page->items.end()));
        if (page->next_cursor.empty()) break;
        cursor = std::move(page->next_cursor);
    }
    auto target = std::find_if(all.begin(), all.end(), [&](const ChatMessage& m) { return m.message_id == target_message_id; });
    if (target == all.end()) co_return std::unexpected(ChatServiceError::system("Target message not found"));
    all.erase(std::next(target), all.end());
    auto type = parse_chat_session_type(source->session_type);
    if (!type) co_return std::unexpected(ChatServiceError::system("Invalid session type: " + type.error().text()));
    std::string title = fork_title(source->session_title);
    std::vector<std::string> projects{std::move(project_id)};
    auto made = co_await sessions_->create_forked_session(std::move(projects), *type, source->agent_process_support,
                                                          title);
    if (!made) co_return std::unexpected(ChatServiceError::from(std::move(made.error())));
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(all.size(), std::numeric_limits<std::int32_t>::max()));
    auto copied = co_await messages_->batch_copy_to_session(std::move(all), made->session_id);
    if (!copied) {
        // An empty fork would be handed out again as the project's session without messages.
        auto dropped = co_await sessions_->delete_session(made->session_id);
        if (!dropped)
            CORVO_LOG_WARN("[ChatService] fork_session: failed to delete the new session: {}", dropped.error().display());
        co_return std::unexpected(ChatServiceError::from(std::move(copied.error())));
    }
    co_return ForkSessionResponse{made->session_id, std::move(title), count, made->created_at};
}

ChatResult<std::string> ChatServiceImpl::export_past_chat(std::shared_ptr<const AgentContext> context,
                                                          std::string session_id, std::string file_path,
                                                          std::optional<std::string> header) {
    base::Span span("export_past_chat");
    auto session = co_await sessions_->get_by_session_id(session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    const std::string title = session->session_title.value_or("Untitled");
    std::vector<ChatMessageWithTurn> entries;
    std::optional<std::string> token;
    for (;;) {
        auto page = co_await get_messages(context, session_id, copy_page_size, token);
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (page->messages.empty()) break;
        entries.insert(entries.begin(), std::make_move_iterator(page->messages.begin()),
                       std::make_move_iterator(page->messages.end()));
        if (page->next_page_token.empty()) break;
        token = std::move(page->next_page_token);
    }
    std::string text = render_past_chat_markdown(title, header, entries);
    auto write = [path = std::filesystem::path(file_path), text = std::move(text)]() -> Expected<void> {
        std::error_code ec;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return std::unexpected(ChatServiceError::system("Failed to create export directory: " + ec.message()));
        }
        auto done = util::write_file_atomically(path, text);
        if (!done) return std::unexpected(ChatServiceError::system("Failed to write export file: " + done.error()));
        return {};
    };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(ChatServiceError::system("Failed to write export file: background task failed"));
    if (!*written) co_return std::unexpected(std::move(written->error()));
    co_return file_path;
}

// ---- cost and input optimisation ----

ChatResult<ChatTurnCostDetail> ChatServiceImpl::get_chat_turn_cost_detail(std::shared_ptr<const AgentContext> context,
                                                                          std::string session_id) {
    base::Span span("get_chat_turn_cost_detail");
    const SessionUsageFetch fetch = options_.session_usage ? options_.session_usage : back_end_session_usage();
    GetSessionUsageRequest request{std::move(session_id)};
    auto reply = co_await fetch(or_empty(context), std::move(request));
    if (!reply) co_return std::unexpected(ChatServiceError::remote(std::move(reply.error())));
    const SessionUsage& usage = reply->user_usage_group_by_session;
    ChatTurnCostDetail out;
    out.token.input = format_thousands(usage.extra_info.input_token);
    out.token.output = format_thousands(usage.extra_info.output_token);
    out.cost.entitlement = amount_text(usage.amount_float);
    if (usage.cost_money_float) out.cost.money = amount_text(*usage.cost_money_float);
    out.vond_remain_discount_times = usage.remain_discount_times;
    co_return out;
}

ChatResult<OptimizedUserInput> ChatServiceImpl::optimize_user_input(std::shared_ptr<const AgentContext> context,
                                                                    OptimizeUserInputRequest request) {
    base::Span span("optimize_user_input");
    if (!models_ || !options_.model_manager) co_return std::unexpected(ChatServiceError::system("optimize_user_input is not available"));
    const AgentContext& ctx = or_empty(context);
    const AgentType agent_type = agent_v3::agent_type_from_str(request.agent_type).value_or(AgentType::builder);
    boost::json::object input_context;
    input_context["user_input"] = request.user_input;
    input_context["placeholder_map"] = request.placeholder_map;
    const std::string user_text = boost::json::serialize(input_context);
    CORVO_LOG_INFO("[optimize_user_input] user_input_context: {}", user_text);
    const std::string& prompt = util::named_prompt_template("prompt_template_optimize_user_input_system_prompt");
    const model::RawChatFunction function = model::raw_chat_function_of_agent_type(agent_type);

    std::optional<model::CustomModel> found;
    {
        auto guard = co_await options_.model_manager->read();
        found = model::get_model_config_by_kind(*guard, ctx, function, model::ModelUsage::input_optimization);
    }
    model::CustomModel model_info;
    if (found) {
        model_info = std::move(*found);
    } else {
        model_info = default_model_info();
        model_info.config_name = "input_optimization";
        model_info.model_name = "no_thinking_model";
    }
    CORVO_LOG_INFO("[optimize_user_input] model_info: {}, function: {}", json::debug_form(model_info),
                   model::raw_chat_function_log_name(function));

    model::LlmRawChatArgs args;
    args.messages = {text_message("system", prompt), text_message("user", user_text)};
    args.function = function;
    args.usage = model::LLMCallFrom::input_optimization;
    args.user_input = request.user_input;
    args.agent_type = agent_type;
    auto stream = co_await models_->llm_raw_chat(ctx, model_info, std::move(args));
    if (!stream)
        co_return std::unexpected(ChatServiceError::system("Failed to call LLM for input optimization: " +
                                                           model::model_call_error_text(stream.error())));
    auto trace_id = base::current_span_trace_id();
    std::string answer;
    for (;;) {
        auto item = co_await (*stream)->next();
        if (!item) break;
        if (!*item)
            co_return std::unexpected(ChatServiceError::system(
                "Failed to process LLM stream during input optimization: " + http::display_text(item->error())));
        const auto& event = **item;
        if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            answer += out->response;
        } else if (const auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            co_return std::unexpected(
                ChatServiceError::system("LLM returned error during input optimization: " + error->message));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        }
    }
    if (answer.empty()) answer = request.user_input;
    co_return OptimizedUserInput{trim_unicode_space(answer), trace_id ? std::move(*trace_id) : std::string()};
}

}  // namespace corvo::chat
