/*
 * Runs the turn operations as coroutines that open a trace span, await one repository call and
 * hand back its outcome with any error flattened to text. Creating a turn, or setting one in
 * progress or queued, first adds its id to the process-wide set and only then writes the row.
 * Where an id is recorded on the span, that comes before the id is moved into the call.
 */
#include "domain/chat_turn/chat_turn_service.hpp"

#include "domain/chat_turn/turns_of_this_process.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::chat_turn {

namespace {

// The error keeps only its text, and the value is moved out of `r`, which is this function's own
// copy to empty. An empty optional or vector inside counts as success and goes through unchanged.
template <class T>
std::expected<T, std::string> lift(common::RepoResult<T> r) {
    if (!r) return std::unexpected(r.error().text());
    // A void result has no value to move, so the other branch has to be dropped at compile time,
    // not just skipped at run time.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace

ChatTurnResult<ChatTurnEntity> ChatTurnServiceImpl::create_chat_turn(
    std::string session_id, std::string reply_to_message_id, std::string response_message_id,
    std::optional<ChatTurnStatus> status, std::optional<protocol::ErrorResponse> error, agent_v3::AgentType agent_type,
    ChatTurnAdditionalContext additional_context, ChatTurnContext context, std::optional<agent::Agent> agent,
    std::optional<bool> is_worktree) {
    base::Span span("create_chat_turn");
    span.record("session_id", session_id);
    // The agent goes in as a pointer to this coroutine's own parameter, null when none was given;
    // a missing `is_worktree` counts as false.
    ChatTurnEntity turn = ChatTurnEntity::make(std::move(session_id), std::move(reply_to_message_id),
                                               std::move(response_message_id), status, std::move(context), agent_type,
                                               std::move(additional_context), std::move(error),
                                               agent ? &*agent : nullptr, is_worktree.value_or(false));
    // Done whatever `status` was given, and before the await below, where the coroutine can
    // suspend and other work can run.
    note_turn_of_this_process(turn.turn_id);
    // `turn` is not moved here because it is also the return value: on success the caller gets
    // this same record, not one read back.
    auto stored = co_await repository_->create_chat_turn(turn);
    if (!stored) co_return std::unexpected(stored.error().text());
    co_return std::move(turn);
}

ChatTurnResult<std::optional<ChatTurnEntity>> ChatTurnServiceImpl::get_by_turn_id(std::string turn_id) {
    base::Span span("get_by_turn_id");
    span.record("turn_id", turn_id);
    co_return lift(co_await repository_->get_by_turn_id(std::move(turn_id)));
}

ChatTurnResult<std::vector<ChatTurnEntity>> ChatTurnServiceImpl::get_many_by_reply_to_message_id(
    std::string reply_to_message_id) {
    base::Span span("get_many_by_reply_to_message_id");
    span.record("reply_to_message_id", reply_to_message_id);
    co_return lift(co_await repository_->get_many_by_reply_to_message_id(std::move(reply_to_message_id)));
}

ChatTurnResult<std::optional<ChatTurnEntity>> ChatTurnServiceImpl::get_by_response_message_id(
    std::string response_message_id) {
    base::Span span("get_by_response_message_id");
    span.record("response_message_id", response_message_id);
    co_return lift(co_await repository_->get_by_response_message_id(std::move(response_message_id)));
}

ChatTurnResult<std::vector<std::optional<ChatTurnEntity>>> ChatTurnServiceImpl::list_by_response_message_ids(
    std::vector<std::string> response_message_ids) {
    base::Span span("list_by_response_message_ids");
    // Spells the ids as one quoted list for the span: ids a and b give ["a", "b"], and no ids give
    // []. This has to finish before the vector is moved into the repository call.
    std::string ids = "[";
    for (std::size_t i = 0; i < response_message_ids.size(); ++i) {
        if (i) ids += ", ";
        ids += "\"" + response_message_ids[i] + "\"";
    }
    span.record("response_message_ids", ids + "]");
    co_return lift(co_await repository_->list_by_response_message_ids(std::move(response_message_ids)));
}

ChatTurnResult<void> ChatTurnServiceImpl::update_turn_status(std::string turn_id, ChatTurnStatus status,
                                                             std::optional<protocol::ErrorResponse> error) {
    base::Span span("update_turn_status");
    span.record("turn_id", turn_id);
    // Catches a turn that an earlier process created and this one sets running again. Other
    // statuses leave the set as it is. The id is copied, as the call below still needs it.
    if (status == ChatTurnStatus::in_progress || status == ChatTurnStatus::queuing) note_turn_of_this_process(turn_id);
    co_return lift(co_await repository_->update_turn_status(std::move(turn_id), status, std::move(error)));
}

ChatTurnResult<void> ChatTurnServiceImpl::update_turn_context(std::string turn_id, ChatTurnContext context) {
    base::Span span("update_turn_context");
    co_return lift(co_await repository_->update_turn_context(std::move(turn_id), context));
}

ChatTurnResult<void> ChatTurnServiceImpl::update_turn_additional_context(std::string turn_id,
                                                                         ChatTurnAdditionalContext additional_context) {
    base::Span span("update_turn_additional_context");
    co_return lift(co_await repository_->update_turn_additional_context(std::move(turn_id), additional_context));
}

ChatTurnResult<std::optional<ChatTurnEntity>> ChatTurnServiceImpl::get_first_turn_by_session_id(
    std::string session_id) {
    base::Span span("get_first_turn_by_session_id");
    span.record("session_id", session_id);
    co_return lift(co_await repository_->get_first_turn_by_session_id(std::move(session_id)));
}

ChatTurnResult<std::optional<ChatTurnEntity>> ChatTurnServiceImpl::get_latest_by_session_id(std::string session_id) {
    base::Span span("get_latest_by_session_id");
    span.record("session_id", session_id);
    co_return lift(co_await repository_->get_latest_by_session_id(std::move(session_id)));
}

ChatTurnResult<std::vector<std::string>> ChatTurnServiceImpl::get_all_user_message_ids_by_session_id(
    std::string session_id) {
    base::Span span("get_all_user_message_ids_by_session_id");
    co_return lift(co_await repository_->get_all_user_message_ids_by_session_id(std::move(session_id)));
}

}  // namespace corvo::chat_turn
