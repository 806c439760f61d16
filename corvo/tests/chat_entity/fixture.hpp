#pragma once
// A chat context entity over a real agent database: a session with its user message, the response
// message and the turn, the turn's stream drained by the test, a recording snapshot service, an
// agent provider the test sets, and a clock the test moves.

#include "../chat_message/fixture.hpp"
#include "../dal/helpers.hpp"

#include "domain/chat/chat_context_entity_impl.hpp"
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

class TestAgentProvider final : public AgentProvider {
public:
    agent_v3::AgentType type = agent_v3::AgentType::builder_v3;
    std::string name = "Builder";
    std::string id = "builder_v3";
    std::optional<agent::AgentDefinition> definition;

    std::optional<agent::AgentDefinition> agent_definition() const override { return definition; }
    agent_v3::AgentType agent_type() const override { return type; }
    std::string agent_name() const override { return name; }
    std::string agent_id() const override { return id; }
    std::optional<std::string> agent_avatar_id() const override { return std::nullopt; }
};

class RecordingSnapshots final : public toolcall::AgentSnapshotService {
public:
    std::mutex m;
    std::vector<toolcall::SnapshotUpdateRequest> updates;
    std::vector<std::string> finished;  // message ids of chat_turn_finish
    bool fail_updates = false;

    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot(AgentContext,
                                                                             toolcall::SnapshotUpdateRequest r) override {
        std::lock_guard lock(m);
        updates.push_back(std::move(r));
        if (fail_updates) co_return std::unexpected(std::string("disk gone"));
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(AgentContext, std::string, std::string, std::string,
                                                      std::string) override {
        co_return;
    }
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(std::string, std::string, std::string,
                                       std::optional<std::vector<std::string>>) override {
        co_return std::vector<snapshot::AiEditFileDiff>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> chat_turn_finish(AgentContext, std::string,
                                                                              std::string message_id,
                                                                              std::string) override {
        std::lock_guard lock(m);
        finished.push_back(std::move(message_id));
        co_return std::expected<void, std::string>{};
    }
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
                                                    ChatMessageContent content) override {
        if (hold_next.exchange(false)) {
            held.set_value();
            co_await release.cancelled();
        }
        co_return co_await inner->update_content_in_transaction(std::move(message_id), std::move(session_id),
                                                                std::move(content));
    }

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

// The name and payload of a stream item; an error item is named "error".
struct Seen {
    std::string event;
    bj::value payload;
};

template <class Suite>
class EntitySuite : public chat_message_test::ChatStoreSuite<Suite> {
protected:
    using Base = chat_message_test::ChatStoreSuite<Suite>;

    void SetUp() override {
        Base::SetUp();
        dal_test::log_capture().clear();
        turn_service = std::make_shared<chat_turn::ChatTurnServiceImpl>(this->turns);
        snapshots = std::make_shared<RecordingSnapshots>();
        provider = std::make_shared<TestAgentProvider>();
        auto [tx, rx] = ChatStreamQueue::make(base::task_runtime().executor(), 1000);
        sender = std::move(tx);
        receiver = std::make_unique<ChatStreamReceiver>(std::move(rx));
        session_id = Base::make_session();
    }

    // Stores the user message, the response message of `type` and the turn.
    void store_turn(ChatMessageType type = ChatMessageType::chat) {
        message_type = type;
        auto user = run(this->service->create_with_auto_index(
            session_id, chat_message::GeneralContent{{TextPart{"hello"}}}, ChatMessageRole::user,
            ChatMessageType::general, std::nullopt, fresh_id("u"), true, std::nullopt));
        ASSERT_TRUE(user) << user.error().display();
        user_message_id = user->message_id;
        chat_message::ChatMessageContent content;
        if (type == ChatMessageType::task)
            content = chat_message::TaskContent{"task-1", bj::object{}, ""};
        else if (type == ChatMessageType::chat)
            content = chat_message::ChatContent{"", std::nullopt};
        else
            content = chat_message::GeneralContent{};
        auto response = run(this->service->create_with_auto_index(session_id, content, ChatMessageRole::assistant, type,
                                                                  user_message_id, fresh_id("r"), true, std::nullopt));
        ASSERT_TRUE(response) << response.error().display();
        response_message_id = response->message_id;
        auto turn = run(turn_service->create_chat_turn(session_id, user_message_id, response_message_id, std::nullopt,
                                                       std::nullopt, provider->type, {}, turn_context, std::nullopt,
                                                       std::nullopt));
        ASSERT_TRUE(turn) << turn.error();
        stored_turn = *turn;
    }

    ChatContextEntityImplBuilder full_builder() {
        ChatContextEntityImplBuilder b;
        b.chat_turn_service(turn_service)
            .chat_message_service(this->service)
            .snapshot_service(snapshots)
            .agent_context(agent_context)
            .turn_id(stored_turn.turn_id)
            .original_request({ContentPart{0, "hello"}})
            .session_id(session_id)
            .reply_to_message_id(user_message_id)
            .response_message_id(response_message_id)
            .message_type(message_type)
            .message_index(2)
            .tx(sender)
            .model_info(std::make_shared<model::CustomModel>(model))
            .chat_turn_context(turn_context)
            .agent_provider(provider)
            .render_context(std::make_shared<chat_turn::Context>())
            .render_variables(std::make_shared<RenderVariables>())
            .chat_turn(stored_turn)
            .clock(clock.clock())
            .queue_cancel_timeout(std::chrono::milliseconds(200));
        if (message_type == ChatMessageType::task) b.task_id(std::string("task-1"));
        return b;
    }

    std::shared_ptr<ChatContextEntityImpl> build(ChatContextEntityImplBuilder b) {
        auto built = std::move(b).build();
        EXPECT_TRUE(built) << built.error();
        return built ? *built : nullptr;
    }
    std::shared_ptr<ChatContextEntityImpl> entity() { return build(full_builder()); }

    // Every item sent so far.
    std::vector<Seen> drain() {
        std::vector<Seen> out;
        while (receiver->ready() && !receiver->closed()) {
            auto item = run(receiver->recv());
            if (!item) break;
            if (auto* e = std::get_if<ChatStreamEvent>(&*item))
                out.push_back({e->event, e->payload});
            else
                out.push_back({"error", json::encode(std::get<protocol::ErrorResponse>(*item))});
        }
        return out;
    }
    static std::vector<std::string> names(const std::vector<Seen>& seen) {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.event);
        return out;
    }

    chat_turn::ChatTurnEntity reload_turn() {
        auto turn = run(turn_service->get_by_turn_id(stored_turn.turn_id));
        EXPECT_TRUE(turn && *turn);
        return turn && *turn ? **turn : chat_turn::ChatTurnEntity{};
    }
    chat_message::ChatMessageContent response_content() {
        auto m = run(this->service->get(response_message_id));
        EXPECT_TRUE(m && *m);
        return m && *m ? (*m)->content : chat_message::ChatMessageContent{};
    }
    std::string chat_text() {
        auto c = response_content();
        auto* chat = std::get_if<chat_message::ChatContent>(&c);
        return chat ? chat->content : std::string("<not chat>");
    }

    std::shared_ptr<chat_turn::ChatTurnServiceImpl> turn_service;
    std::shared_ptr<RecordingSnapshots> snapshots;
    std::shared_ptr<TestAgentProvider> provider;
    ChatStreamSender sender;
    std::unique_ptr<ChatStreamReceiver> receiver;
    FakeClock clock;
    AgentContext agent_context;
    model::CustomModel model;
    chat_turn::ChatTurnContext turn_context;
    std::string session_id, user_message_id, response_message_id;
    ChatMessageType message_type = ChatMessageType::chat;
    chat_turn::ChatTurnEntity stored_turn;
};

// The suite of the entity's tests, one type for all the files that hold them.
class Entity : public EntitySuite<Entity> {};

}  // namespace chat_entity_test
