#include "handler/chat/chat_handler.hpp"
#include "handler/chat/chat_store_methods.hpp"
#include "handler/status.hpp"

#include "corvo/base/log.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/model/model_handler.hpp"
#include "handler/validate.hpp"
#include "domain/chat/chat_message_data.hpp"

#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

namespace corvo::handler {

namespace asio = boost::asio;

namespace {

constexpr std::string_view chat_handler_type = "corvo::handler::chat::handler::ChatHandler";

bool is_refactoring_agent(agent_v3::AgentType type) {
    using agent_v3::AgentType;
    return type == AgentType::refactor_scoper || type == AgentType::refactor_finder ||
           type == AgentType::refactor_planner || type == AgentType::refactor_incrementer;
}

asio::awaitable<void> stop_chat(Request request, BaseHandler& base,
                                std::shared_ptr<const chat::AgentContext> context) {
    auto args = validate_dto<StopChatArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<chat::ChatService>();
    auto entry = co_await service->stop_chat(std::move(context), std::move(args->session_id),
                                             std::move(args->user_message_id));
    if (!entry) {
        auto status = chat_error_status(std::move(entry.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_success(*entry);
}

asio::awaitable<void> append_msg(Request request, BaseHandler& base) {
    auto args = validate_dto<SendMsgToChatArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    chat::AppendMsgInput input;
    // Both words are ASCII, and no other character lower-cases into an ASCII letter that could
    // spell one, so an ASCII lower-casing decides exactly as a full one.
    std::string decision = args->decision;
    for (char& c : decision) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (decision == "newquery") {
        input.decision = chat::AppendMsgDecision::NewQuery;
    } else if (decision == "delquery") {
        input.decision = chat::AppendMsgDecision::DelQuery;
    } else {
        auto status =
            new_status(1010001, "Invalid decision value: " + args->decision + ", expected 'newquery' or 'delquery'");
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    input.task_id = std::move(args->task_id);
    input.message_id = std::move(args->message_id);
    input.message = std::move(args->message);
    input.extra_chat_params = chat::ExtraChatParams{std::move(args->parsed_query), args->asr_times};
    input.use_inbox = args->use_inbox.value_or(false);
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->append_msg(std::move(input));
    if (!done) {
        auto status = chat_error_status(std::move(done.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

asio::awaitable<void> update_session_title(Request request, BaseHandler& base) {
    auto args = validate_dto<UpdateSessionTitleArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->update_session_title(std::move(args->session_id), std::move(args->session_title));
    if (!done) {
        auto status = chat_error_status(std::move(done.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

// The timing events of one chat request, removed when the request ends or is dropped.
class TimingCollection {
public:
    explicit TimingCollection(std::string trace_id) : trace_id_(std::move(trace_id)) {
        telemetry::start_timing_events(trace_id_, telemetry::TimingKind::chat);
    }
    ~TimingCollection() { (void)telemetry::remove_timing_events(trace_id_, telemetry::TimingKind::chat); }
    TimingCollection(const TimingCollection&) = delete;
    TimingCollection& operator=(const TimingCollection&) = delete;

private:
    std::string trace_id_;
};

}  // namespace

chat::SessionData session_data_of(const chat::ChatSession& session,
                                  const std::optional<chat_message::ChatMessage>& first_user_message,
                                  std::optional<bj::value> first_turn_parsed_query,
                                  std::optional<chat::SessionStatus> status,
                                  std::optional<chat::WorktreeData> worktree) {
    chat::SessionData d;
    d.session_id = session.session_id;
    d.update_at = session.updated_at;
    d.created_at = session.created_at;
    d.agent_process_support = session.agent_process_support;
    d.first_turn_parsed_query = std::move(first_turn_parsed_query);
    d.session_status = status;
    d.worktree_data = std::move(worktree);
    std::string first_text;
    if (first_user_message) {
        const auto& content = first_user_message->content;
        if (const auto* general = std::get_if<chat_message::GeneralContent>(&content)) {
            for (const auto& part : general->parts) {
                if (const auto* text = std::get_if<chat::TextPart>(&part)) {
                    first_text = text->text_content;
                    break;
                }
            }
            d.first_turn_has_image =
                !general->parts.empty() && std::all_of(general->parts.begin(), general->parts.end(), [](const auto& p) {
                    return std::holds_alternative<chat::ImagePart>(p);
                });
        } else if (const auto* chat = std::get_if<chat_message::ChatContent>(&content)) {
            first_text = chat->content;
        } else {
            first_text = std::get<chat_message::TaskContent>(content).summary;
        }
    }
    // An untitled session is stored with an empty title: it is named by its first user message.
    d.name = session.session_title && !session.session_title->empty() ? *session.session_title : std::move(first_text);
    return d;
}

ErrorResponse chat_error_status(chat::ChatServiceError error) { return chat_error_to_status(std::move(error)); }

model::CustomModel complete_chat_model(const chat::ChatArgs& args) {
    const std::string name = args.model_name.value_or(std::string{});
    model::CustomModel m;
    if (args.custom_model) {
        m = *args.custom_model;
    } else {
        m = chat::default_model_info();
        m.config_name = name;
        m.model_name = name;
    }
    if (args.agent_type && is_refactoring_agent(*args.agent_type)) {
        m.config_name = std::string(agent_v3::agent_type_as_str(*args.agent_type));
        m.model_name = name;
    } else {
        m.model_name = m.config_name;
    }
    return m;
}

asio::awaitable<void> handle_chat_call(ChatCall call, Request request, BaseHandler& base,
                                       std::shared_ptr<const chat::AgentContext> context,
                                       KeepSyncingModelInfo keep_syncing) {
    const std::uint64_t start = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - handler start timestamp: {}", start);

    auto decoded = validate_dto<chat::ChatArgs>(request.data);
    if (!decoded) {
        (void)co_await base.send_error(std::move(decoded.error()));
        co_return;
    }
    chat::ChatArgs args = std::move(*decoded);
    // The arguments hold the request's texts now; a long message is not kept twice.
    request.data = nullptr;
    if (call == ChatCall::chat) CORVO_LOG_INFO("[ChatHandler] validate params");

    model::CustomModel model = complete_chat_model(args);
    if (call == ChatCall::chat) CORVO_LOG_INFO("model_info: {}", json::debug_form(model));

    auto service = base.service<chat::ChatService>();
    const bool sync_started = keep_syncing ? keep_syncing(*context) : keep_model_info_syncing(base, *context);
    if (sync_started) CORVO_LOG_INFO("Syncing started a new loop in chat");

    const std::uint64_t invoke = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - before invoking chat_service.chat timestamp: {}; duration: {}", invoke,
                   invoke - start);

    // The stream's own copies: the request record takes the arguments apart.
    const std::string session_id = args.session_id;
    const std::string message_id = args.message_id.value_or(std::string{});
    auto service_request = chat::make_chat_service_request(std::move(args), std::move(model), context);
    std::expected<chat::ChatStreamReceiver, chat::ChatServiceError> started;
    if (call == ChatCall::chat)
        started = co_await service->chat(std::move(service_request));
    else
        started = co_await service->resume_chat(std::move(service_request));
    if (!started) {
        auto status = chat_error_status(std::move(started.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    chat::ChatStreamReceiver receiver = std::move(*started);
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) {
            // A stream that ends without "done" or an error leaves the IDE waiting: end it here.
            auto closed = chat::ChatServiceError::system("chat stream closed before the turn was done");
            (void)co_await base.send_error(chat_error_status(std::move(closed)));
            break;
        }
        if (auto* error = std::get_if<protocol::ErrorResponse>(&*item)) {
            // The turn logged the error with its text as it sent it.
            (void)co_await base.send_logged_error(std::move(*error));
            break;
        }
        auto& event = std::get<chat::ChatStreamEvent>(*item);
        const bool done = chat::is_done_event(event);
        (void)co_await base.send_success(chat::stream_event_json(std::move(event)));
        if (done) break;
    }
    co_await service->chat_stopped_handle(context, session_id, message_id);
}

chat::AgentProcessSupport agent_process_support_of(
    const std::expected<chat::ChatSession, chat_session::ChatSessionError>& session) {
    if (!session) {
        CORVO_LOG_WARN("[ChatHandler] Failed to get chat session for agent_process_support: {}",
                       session.error().display());
        return chat::AgentProcessSupport::v3;
    }
    return session->agent_process_support;
}

asio::awaitable<chat::AgentProcessSupport> get_agent_process_support(const BaseHandler& base,
                                                                    std::string session_id) {
    auto sessions = base.service<chat_session::ChatSessionService>();
    auto session = co_await sessions->get_by_session_id(std::move(session_id));
    co_return agent_process_support_of(session);
}

ChatHandlerImpl::ChatHandlerImpl(KeepSyncingModelInfo keep_syncing) : keep_syncing_(std::move(keep_syncing)) {}

asio::awaitable<void> ChatHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                              std::shared_ptr<const chat::AgentContext> context,
                                              base::CancellationToken) {
    const std::string& method = request.method;
    if (method == "chat") {
        const TimingCollection timing(base->trace_id());
        co_await handle_chat_call(ChatCall::chat, std::move(request), *base, std::move(context), keep_syncing_);
    } else if (method == "resume_chat") {
        co_await handle_chat_call(ChatCall::resume, std::move(request), *base, std::move(context), keep_syncing_);
    } else if (method == "create_session") {
        co_await chat_methods::create_session(std::move(request), *base, std::move(context));
    } else if (method == "get_sessions") {
        co_await chat_methods::get_sessions(std::move(request), *base, std::move(context));
    } else if (method == "count_sessions") {
        co_await chat_methods::count_sessions(std::move(request), *base);
    } else if (method == "get_messages") {
        co_await chat_methods::get_messages(std::move(request), *base, std::move(context));
    } else if (method == "get_messages_by_message_ids") {
        co_await chat_methods::get_messages_by_message_ids(std::move(request), *base, std::move(context));
    } else if (method == "delete_message") {
        co_await chat_methods::delete_message(std::move(request), *base, std::move(context));
    } else if (method == "delete_session") {
        co_await chat_methods::delete_session(std::move(request), *base, std::move(context));
    } else if (method == "revert_message") {
        co_await chat_methods::revert_message(std::move(request), *base, std::move(context));
    } else if (method == "chat_migrate") {
        co_await chat_methods::chat_migrate(std::move(request), *base, std::move(context));
    } else if (method == "stop_chat") {
        co_await stop_chat(request, *base, std::move(context));
    } else if (method == "jump_queue_task") {
        co_await chat_methods::jump_queue_task(std::move(request), *base, std::move(context));
    } else if (method == "optimize_user_input") {
        co_await chat_methods::optimize_user_input(std::move(request), *base, std::move(context));
    } else if (method == "chat_turn_cost_detail") {
        co_await chat_methods::chat_turn_cost_detail(std::move(request), *base, std::move(context));
    } else if (method == "append_msg") {
        co_await append_msg(request, *base);
    } else if (method == "update_session_title") {
        co_await update_session_title(request, *base);
    } else if (method == "create_worktree") {
        co_await chat_methods::create_worktree(std::move(request), *base, std::move(context));
    } else if (method == "remove_worktree") {
        co_await chat_methods::remove_worktree(std::move(request), *base);
    } else if (method == "update_worktree_after_merge") {
        co_await chat_methods::update_worktree_after_merge(std::move(request), *base);
    } else if (method == "export_past_chat") {
        co_await chat_methods::export_past_chat(std::move(request), *base, std::move(context));
    } else if (method == "fork_session") {
        co_await chat_methods::fork_session(std::move(request), *base);
    } else {
        (void)co_await base->send_unknown_method(std::string(chat_handler_type), std::move(request.method));
    }
}

}  // namespace corvo::handler
