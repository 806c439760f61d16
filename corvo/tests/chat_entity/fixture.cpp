// The chat context entity suite's set-up and steps, and the recording snapshot service and the held
// message service, compiled once for all the files of the entity's tests.
#include "fixture.hpp"

namespace chat_entity_test {

// The request is stored before `fail_updates` is looked at, so a test that makes updates fail
// still finds the refused request in `updates`. Nothing is awaited while the lock is held, so the
// coroutine cannot suspend with the mutex taken.
snapshot::AgentSnapshotResult<void> RecordingSnapshots::update_snapshot(AgentContext, snapshot::UpdateSnapshotRequest r) {
    std::lock_guard lock(m);
    updates.push_back(std::move(r));
    if (fail_updates) co_return std::unexpected(snapshot::AgentSnapshotError::system("disk gone"));
    co_return std::expected<void, snapshot::AgentSnapshotError>{};
}

// Keeps only the last argument; the context and the two strings before it are dropped.
boost::asio::awaitable<void> RecordingSnapshots::chat_turn_finish(AgentContext, std::string, std::string,
                                                                  std::string message_id) {
    std::lock_guard lock(m);
    finished.push_back(std::move(message_id));
    co_return;
}

HeldMessages::ServiceTask<void> HeldMessages::update_content_in_transaction(std::string message_id,
                                                                            std::string session_id,
                                                                            ChatMessageContent content) {
    // The exchange reads and clears the flag in one step, so of several writes racing here just
    // one is held per arming. Arm it once per object: `held` is a promise, and a second
    // `set_value` on it throws.
    if (hold_next.exchange(false)) {
        held.set_value();
        // The hold delays the write and does not drop it. Until `release` is cancelled the inner
        // service has not been called, so the database still has the old content.
        co_await release.cancelled();
    }
    co_return co_await inner->update_content_in_transaction(std::move(message_id), std::move(session_id),
                                                            std::move(content));
}

// The returned function keeps a bare `this`, so the QueueTime must outlive every entity built with
// it.
base::Sleep QueueTime::sleep() {
    return [this](std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<void> {
        {
            // The inner block frees the mutex before the wait below; otherwise a suspended sleep
            // would keep it locked.
            std::lock_guard lock(m);
            asked.push_back(limit);
        }
        // `passed` is read once, as the sleep starts. Setting it later does not wake a sleep that
        // is already waiting.
        if (passed) co_return;
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(boost::asio::use_awaitable);
    };
}

// With a record set, its own type is overwritten by `type`, and `name` and `id` are ignored.
std::shared_ptr<agent::AgentProvider> TestAgentProvider::make() const {
    if (record) {
        agent::Agent stored = *record;
        stored.type = type;
        return agent::provider_of_stored_agent(std::move(stored), toolcall::agent_tool_box());
    }
    agent::Agent named;
    named.type = type;
    named.name = name;
    named.agent_id = id;
    return agent::provider_of_record(std::move(named), toolcall::agent_tool_box());
}

template <class Suite>
void EntitySuite<Suite>::SetUp() {
    // The base goes first because `turns` and `make_session` used below come from it.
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

// Call this before `full_builder`, which reads the ids, type and turn stored here. The order
// matters inside too: the response replies to the user message's id, and the turn takes both ids.
// A failed ASSERT leaves only this function, so the calling test runs on.
template <class Suite>
void EntitySuite<Suite>::store_turn(ChatMessageType type) {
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

// Returns the builder unbuilt, so a test can change a field before passing it to `build`.
template <class Suite>
ChatContextEntityImplBuilder EntitySuite<Suite>::full_builder() {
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
        .agent_provider(provider->make())
        .render_context(std::make_shared<chat_turn::Context>())
        .render_variables(std::make_shared<RenderVariables>())
        .chat_turn(stored_turn)
        .clock(clock.clock())
        .queue_cancel_sleep(queue_time->sleep());
    // The same id as in the task content written by `store_turn`; change both together.
    if (message_type == ChatMessageType::task) b.task_id(std::string("task-1"));
    return b;
}

// A failed build is reported and gives null, so callers must check before using the entity.
template <class Suite>
std::shared_ptr<ChatContextEntityImpl> EntitySuite<Suite>::build(ChatContextEntityImplBuilder b) {
    auto built = std::move(b).build();
    EXPECT_TRUE(built) << built.error();
    return built ? *built : nullptr;
}

template <class Suite>
std::shared_ptr<ChatContextEntityImpl> EntitySuite<Suite>::entity() {
    return build(full_builder());
}

template <class Suite>
std::vector<Seen> EntitySuite<Suite>::drain() {
    std::vector<Seen> out;
    // `ready` is asked before each `recv`, so an empty queue ends the loop instead of blocking the
    // test. Items read are gone: a second drain returns only what was sent since.
    while (receiver->ready() && !receiver->closed()) {
        auto item = run(receiver->recv());
        if (!item) break;
        if (auto* e = std::get_if<ChatStreamEvent>(&*item))
            out.push_back({e->event, e->has_text() ? bj::parse(e->payload_text) : e->payload});
        else
            out.push_back({"error", json::encode(std::get<protocol::ErrorResponse>(*item))});
    }
    return out;
}

template <class Suite>
std::vector<std::string> EntitySuite<Suite>::names(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.event);
    return out;
}

template <class Suite>
chat_turn::ChatTurnEntity EntitySuite<Suite>::reload_turn() {
    auto turn = run(turn_service->get_by_turn_id(stored_turn.turn_id));
    EXPECT_TRUE(turn && *turn);
    // The outer test is for a failed read, the inner for a turn that was not found. Either gives a
    // default entity after the failure is reported.
    return turn && *turn ? **turn : chat_turn::ChatTurnEntity{};
}

template <class Suite>
chat_message::ChatMessageContent EntitySuite<Suite>::response_content() {
    auto m = run(this->service->get(response_message_id));
    EXPECT_TRUE(m && *m);
    return m && *m ? (*m)->content : chat_message::ChatMessageContent{};
}

// The marker keeps other content apart from an empty chat: after `store_turn()` this gives "",
// after `store_turn(ChatMessageType::task)` it gives "<not chat>".
template <class Suite>
std::string EntitySuite<Suite>::chat_text() {
    auto c = response_content();
    auto* chat = std::get_if<chat_message::ChatContent>(&c);
    return chat ? chat->content : std::string("<not chat>");
}

// Pairs with the `extern template` in the header. The member bodies are visible only here, so a
// suite over another type needs its own line like this to link.
template class EntitySuite<Entity>;

}  // namespace chat_entity_test
