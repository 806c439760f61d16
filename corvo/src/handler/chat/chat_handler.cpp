/*
 * Dispatches the requests of the chat service by method name through a table. Most methods answer
 * once: the arguments are decoded and checked, one function is called, and its reply or error is
 * sent. The methods "chat" and "resume_chat" instead open a stream and forward its events until a
 * done event, an error or the end of the stream, then tell the chat service that the turn has
 * stopped. The file also holds helpers that build a session's summary, complete the model of a
 * request and look up a session's agent process support.
 */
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
#include <iterator>
#include <type_traits>
#include <optional>
#include <variant>

namespace corvo::handler {

namespace asio = boost::asio;

namespace {

// Used only as the label of the log line for an unknown method.
constexpr std::string_view chat_handler_type = "corvo::handler::chat::handler::ChatHandler";

// These four types make complete_chat_model put the agent type in the model's config name.
bool is_refactoring_agent(agent_v3::AgentType type) {
    using agent_v3::AgentType;
    return type == AgentType::refactor_scoper || type == AgentType::refactor_finder ||
           type == AgentType::refactor_planner || type == AgentType::refactor_incrementer;
}

// The timing events of one chat request, removed when the request ends or is dropped.
class TimingCollection {
public:
    // The parameter has been moved from by the time the body runs, so the body reads the member.
    explicit TimingCollection(std::string trace_id) : trace_id_(std::move(trace_id)) {
        telemetry::start_timing_events(trace_id_, telemetry::TimingKind::chat);
    }
    // Also runs when the coroutine holding this object is destroyed before it finishes, so a
    // dropped request leaves no events behind under its trace id.
    ~TimingCollection() { (void)telemetry::remove_timing_events(trace_id_, telemetry::TimingKind::chat); }
    // A copy would remove the same trace's events a second time, and too early if it died first.
    TimingCollection(const TimingCollection&) = delete;
    TimingCollection& operator=(const TimingCollection&) = delete;

private:
    std::string trace_id_;
};

}  // namespace

// Only the display name and the image flag are worked out, both from the first user message; the
// other fields are copied or moved in as given. Without a title and without a message the name is
// empty, and the flag keeps its default.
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
            // The first text part wins, even if it is empty. For the parts image, "hello", "world"
            // the name is "hello".
            for (const auto& part : general->parts) {
                if (const auto* text = std::get_if<chat::TextPart>(&part)) {
                    first_text = text->text_content;
                    break;
                }
            }
            // Set only when all parts are images: one image gives true, an image with a text gives
            // false. The emptiness test is needed because all_of is true for an empty range.
            d.first_turn_has_image =
                !general->parts.empty() && std::all_of(general->parts.begin(), general->parts.end(), [](const auto& p) {
                    return std::holds_alternative<chat::ImagePart>(p);
                });
        } else if (const auto* chat = std::get_if<chat_message::ChatContent>(&content)) {
            first_text = chat->content;
        } else {
            // The last kind of content. std::get throws if the variant holds something else, so a
            // new kind needs its own branch before this one.
            first_text = std::get<chat_message::TaskContent>(content).summary;
        }
    }
    // An untitled session is stored with an empty title: it is named by its first user message.
    d.name = session.session_title && !session.session_title->empty() ? *session.session_title : std::move(first_text);
    return d;
}

ErrorResponse chat_error_status(chat::ChatServiceError error) { return chat_error_to_status(std::move(error)); }

// Settles the two names of the model. Without a custom model, a request for "a1" from an ordinary
// agent gets the default model with both names "a1". With a custom model whose config name is
// "mine", both names become "mine" and the requested name is not used.
model::CustomModel complete_chat_model(const chat::ChatArgs& args) {
    // A request without a model name continues with an empty one; it is not rejected here.
    const std::string name = args.model_name.value_or(std::string{});
    model::CustomModel m;
    if (args.custom_model) {
        m = *args.custom_model;
    } else {
        m = chat::default_model_info();
        m.config_name = name;
        m.model_name = name;
    }
    // Here the config name tells which refactoring agent runs, and the requested name goes to
    // model_name. This overrides both names of a custom model too.
    if (is_refactoring_agent(args.agent_type)) {
        m.config_name = std::string(agent_v3::agent_type_as_str(args.agent_type));
        m.model_name = name;
    } else {
        m.model_name = m.config_name;
    }
    return m;
}

// Runs one turn from its arguments to its last event. The base is held by reference, so the caller
// must keep it alive until this coroutine ends; ChatHandlerImpl::handle does so with its shared
// pointer.
asio::awaitable<void> handle_chat_call(ChatCall call, Request request, BaseHandler& base,
                                       std::shared_ptr<const chat::AgentContext> context,
                                       KeepSyncingModelInfo keep_syncing) {
    const std::uint64_t start = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - handler start timestamp: {}", start);

    // A request that fails its rules is answered with the error, before any service is called or
    // syncing is started.
    auto decoded = validate_dto<chat::ChatArgs>(request.data);
    if (!decoded) {
        (void)co_await base.send_error(std::move(decoded.error()));
        co_return;
    }
    chat::ChatArgs args = std::move(*decoded);
    // The arguments hold the request's texts now; a long message is not kept twice.
    request.data = nullptr;
    if (call == ChatCall::chat) CORVO_LOG_INFO("[ChatHandler] validate params");

    // Has to come before the arguments are moved into the service request, because it reads the
    // model and the agent type from them.
    model::CustomModel model = complete_chat_model(args);
    if (call == ChatCall::chat) CORVO_LOG_INFO("model_info: {}", json::debug_form(model));

    auto service = base.service<chat::ChatService>();
    // The callback given to the handler takes precedence; without one, keep_model_info_syncing
    // does the work. The result only decides whether the line is logged, and the turn goes on
    // either way.
    const bool sync_started = keep_syncing ? keep_syncing(*context) : keep_model_info_syncing(base, *context);
    if (sync_started) CORVO_LOG_INFO("Syncing started a new loop in chat");

    const std::uint64_t invoke = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - before invoking chat_service.chat timestamp: {}; duration: {}", invoke,
                   invoke - start);

    // The stream's own copies: the request record takes the arguments apart.
    const std::string session_id = args.session_id;
    // A missing message id becomes an empty text for the closing call to the service.
    const std::string message_id = args.message_id.value_or(std::string{});
    auto service_request = chat::make_chat_service_request(std::move(args), std::move(model), context);
    std::expected<chat::ChatStreamReceiver, chat::ChatServiceError> started;
    // The two calls differ only in this service method and in some log lines; the stream that
    // comes back is handled the same way.
    if (call == ChatCall::chat)
        started = co_await service->chat(std::move(service_request));
    else
        started = co_await service->resume_chat(std::move(service_request));
    // A turn that did not start gets one error reply and returns at once, without the
    // chat_stopped_handle call that follows the loop.
    if (!started) {
        auto status = chat_error_status(std::move(started.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    chat::ChatStreamReceiver receiver = std::move(*started);
    // Leaves in three ways: the stream closes, an error item arrives, or a done event has been
    // sent. The results of the sends are discarded, so a failed write does not end the loop and
    // the rest of the stream is still received.
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) {
            // A stream that ends without "done" or an error leaves the IDE waiting: end it here.
            auto closed = chat::ChatServiceError::system("chat stream closed before the turn was done");
            (void)co_await base.send_error(chat_error_status(std::move(closed)));
            break;
        }
        // An error item is the last one forwarded; whatever might follow it in the stream is not
        // read.
        if (auto* error = std::get_if<protocol::ErrorResponse>(&*item)) {
            // The turn logged the error with its text as it sent it.
            (void)co_await base.send_logged_error(std::move(*error));
            break;
        }
        auto& event = std::get<chat::ChatStreamEvent>(*item);
        // Worked out before the event is sent, because the branch without text moves the event
        // away.
        const bool done = chat::is_done_event(event);
        if (event.has_text()) {
            // Written into the reply as it stands, around the payload's own text.
            const std::string front = chat::stream_event_front(event.event);
            // The final piece closes the event's object, and send_success_pieces adds the brace
            // that closes the envelope. The braced list ends with this statement, before the
            // await, which is enough because the pieces are read before the call returns.
            auto sending = base.send_success_pieces({front, event.payload_text, "}"});
            (void)co_await std::move(sending);
        } else {
            (void)co_await base.send_success(chat::stream_event_json(std::move(event)));
        }
        // Checked after the send, so the done event itself still reaches the client.
        if (done) break;
    }
    // Reached from all three exits of the loop, so the service hears of the end after an error as
    // well as after a normal finish. The ids are the copies taken before the arguments were moved.
    co_await service->chat_stopped_handle(context, session_id, message_id);
}

// A session that cannot be read counts as v3, with a warning in the log, so callers get a usable
// value and no error to handle.
chat::AgentProcessSupport agent_process_support_of(
    const std::expected<chat::ChatSession, chat_session::ChatSessionError>& session) {
    if (!session) {
        CORVO_LOG_WARN("[ChatHandler] Failed to get chat session for agent_process_support: {}",
                       session.error().display());
        return chat::AgentProcessSupport::v3;
    }
    return session->agent_process_support;
}

// The session id is taken by value, so it stays valid in the coroutine while the lookup is
// awaited.
asio::awaitable<chat::AgentProcessSupport> get_agent_process_support(const BaseHandler& base,
                                                                    std::string session_id) {
    auto sessions = base.service<chat_session::ChatSessionService>();
    auto session = co_await sessions->get_by_session_id(std::move(session_id));
    co_return agent_process_support_of(session);
}

namespace {

using MethodCall = asio::awaitable<void> (*)(Request, BaseHandler&, chat_methods::Context, KeepSyncingModelInfo);

// Picks the way to reply from the answer's type at compile time. The void case comes first because
// such an answer has no value to read; a ReplyText is JSON text already and skips encoding; any
// other type is encoded as a record.
template <class Reply>
asio::awaitable<void> send_answer(BaseHandler& base, std::expected<Reply, ErrorResponse> answer) {
    if (!answer) {
        (void)co_await base.send_error(std::move(answer.error()));
    } else if constexpr (std::is_void_v<Reply>) {
        (void)co_await base.send_empty_success();
    } else if constexpr (std::is_same_v<Reply, chat_methods::ReplyText>) {
        (void)co_await base.send_success_text(std::move(answer->text));
    } else {
        (void)co_await base.send_success(std::move(*answer));
    }
}

// A method that answers once: its argument record decoded (or the validation error sent), the
// method called, its answer sent.
template <class Args, auto method>
asio::awaitable<void> answer_once(Request request, BaseHandler& base, chat_methods::Context context,
                                  KeepSyncingModelInfo) {
    auto args = validate_dto<Args>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    // The method is a template argument, so each pairing of record and method becomes its own
    // function with the signature MethodCall. The unnamed last parameter is there only to match
    // that signature.
    auto answer = co_await method(std::move(*args), base, std::move(context));
    co_await send_answer(base, std::move(answer));
}

// Shared by both streaming methods. Only a new chat collects timing events; the collection lives
// in this coroutine's frame, so it covers the whole turn and is removed after handle_chat_call
// ends, even if the arguments were invalid.
template <ChatCall call>
asio::awaitable<void> stream_turn(Request request, BaseHandler& base, chat_methods::Context context,
                                  KeepSyncingModelInfo keep_syncing) {
    std::optional<TimingCollection> timing;
    if (call == ChatCall::chat) timing.emplace(base.trace_id());
    co_await handle_chat_call(call, std::move(request), base, std::move(context), std::move(keep_syncing));
}

// Adding a method takes one table row: the name views a string literal, and the pointer already
// fixes the record, the function and the way of answering.
struct ChatMethod {
    std::string_view name;
    MethodCall call;
};

// Every method of service "chat": its name, and how it is decoded, called and answered.
constexpr ChatMethod chat_method_table[] = {
    {"chat", &stream_turn<ChatCall::chat>},
    {"resume_chat", &stream_turn<ChatCall::resume>},
    {"create_session", &answer_once<CreateSessionArgs, chat_methods::create_session>},
    {"get_sessions", &answer_once<GetSessionsArgs, chat_methods::get_sessions>},
    {"count_sessions", &answer_once<CountSessionsArgs, chat_methods::count_sessions>},
    {"get_messages", &answer_once<GetMessagesArgs, chat_methods::get_messages>},
    {"get_messages_by_message_ids", &answer_once<GetMessagesByMessageIdsArgs, chat_methods::get_messages_by_message_ids>},
    {"delete_message", &answer_once<DeleteMessageArgs, chat_methods::delete_message>},
    {"delete_session", &answer_once<DeleteSessionArgs, chat_methods::delete_session>},
    {"revert_message", &answer_once<ArchiveMessageArgs, chat_methods::revert_message>},
    {"chat_migrate", &answer_once<ChatMigrateArgs, chat_methods::chat_migrate>},
    {"stop_chat", &answer_once<StopChatArgs, chat_methods::stop_chat>},
    {"jump_queue_task", &answer_once<JumpQueueTaskArgs, chat_methods::jump_queue_task>},
    {"optimize_user_input", &answer_once<OptimizeUserInputArgs, chat_methods::optimize_user_input>},
    {"chat_turn_cost_detail", &answer_once<GetChatTurnCostDetailArgs, chat_methods::chat_turn_cost_detail>},
    {"append_msg", &answer_once<SendMsgToChatArgs, chat_methods::append_msg>},
    {"update_session_title", &answer_once<UpdateSessionTitleArgs, chat_methods::update_session_title>},
    {"create_worktree", &answer_once<CreateWorkTreeArgs, chat_methods::create_worktree>},
    {"remove_worktree", &answer_once<RemoveWorkTreeArgs, chat_methods::remove_worktree>},
    {"update_worktree_after_merge", &answer_once<UpdateWorkTreeAfterMergeArgs, chat_methods::update_worktree_after_merge>},
    {"export_past_chat", &answer_once<ExportPastChatArgs, chat_methods::export_past_chat>},
    {"fork_session", &answer_once<ForkSessionArgs, chat_methods::fork_session>},
};

}  // namespace

// An empty callback is allowed and selects the default syncing in handle_chat_call.
ChatHandlerImpl::ChatHandlerImpl(KeepSyncingModelInfo keep_syncing) : keep_syncing_(std::move(keep_syncing)) {}

// Keeps the base in its own frame until the method has finished, which makes the plain reference
// passed on valid. The cancellation token is unnamed and unused, so a disconnect is not acted on
// here.
asio::awaitable<void> ChatHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                              std::shared_ptr<const chat::AgentContext> context,
                                              base::CancellationToken) {
    // An exact, case-sensitive search from the first row down. The view of the method name is used
    // only during the search, before the request is moved.
    const auto* method = std::ranges::find(chat_method_table, std::string_view(request.method), &ChatMethod::name);
    if (method == std::end(chat_method_table)) {
        (void)co_await base->send_unknown_method(std::string(chat_handler_type), std::move(request.method));
        co_return;
    }
    // The callback is copied, not moved, so the handler still has it for later requests.
    co_await method->call(std::move(request), *base, std::move(context), keep_syncing_);
}

}  // namespace corvo::handler
