/*
 * Carries a prepared chat turn from spawning to its close. `dispatch` wraps the work in a trace
 * span and gives it to the task set; the work then announces the turn and races the chosen
 * strategy against the run claim's stop token. Message type and the entity's local flag pick the
 * service, whose errors all become a `ChatServiceError`. The claim is released before the entity
 * is cancelled or finished with a failure, while a strategy that succeeds needs no closing call
 * here.
 */
#include "domain/chat/chat_dispatch.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/task/task_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <variant>

namespace corvo::chat {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::expected<void, ChatServiceError>> run_general_chat(ChatStrategies strategies,
                                                                              SharedChatContextEntity entity) {
    CORVO_LOG_INFO("[ChatService] Run chat");
    // This reference points into the coroutine's own `strategies` parameter, which lives in its
    // frame and so keeps the service alive across the awaits below.
    const auto& service = strategies.general_chat;
    const bool is_local = entity->is_local_task_strategy();
    const char* name = is_local ? "GeneralChatService::chat" : "GeneralChatService::cloud_chat";
    if (is_local)
        CORVO_LOG_INFO("using local chat service strategy");
    else
        CORVO_LOG_INFO("using cloud chat service strategy");
    // A null service and an unavailable one give the same system error, and `name` tells which of
    // the two calls was wanted.
    if (!service || !service->is_available())
        co_return std::unexpected(ChatServiceError::system(std::string(name) + " is not available"));
    std::expected<void, GeneralChatError> done;
    if (is_local)
        done = co_await service->chat(entity);
    else
        done = co_await service->cloud_chat(entity);
    // The service's own error is wrapped and not flattened to text, so the dispatcher can still
    // ask whether the user stopped the run.
    if (!done) co_return std::unexpected(ChatServiceError::general_chat(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

boost::asio::awaitable<std::expected<void, ChatServiceError>> run_task(ChatStrategies strategies,
                                                                      SharedChatContextEntity entity,
                                                                      std::optional<std::string> task_id) {
    // Held until the work ends.
    auto input = entity->gen_task_context();
    // Input and id are both checked before a service is chosen, so a malformed task message fails
    // the same way for local and cloud, and the id can be dereferenced below.
    if (!input) co_return std::unexpected(ChatServiceError::system("task message without task input"));
    if (!task_id) co_return std::unexpected(ChatServiceError::system("task message without task id"));
    std::expected<task::TaskRecord, task::TaskExecError> done;
    if (entity->is_local_task_strategy()) {
        CORVO_LOG_INFO("using local task service strategy");
        const auto& service = strategies.local_task;
        if (!service || !service->is_available())
            co_return std::unexpected(ChatServiceError::system("TaskServiceV2::execute_task is not available"));
        done = co_await service->execute_task(std::move(*task_id), std::move(entity));
    } else {
        CORVO_LOG_INFO("using cloud task service strategy");
        const auto& service = strategies.cloud_task;
        if (!service || !service->is_available())
            co_return std::unexpected(ChatServiceError::system("CloudTaskService::execute_task is not available"));
        done = co_await service->execute_task(std::move(*task_id), std::move(entity));
    }
    // Only the error goes on to the caller; the `TaskRecord` of a successful run is dropped here.
    if (!done) co_return std::unexpected(ChatServiceError::task(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

// Gives the race an operand that completes when the token is cancelled. It returns no value, so it
// appears as `std::monostate` in the race's variant.
boost::asio::awaitable<void> stop_signal(base::CancellationToken token) { co_await token.cancelled(); }

}  // namespace

boost::asio::awaitable<std::expected<void, ChatServiceError>> run_chat_strategy(ChatStrategies strategies,
                                                                               SharedChatContextEntity entity,
                                                                               ChatMessageType message_type,
                                                                               std::optional<std::string> task_id) {
    switch (message_type) {
        case ChatMessageType::chat: {
            auto done = co_await run_general_chat(std::move(strategies), std::move(entity));
            co_return done;
        }
        case ChatMessageType::task: {
            auto done = co_await run_task(std::move(strategies), std::move(entity), std::move(task_id));
            co_return done;
        }
        // Other message types have no strategy and fall through to the error below.
        default: break;
    }
    co_return std::unexpected(ChatServiceError::system("not respond with task type"));
}

namespace {

// The work, with an escaping exception turned into an error so that the turn still closes.
boost::asio::awaitable<std::expected<void, ChatServiceError>> main_routine(ChatStrategies strategies,
                                                                          SharedChatContextEntity entity,
                                                                          ChatMessageType message_type,
                                                                          std::optional<std::string> task_id) {
    // The catch also matters to the race: asio's `||` waits for one operand to succeed, so an
    // exception leaving this coroutine would not end it, and the turn would go on waiting for its
    // stop signal.
    try {
        auto done = co_await run_chat_strategy(std::move(strategies), std::move(entity), message_type,
                                               std::move(task_id));
        co_return done;
    } catch (const std::exception& e) {
        co_return std::unexpected(ChatServiceError::system(std::string("chat strategy failed: ") + e.what()));
    }
}

}  // namespace

boost::asio::awaitable<void> chat_dispatch_thread(ChatStrategies strategies, SharedChatContextEntity entity,
                                                  ChatMessageType message_type, std::optional<std::string> task_id,
                                                  RunClaim claim) {
    CORVO_LOG_INFO("[ChatService] dispatch thread start");
    // This is awaited before the race starts, so a stop request doesn't cut the initial
    // notification short; it takes effect once the race begins.
    co_await entity->start_initial_notification(entity->agent_process_support());

    // The operand that finishes first cancels the other. Index 0 holds the strategy's result and
    // index 1 means the stop signal won. `strategies` and `entity` are copied in, not moved,
    // because the closing steps below still use them.
    std::variant<std::expected<void, ChatServiceError>, std::monostate> raced =
        co_await (main_routine(strategies, entity, message_type, std::move(task_id)) || stop_signal(claim.token()));

    const bool stopped = raced.index() == 1;
    std::optional<ChatServiceError> failure;
    if (stopped) {
        CORVO_LOG_INFO("stop_signal: ()");
    } else {
        auto& result = std::get<0>(raced);
        if (result) {
            CORVO_LOG_INFO("main_routine resp: Ok(())");
        } else if (result.error().is_user_stopped()) {
            // A stop reported by the strategy is logged with its text here, since it ends in
            // `cancel` and isn't passed to `finish`.
            CORVO_LOG_INFO("main_routine resp: Err({})", result.error().debug());
            failure = std::move(result.error());
        } else {
            // The failure's text is logged once, where the turn finishes with it.
            CORVO_LOG_INFO("main_routine resp: Err");
            failure = std::move(result.error());
        }
    }

    // The session is free for a new message before the turn's closing notifications go out.
    claim.release();

    // A stop can show up in two ways: the token wins the race, or the strategy notices first and
    // returns a user-stopped error. Both must end in `cancel`, so that a user's stop isn't
    // reported as a failure.
    if (stopped || (failure && failure->is_user_stopped())) {
        const std::string reason = user_cancel_reason;
        co_await entity->cancel(reason);
    } else if (failure) {
        // The converter is optional. Without one, the client gets a fixed code with the error's
        // display text.
        auto status = strategies.to_status ? strategies.to_status(std::move(*failure))
                                           : protocol::new_status(2000000, failure->display());
        const TurnOutcome outcome = std::unexpected(std::move(status));
        co_await entity->finish(outcome);
    }
}

namespace {

// The turn's task stays in the request's trace, so that its timing events and logs find it.
boost::asio::awaitable<void> dispatch_in_trace(std::shared_ptr<base::Span> span, ChatStrategies strategies,
                                               SharedChatContextEntity entity, ChatMessageType message_type,
                                               std::optional<std::string> task_id, RunClaim claim) {
    // An asio awaitable doesn't start until it is awaited, so creating it here runs none of the
    // turn outside the trace.
    auto work = chat_dispatch_thread(std::move(strategies), std::move(entity), message_type, std::move(task_id),
                                     std::move(claim));
    // The span is passed by reference; the shared pointer in this coroutine's frame keeps it alive
    // until the work ends.
    co_await base::in_trace(*span, std::move(work));
}

}  // namespace

void dispatch(base::TaskSet& tasks, ChatStrategies strategies, SharedChatContextEntity entity,
              ChatMessageType message_type, std::optional<std::string> task_id, RunClaim claim,
              std::optional<boost::asio::any_io_executor> beside) {
    auto span = std::make_shared<base::Span>("dispatch");
    {
        // The span is entered just for this log line. The scope closes before spawning, so the
        // caller's thread doesn't stay inside it.
        base::Span::Enter entered(*span);
        CORVO_LOG_INFO("[ChatService] dispatch start");
    }
    auto work = dispatch_in_trace(std::move(span), std::move(strategies), std::move(entity), message_type,
                                  std::move(task_id), std::move(claim));
    if (beside)
        tasks.spawn(std::move(work), std::move(*beside));
    else
        tasks.spawn(std::move(work));
}

}  // namespace corvo::chat
