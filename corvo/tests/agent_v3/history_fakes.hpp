/*
 * Stands in for two services so that a test can steer what they answer and see what they were
 * asked. One fake serves message listings from memory and refuses its other calls. The other wraps
 * a history service: most calls go straight through, while the recorded ones first note their
 * arguments under a mutex and then forward, return a failure the test armed, or answer on the spot
 * without reaching the wrapped service. Tests set the switches before the call they should affect
 * and read the public fields after it.
 */
#pragma once
// Fakes of the history store's neighbours: the chat messages of a session from a list, and the
// real history service with its calls recorded (and its writes failed on demand). Generated
// forwarding members first, the recorded ones by hand after them.

#include "domain/chat_message/chat_message_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"

#include "corvo/base/cancellation.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent_v3_test {

using namespace corvo;
using namespace corvo::history_v2;
using namespace corvo::chat_message;

// The sessions' messages, in order; a listing of `failing_session` fails with a full disk.
class ListedMessages : public ChatMessageService {
public:
    // Keyed by session id. A listing of an id that is not here gives an empty page, not an error.
    std::map<std::string, std::vector<ChatMessageRow>> sessions;
    // Stays in force until the test clears it, so each listing of that session fails; while unset
    // it matches no session.
    std::optional<std::string> failing_session;
    // Failed listings are counted too, because the cap is noted before the failure is decided.
    std::vector<std::uint32_t> limits;  // the cap of every listing
    // Guards the three fields above during a listing. A test that touches them while a listing may
    // be running has to lock it as well.
    std::mutex mutex;

    // The limit is recorded but not applied, and the cursor is ignored: a session with 3 rows
    // listed with a limit of 2 still returns all 3 in one page. The lock may span the whole body
    // because nothing in it suspends.
    ServiceTask<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                             std::optional<std::string>) override {
        std::lock_guard lock(mutex);
        limits.push_back(limit);
        if (failing_session == session_id)
            co_return std::unexpected(ChatMessageServiceError{ChatMessageServiceError::Kind::DiskFull, "no space"});
        Page<ChatMessageRow> page;
        // The subscript inserts an empty list for an unknown session, so even this read changes
        // the map and needs the lock. The rows are copied, which lets the same session be listed
        // again.
        page.items = sessions[session_id];
        co_return page;
    }
    // This and the overrides below it ignore their arguments and fail with a default error. Code
    // that starts to rely on one of them therefore meets a failure rather than an empty answer
    // that looks real.
    ServiceTask<Page<std::string>> get_message_ids_by_session_id(std::string, std::uint32_t, std::optional<std::string>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<Page<ChatMessage>> get_multi_by_session_id(std::string, std::uint32_t, std::optional<std::string>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::optional<ChatMessage>> get(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<ChatMessage> create_with_auto_index(std::string, ChatMessageContent, ChatMessageRole, ChatMessageType, std::optional<std::string>, std::optional<std::string>, bool, std::optional<bool>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> delete_message(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> delete_by_message_ids(std::vector<std::string>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> update_content_by_message_id(std::string, ChatMessageContent) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> update_content_in_transaction(std::string, std::string, ChatMessageContent) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> update_task_summary(std::string, std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> archive_message_after_or_including_specific_message(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> set_not_revertible_for_outdated_messages(std::string, std::vector<std::string>, std::vector<std::string>) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::vector<std::pair<std::string, std::int64_t>>> get_all_user_messages_without_content_by_session_id(std::string, std::uint64_t) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::vector<std::string>> get_message_ids_gte_message_index(std::string, std::uint32_t) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
    ServiceTask<void> batch_copy_to_session(std::vector<ChatMessage>, std::string) override { co_return std::unexpected(ChatMessageServiceError{}); }
};

// Has the same interface as the service it wraps, so it can be handed to code that expects the
// real one. The recorded overrides are coroutines that use the object's fields, so the object must
// outlive the tasks they return.
class RecordedHistory : public HistoryV2Service {
public:
    explicit RecordedHistory(std::shared_ptr<HistoryV2Service> inner) : inner(std::move(inner)) {}
    // Must not be null: the forwarding members dereference it without a check.
    std::shared_ptr<HistoryV2Service> inner;

    // The forwarding members, from here to the recorded part, are not coroutines: each returns the
    // task of `inner` itself, so results and errors arrive unchanged. They take no lock and leave
    // no trace in the fields below.
    HistoryTask<std::string> save_messages_no_summary(chat::AgentContext context, chat::SharedTurnFacts chat_context, SaveMessagesArgs args) override { return inner->save_messages_no_summary(std::move(context), std::move(chat_context), std::move(args)); }
    HistoryTask<void> add_origin_history(HistoryV2Entity record) override { return inner->add_origin_history(std::move(record)); }
    HistoryTask<void> update_history_by_server(HistoryV2Entity record) override { return inner->update_history_by_server(std::move(record)); }
    HistoryTask<void> partial_update_history_by_server(HistoryV2Entity record) override { return inner->partial_update_history_by_server(std::move(record)); }
    HistoryTask<std::vector<HistoryV2Entity>> get_history_messages_by_message_ids(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::vector<std::string> message_ids, std::optional<std::uint64_t> limit, std::optional<HistoryReadScope> filter) override { return inner->get_history_messages_by_message_ids(std::move(context), std::move(chat_context), std::move(message_ids), std::move(limit), std::move(filter)); }
    HistoryTask<bool> has_history_message(chat::AgentContext context, std::vector<std::string> message_ids) override { return inner->has_history_message(std::move(context), std::move(message_ids)); }
    HistoryTask<bool> has_history_message_in_session(std::string session_id) override { return inner->has_history_message_in_session(std::move(session_id)); }
    HistoryTask<std::uint64_t> calc_prompt_render_token_limit(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids, std::uint64_t total_limit) override { return inner->calc_prompt_render_token_limit(std::move(context), std::move(chat_context), std::move(model), std::move(message_ids), total_limit); }
    HistoryTask<void> update_compact_token_usage(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter, std::uint32_t usage) override { return inner->update_compact_token_usage(std::move(context), std::move(chat_context), std::move(message_ids), std::move(filter), usage); }
    HistoryTask<bool> compress_history_messages(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model, std::vector<std::string> message_ids) override { return inner->compress_history_messages(std::move(context), std::move(chat_context), std::move(model), std::move(message_ids)); }
    HistoryTask<std::uint32_t> get_compress_token_usage(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::vector<std::string> message_ids) override { return inner->get_compress_token_usage(std::move(context), std::move(chat_context), std::move(message_ids)); }
    HistoryTask<bool> is_latest_history_v2_agent(chat::AgentContext context, chat::SharedTurnFacts chat_context, std::vector<std::string> message_ids) override { return inner->is_latest_history_v2_agent(std::move(context), std::move(chat_context), std::move(message_ids)); }
    boost::asio::awaitable<bool> notify_server_history_change(chat::AgentContext context, std::optional<std::vector<std::string>> received_message_ids, std::optional<std::vector<std::string>> deleted_message_ids) override { return inner->notify_server_history_change(std::move(context), std::move(received_message_ids), std::move(deleted_message_ids)); }
    HistoryTask<void> mark_deleted_by_message_ids(std::vector<std::string> message_ids, chat::AgentContext context) override { return inner->mark_deleted_by_message_ids(std::move(message_ids), std::move(context)); }
    HistoryTask<void> insert_or_update_server_history(adapter::ServerHistory history) override { return inner->insert_or_update_server_history(std::move(history)); }
    HistoryTask<std::vector<std::string>> client_mapping_to_server_history_ids(std::vector<std::string> client_history_ids) override { return inner->client_mapping_to_server_history_ids(std::move(client_history_ids)); }
    HistoryTask<std::vector<std::string>> server_mapping_to_client_history_ids(std::vector<std::string> server_history_ids) override { return inner->server_mapping_to_client_history_ids(std::move(server_history_ids)); }
    HistoryTask<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>> get_server_histories_by_ids(std::vector<std::string> history_ids) override { return inner->get_server_histories_by_ids(std::move(history_ids)); }
    HistoryTask<std::vector<HistoryV2Entity>> get_client_histories_by_ids(std::vector<std::string> history_ids) override { return inner->get_client_histories_by_ids(std::move(history_ids)); }

    // ---- recorded ----
    struct LoadCall {
        // The fields are filled by position when a load is recorded, so their order must match the
        // list in `load_history_messages`. Swapping the two bools, for instance, would still
        // compile and exchange their values unnoticed.
        std::vector<std::string> message_ids;
        // The `token_limit` the load was given.
        std::uint64_t budget = 0;
        // The load's `first_flag`; `prefill` below takes `second_flag`.
        bool raw_mode = false;
        bool prefill = false;
        std::optional<HistoryReadScope> scope;
        // Shares ownership, so the adapter stays alive for inspection after the load has ended.
        std::shared_ptr<HistoryAdapter> adapter;
    };
    // Guards the recorded fields and the switches. No override holds it across a co_await, so a
    // waiting call never blocks another one or the test.
    std::mutex mutex;
    // One entry for each load in call order, those that were made to fail included.
    std::vector<LoadCall> loads;
    // The mode of the latest load without compaction; unset until there has been one.
    std::optional<HistoryV2MessagesMode> no_compact_mode;
    // Works once: the next save takes the error and clears it, and the save after that goes
    // through again.
    std::optional<TaskExecError> fail_next_save;
    // Works once like the one for saves, but is armed and used up separately.
    std::optional<TaskExecError> fail_next_load;
    std::vector<SaveMessagesArgs> saves;
    // The outer optional tells whether a prompt was rendered, the inner one which limit it got.
    // Unset means no rendering yet, a held nullopt means one without a limit, and a held 500 means
    // one with a limit of 500.
    std::optional<std::optional<std::uint32_t>> compress_token_limit;
    // Only the latest added summary; an earlier one is overwritten.
    std::optional<AccumulatedSummary> summary;
    // Set together with the role flag below, so both stay unset until an exception message is
    // saved.
    std::optional<ExceptionKind> exception_kind;
    std::optional<bool> exception_assistant_role;
    // Compactions: how many started and ended; while `hold` is set each waits for `release`.
    int compactions_started = 0;
    // Subtracted from the started count, this gives the compactions still running or held.
    int compactions_ended = 0;
    // Read once when a compaction starts. Clearing it later does not wake one that already waits;
    // only `release` does that.
    bool hold = false;
    // Serves as a gate: cancelling it lets held compactions finish, and they then report success,
    // not a cancellation.
    base::CancellationToken release;
    // Taken from the latest compaction. Nullopt can mean either that none has run or that the last
    // one was given no reminder.
    std::optional<std::string> compaction_reminders;

    HistoryTask<void> save_messages(chat::AgentContext context, chat::SharedTurnFacts chat_context,
                                    SaveMessagesArgs args) override {
        {
            // The inner block ends the lock before the co_await below. A coroutine may resume on
            // another thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex);
            // Copied, since `args` is moved on to `inner` afterwards, and noted before the failure
            // check so that a failed save shows up as well.
            saves.push_back(args);
            if (fail_next_save) {
                auto e = std::move(*fail_next_save);
                // Moving the error out leaves the optional engaged, so without this reset the next
                // save would fail too, with a moved-from error.
                fail_next_save.reset();
                // Returns before `inner` is reached, so a failed save stores nothing.
                co_return std::unexpected(std::move(e));
            }
        }
        co_return co_await inner->save_messages(std::move(context), std::move(chat_context), std::move(args));
    }
    HistoryTask<HistoryLoadResult> load_history_messages(chat::AgentContext context,
                                                         chat::SharedTurnFacts chat_context,
                                                         std::shared_ptr<const model::CustomModel> model,
                                                         std::vector<std::string> message_ids,
                                                         std::uint64_t token_limit, bool first_flag, bool second_flag,
                                                         std::optional<HistoryReadScope> filter,
                                                         std::shared_ptr<HistoryAdapter> adapter) override {
        {
            std::lock_guard lock(mutex);
            // Takes copies, because the ids, the filter and the adapter are moved into the inner
            // call below.
            loads.push_back(LoadCall{message_ids, token_limit, first_flag, second_flag, filter, adapter});
            if (fail_next_load) {
                auto e = std::move(*fail_next_load);
                fail_next_load.reset();
                // As with saves, the load is already recorded at this point but `inner` never sees
                // it.
                co_return std::unexpected(std::move(e));
            }
        }
        co_return co_await inner->load_history_messages(std::move(context), std::move(chat_context), std::move(model),
                                                        std::move(message_ids), token_limit, first_flag, second_flag,
                                                        std::move(filter), std::move(adapter));
    }
    HistoryTask<std::vector<LLMRawChatMessage>> load_history_messages_no_compact(
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        chat::AgentContext context, std::vector<std::string> message_ids, HistoryV2MessagesMode mode,
        std::optional<HistoryReadScope> filter, std::shared_ptr<HistoryAdapter> adapter, bool unused_flag) override {
        {
            std::lock_guard lock(mutex);
            // Only the mode is noted; the other arguments pass on unrecorded.
            no_compact_mode = mode;
        }
        co_return co_await inner->load_history_messages_no_compact(std::move(chat_context), std::move(model),
                                                                   std::move(context), std::move(message_ids), mode,
                                                                   std::move(filter), std::move(adapter), unused_flag);
    }
    HistoryTask<std::vector<LLMRawChatMessage>> render_compress_prompt(
        std::optional<std::string> additional_instructions, chat::AgentContext context,
        chat::SharedTurnFacts chat_context, std::shared_ptr<const model::CustomModel> model,
        std::vector<std::string> message_ids, std::optional<HistoryReadScope> filter,
        std::optional<std::uint32_t> token_limit) override {
        {
            std::lock_guard lock(mutex);
            // Engages the outer optional even when `token_limit` is nullopt, which is how a
            // rendering without a limit is told from none at all.
            compress_token_limit = token_limit;
        }
        co_return co_await inner->render_compress_prompt(std::move(additional_instructions), std::move(context),
                                                         std::move(chat_context), std::move(model),
                                                         std::move(message_ids), std::move(filter), token_limit);
    }
    // Never reaches `inner`: it counts the start, waits if held, and reports success with the
    // stored history unchanged. Two held compactions show 2 started and 0 ended, and after the
    // release 2 and 2.
    HistoryTask<void> compact_history(chat::AgentContext, chat::SharedTurnFacts,
                                      std::shared_ptr<const model::CustomModel>,
                                      std::shared_ptr<const model::CustomModel>, std::vector<std::string>,
                                      std::string, std::optional<HistoryReadScope>, std::optional<std::uint32_t>,
                                      std::optional<std::string> system_reminder_session_initialized) override {
        bool wait = false;
        {
            std::lock_guard lock(mutex);
            ++compactions_started;
            compaction_reminders = system_reminder_session_initialized;
            // Copied under the lock so that the test can flip `hold` from another thread; the wait
            // itself has to come after the unlock.
            wait = hold;
        }
        // Counts the end from a destructor, so it also happens when the wait throws or the
        // suspended coroutine is destroyed. On a normal return it runs before the awaiting caller
        // resumes, so that caller already sees the new count.
        struct Ended {
            RecordedHistory* self;
            ~Ended() {
                // Locks again, which is possible only because the block above has released the
                // mutex: std::mutex is not recursive. The guard must therefore stay declared
                // outside that block.
                std::lock_guard lock(self->mutex);
                ++self->compactions_ended;
            }
        } ended{this};
        if (wait) co_await release.cancelled();
        co_return HistoryResult<void>{};
    }
    HistoryTask<CompactDecision> check_compact_decision(chat::AgentContext context,
                                                        chat::SharedTurnFacts chat_context,
                                                        std::shared_ptr<const model::CustomModel> model,
                                                        std::vector<std::string> message_ids,
                                                        std::optional<HistoryReadScope> filter) override {
        // Nothing is recorded or faked here: the decision is the one `inner` makes, even though
        // the compaction that may follow is not carried out.
        co_return co_await inner->check_compact_decision(std::move(context), std::move(chat_context), std::move(model),
                                                         std::move(message_ids), std::move(filter));
    }
    // Keeps the summary here and does not pass it to `inner`, so later loads through `inner` will
    // not contain it. The lock may last to the end because the body never suspends.
    HistoryTask<void> add_accumulated_summary(chat::AgentContext, chat::SharedTurnFacts,
                                              std::vector<std::string>, std::optional<HistoryReadScope>,
                                              AccumulatedSummary added) override {
        std::lock_guard lock(mutex);
        summary = std::move(added);
        co_return HistoryResult<void>{};
    }
    boost::asio::awaitable<std::optional<HistoryV2Entity>> save_exception_message(
        chat::AgentContext, chat::SharedTurnFacts, std::string, std::string, ExceptionKind kind,
        bool assistant_role, std::optional<std::string>) override {
        std::lock_guard lock(mutex);
        exception_kind = kind;
        exception_assistant_role = assistant_role;
        // The message goes no further than these two fields, and the caller is told that no record
        // came of it.
        co_return std::nullopt;
    }
};

}  // namespace agent_v3_test
