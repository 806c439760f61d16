#pragma once
// A chat context entity over a real agent database: a session with its user message, the response
// message and the turn, the turn's stream drained by the test, a recording snapshot service, an
// agent provider the test sets, and a clock the test moves.

#include "domain/snapshot/agent_snapshot_service.hpp"
#include "../chat_message/fixture.hpp"
#include "../dal/helpers.hpp"

#include "domain/agent/agent_provider.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/toolcall/agent_tools.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chat_entity_test {

using namespace corvo;
using namespace corvo::chat;
using chat_message_test::fresh_id;
using chat_turn::ChatTurnStatus;
using dal_test::run;
namespace bj = boost::json;

// The agent the entity is built with: a record of the set kind, name and id, or a stored record.
struct TestAgentProvider {
    agent_v3::AgentType type = agent_v3::AgentType::builder_v3;
    std::string name = "Builder";
    std::string id = "builder_v3";
    std::optional<agent::Agent> record;

    std::shared_ptr<agent::AgentProvider> make() const;
};

class RecordingSnapshots final : public snapshot::UnavailableAgentSnapshotService {
public:
    std::mutex m;
    std::vector<snapshot::UpdateSnapshotRequest> updates;
    std::vector<std::string> finished;  // message ids of chat_turn_finish
    bool fail_updates = false;

    snapshot::AgentSnapshotResult<void> update_snapshot(AgentContext, snapshot::UpdateSnapshotRequest r) override;
    boost::asio::awaitable<void> chat_turn_finish(AgentContext, std::string, std::string,
                                                  std::string message_id) override;
};

// The message service with a hold on the next streamed-content write: the write starts, tells
// the test, and waits until the test releases it.
class HeldMessages final : public chat_message::ChatMessageService {
    template <class T>
    using ServiceTask = chat_message::ServiceTask<T>;
    using ChatMessage = chat_message::ChatMessage;
    using ChatMessageRow = chat_message::ChatMessageRow;
    using ChatMessageContent = chat_message::ChatMessageContent;
    template <class T>
    using Page = chat_message::Page<T>;

public:
    explicit HeldMessages(std::shared_ptr<chat_message::ChatMessageService> inner) : inner(std::move(inner)) {}
    std::shared_ptr<chat_message::ChatMessageService> inner;
    std::atomic<bool> hold_next{false};
    std::promise<void> held;
    base::CancellationToken release;

    ServiceTask<void> update_content_in_transaction(std::string message_id, std::string session_id,
                                                    ChatMessageContent content) override;

    ServiceTask<Page<ChatMessageRow>> get_list_by_session_id(std::string session_id, std::uint32_t limit, std::optional<std::string> cursor) override { return inner->get_list_by_session_id(std::move(session_id), limit, std::move(cursor)); }
    ServiceTask<Page<std::string>> get_message_ids_by_session_id(std::string session_id, std::uint32_t limit, std::optional<std::string> cursor) override { return inner->get_message_ids_by_session_id(std::move(session_id), limit, std::move(cursor)); }
    ServiceTask<Page<ChatMessage>> get_multi_by_session_id(std::string session_id, std::uint32_t limit, std::optional<std::string> cursor) override { return inner->get_multi_by_session_id(std::move(session_id), limit, std::move(cursor)); }
    ServiceTask<std::vector<ChatMessage>> get_multi_by_message_ids(std::vector<std::string> message_ids) override { return inner->get_multi_by_message_ids(std::move(message_ids)); }
    ServiceTask<std::optional<ChatMessage>> get(std::string message_id) override { return inner->get(std::move(message_id)); }
    ServiceTask<ChatMessage> create_with_auto_index(std::string session_id, ChatMessageContent content, ChatMessageRole role, ChatMessageType message_type, std::optional<std::string> reply_to_message_id, std::optional<std::string> message_id, bool touch_session, std::optional<bool> revertible) override { return inner->create_with_auto_index(std::move(session_id), std::move(content), role, message_type, std::move(reply_to_message_id), std::move(message_id), touch_session, revertible); }
    ServiceTask<void> delete_message(std::string message_id) override { return inner->delete_message(std::move(message_id)); }
    ServiceTask<void> delete_by_message_ids(std::vector<std::string> message_ids) override { return inner->delete_by_message_ids(std::move(message_ids)); }
    ServiceTask<void> update_content_by_message_id(std::string message_id, ChatMessageContent content) override { return inner->update_content_by_message_id(std::move(message_id), std::move(content)); }
    ServiceTask<std::optional<ChatMessage>> get_first_user_message_by_session_id(std::string session_id) override { return inner->get_first_user_message_by_session_id(std::move(session_id)); }
    ServiceTask<std::vector<std::string>> get_all_user_msg_id_by_sid(std::string session_id) override { return inner->get_all_user_msg_id_by_sid(std::move(session_id)); }
    ServiceTask<void> update_task_summary(std::string message_id, std::string summary) override { return inner->update_task_summary(std::move(message_id), std::move(summary)); }
    ServiceTask<void> archive_message_after_or_including_specific_message(std::string message_id) override { return inner->archive_message_after_or_including_specific_message(std::move(message_id)); }
    ServiceTask<void> set_not_revertible_for_outdated_messages(std::string message_id, std::vector<std::string> session_ids, std::vector<std::string> excluded_session_ids) override { return inner->set_not_revertible_for_outdated_messages(std::move(message_id), std::move(session_ids), std::move(excluded_session_ids)); }
    ServiceTask<std::vector<std::pair<std::string, std::int64_t>>> get_all_user_messages_without_content_by_session_id(std::string session_id, std::uint64_t limit) override { return inner->get_all_user_messages_without_content_by_session_id(std::move(session_id), limit); }
    ServiceTask<std::vector<std::string>> get_message_ids_gte_message_index(std::string session_id, std::uint32_t message_index) override { return inner->get_message_ids_gte_message_index(std::move(session_id), message_index); }
    ServiceTask<std::optional<ChatMessage>> get_latest_assistant_message_by_session_id(std::string session_id) override { return inner->get_latest_assistant_message_by_session_id(std::move(session_id)); }
    ServiceTask<std::uint64_t> get_non_archived_user_messages_count_by_session_id(std::string session_id) override { return inner->get_non_archived_user_messages_count_by_session_id(std::move(session_id)); }
    ServiceTask<void> batch_copy_to_session(std::vector<ChatMessage> messages, std::string new_session_id) override { return inner->batch_copy_to_session(std::move(messages), std::move(new_session_id)); }
};

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    SteadyClock clock() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// The time of the queue cancel's limit, moved by hand: the limits the entity asked for, and
// whether the asked time has passed (then a sleep ends at once; otherwise it waits until cancelled).
struct QueueTime {
    std::mutex m;
    std::vector<std::chrono::steady_clock::duration> asked;
    std::atomic<bool> passed{false};
    base::Sleep sleep();
};

// The name and payload of a stream item; an error item is named "error".
struct Seen {
    std::string event;
    bj::value payload;
};

template <class Suite>
class EntitySuite : public chat_message_test::ChatStoreSuite<Suite> {
protected:
    using Base = chat_message_test::ChatStoreSuite<Suite>;

    void SetUp() override;

    // Stores the user message, the response message of `type` and the turn.
    void store_turn(ChatMessageType type = ChatMessageType::chat);

    ChatContextEntityImplBuilder full_builder();

    std::shared_ptr<ChatContextEntityImpl> build(ChatContextEntityImplBuilder b);
    std::shared_ptr<ChatContextEntityImpl> entity();

    // Every item sent so far.
    std::vector<Seen> drain();
    static std::vector<std::string> names(const std::vector<Seen>& seen);

    chat_turn::ChatTurnEntity reload_turn();
    chat_message::ChatMessageContent response_content();
    std::string chat_text();

    std::shared_ptr<chat_turn::ChatTurnServiceImpl> turn_service;
    std::shared_ptr<RecordingSnapshots> snapshots;
    std::shared_ptr<TestAgentProvider> provider;
    ChatStreamSender sender;
    std::unique_ptr<ChatStreamReceiver> receiver;
    FakeClock clock;
    std::shared_ptr<QueueTime> queue_time = std::make_shared<QueueTime>();
    AgentContext agent_context;
    model::CustomModel model;
    chat_turn::ChatTurnContext turn_context;
    std::string session_id, user_message_id, response_message_id;
    ChatMessageType message_type = ChatMessageType::chat;
    chat_turn::ChatTurnEntity stored_turn;
};

// The suite of the entity's tests, one type for all the files that hold them.
class Entity : public EntitySuite<Entity> {};

// Its set-up and steps are compiled once, in fixture.cpp.
extern template class EntitySuite<Entity>;

}  // namespace chat_entity_test
