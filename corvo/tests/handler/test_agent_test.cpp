/*
 * Pins down how TestAgent behaves as a chat entity: it hands out the values it was built with and
 * gives neutral answers for the rest. The tests start from the same sample values and look in turn
 * at the plain getters, the asynchronous operations and the entities made from an existing agent.
 * The asynchronous part runs as one coroutine that calls the operations in a row and stores their
 * answers in a shared struct, which the test reads after a single poll. Many checks compare
 * pointers or addresses, because whether an object is shared or new is part of what is being held
 * fixed.
 */
#include "fixture.hpp"

#include "handler/chat/test_agent.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::run;

TestAgentValues sample_values() {
    TestAgentValues v;
    v.context.project_id = "p1";
    v.context.connect_session_id = "conn-1";
    v.session_id = "s1";
    CustomModel model;
    model.model_name = "m1";
    // Tests compare this pointer, not the model's content, so an equal copy in its place would
    // fail them.
    v.model_info = std::make_shared<const CustomModel>(model);
    v.agent_provider = test_agent_provider();
    return v;
}

// The held values are handed out as they are, the rest as fixed neutral answers.
TEST(TestAgent, AnswersItsHeldValuesAndNeutralConstants) {
    auto values = sample_values();
    // The agent gets a copy, and the test keeps values to compare with. The model pointer and the
    // cancellation token still refer to the same state in both.
    TestAgent agent(values);
    EXPECT_EQ(agent.type_id(), std::type_index(typeid(TestAgent)));
    EXPECT_EQ(agent.agent_name(), "TestAgent");
    EXPECT_EQ(agent.session_id(), "s1");
    // An agent built from default values answers an empty session id.
    EXPECT_EQ(TestAgent(TestAgentValues{}).session_id(), "");
    EXPECT_EQ(agent.reply_to_message_id(), "");
    EXPECT_EQ(agent.response_message_id(), "");

    EXPECT_EQ(agent.agent_context().project_id, std::optional<std::string>("p1"));
    // Repeated calls must refer to the one held context, not to a new copy.
    EXPECT_EQ(&agent.agent_context(), &agent.agent_context());
    EXPECT_EQ(agent.agent_context().kv_store, values.context.kv_store);
    EXPECT_EQ(agent.get_model_info(), values.model_info);
    EXPECT_EQ(agent.current_model_info(), values.model_info);
    auto other = std::make_shared<const CustomModel>();
    // The override is accepted but changes nothing: the next line still expects the held model,
    // not other.
    agent.override_model_info(other);
    EXPECT_EQ(agent.current_model_info(), values.model_info);
    EXPECT_EQ(agent.agent_provider(), values.agent_provider);
    // There is no separate parent: the agent's own provider is the answer here too.
    EXPECT_EQ(agent.parent_agent_provider(), values.agent_provider);
    EXPECT_EQ(agent.gen_task_context(), nullptr);
    EXPECT_FALSE(agent.child_cancellation_token().is_cancelled());
    // Cancelling the test's copy of the token must reach a child taken from the agent. The check
    // before it has to come first, since it needs the token still uncancelled.
    values.cancellation_token.cancel();
    EXPECT_TRUE(agent.child_cancellation_token().is_cancelled());

    EXPECT_FALSE(agent.is_model_decoupling_enabled());
    EXPECT_FALSE(agent.agent_process_support());
    EXPECT_TRUE(agent.is_local_task_strategy());
    EXPECT_FALSE(agent.request_switch());
    EXPECT_EQ(agent.agent_type(), agent_v3::AgentType::custom);
    EXPECT_EQ(agent.agent_type_chain(), std::vector<agent_v3::AgentType>{agent_v3::AgentType::custom});
    EXPECT_EQ(agent.related_to_workspace(), std::nullopt);
    EXPECT_EQ(agent.smt(), std::nullopt);
    EXPECT_EQ(agent.cmt(), std::nullopt);
    EXPECT_EQ(agent.refresh_project_memento(), std::nullopt);
    EXPECT_EQ(agent.request_flags(), std::nullopt);
    EXPECT_FALSE(agent.agent_definition());
    EXPECT_FALSE(agent.runtime_environment_list());

    // The original request is one process-wide empty list; render records are new and empty.
    EXPECT_TRUE(agent.original_request().empty());
    EXPECT_EQ(&agent.original_request(), &TestAgent(TestAgentValues{}).original_request());
    EXPECT_TRUE(agent.chat_turn().turn_id.empty());
    auto context = agent.render_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, chat_turn::Context{});
    // The first record is still held by context, so a second one cannot reuse its address; a
    // different pointer therefore means a new object. The same holds for variables below.
    EXPECT_NE(context, agent.render_context());
    auto variables = agent.render_variables();
    ASSERT_TRUE(variables);
    EXPECT_TRUE(variables->empty());
    EXPECT_NE(variables, agent.render_variables());
}

// Every asynchronous operation, with the answers the caller sees.
struct AsyncAnswers {
    // Set as the coroutine's last step. The coroutine is spawned detached, which drops an
    // exception, so this flag is what tells a full run from one that stopped or is still waiting.
    bool all_returned = false;
    std::shared_ptr<const chat_turn::ChatTurnContext> turn_context;
    std::optional<std::string> prompt;
    std::optional<chat::TurnContentMessage> content;
    std::optional<chat::MessagePlanItem> finish_item;
    // Starts as an error, as messages does, and previous_canceled starts as true: the opposite of
    // the expected answers, so an assignment that never happened cannot pass for a correct one.
    std::expected<std::vector<snapshot::AiEditFileDiff>, std::string> diffs = std::unexpected(std::string("unset"));
    std::expected<std::vector<chat::ChatMessageRecord>, std::string> messages =
        std::unexpected(std::string("unset"));
    bool previous_canceled = true;
};

// Both pointers are taken by value, so the coroutine's frame keeps the entity and the answers
// alive. The caller passes a temporary entity and holds no other reference to it.
boost::asio::awaitable<void> call_every_async_operation(std::shared_ptr<chat::ChatContextEntity> e,
                                                        std::shared_ptr<AsyncAnswers> out) {
    co_await e->start_initial_notification(true);
    // Arguments are named locals throughout, so those passed without a move live in the frame
    // until the awaited call is over.
    const chat::GeneralChatStreamingData chunk{std::nullopt, "hello"};
    co_await e->send_text_message(chunk);
    chat::ChatPlanItemEventPayload payload;
    payload.id = "p";
    chat::TypedMessageContent update = chat::ChatContent{"hello", std::nullopt};
    co_await e->send_plan_item(std::move(payload), std::move(update));
    // The turn is finished with an error rather than a result, so the failure side of the outcome
    // is the one exercised.
    const chat::TurnOutcome failed = std::unexpected(ErrorResponse{500, "boom", std::nullopt});
    co_await e->finish(failed);
    co_await e->pause();
    const chat::RequestWaitInQueueEvent queue_event;
    co_await e->queuing(queue_event);
    const std::string reason = "user stop";
    // More operations follow finish, pause and cancel, so none of these may close the entity for
    // later calls.
    co_await e->cancel(reason);
    const chat::FeeUsageEvent fee;
    co_await e->fee_usage(fee);
    chat_turn::TokenUsageEvent turn_usage;
    co_await e->token_usage(std::move(turn_usage));
    const chat::TokenUsage usage{1, 2, 3, std::nullopt, std::nullopt};
    co_await e->update_token_usage_from_framework(usage);
    const chat::AgentCall agent_call{"a", "r", "d"};
    co_await e->send_agent_call_event(agent_call);
    co_await e->wait_for_model_config();
    out->turn_context = co_await e->chat_turn_context();
    std::vector<context::ContextResolverReference> references(1);
    co_await e->append_references(std::move(references));
    chat::FeeUsageEvent saved_fee;
    co_await e->save_fee_usage(std::move(saved_fee));
    out->prompt = co_await e->custom_agent_prompt();
    chat::TypedMessageContent content = chat::GeneralContent{};
    co_await e->update_content_message(std::move(content));
    co_await e->flush_content_message();
    const chat::SessionTitleEventPayload title{"s1", "title"};
    co_await e->send_session_title(title);
    out->content = co_await e->get_turn_content_message();
    co_await e->wait_snapshot_handle();
    co_await e->wait_ckg_retrieve();
    std::string label = "message-queue-stop";
    out->finish_item = co_await e->update_content_message_if_need_upsert_finish(std::move(label));
    co_await e->snapshot_chat_turn_finish();
    const chat::NotifyUsageEvent notice;
    co_await e->notify_usage(notice);
    const chat::LLMContentFilterWarningEvent warning;
    co_await e->content_filter_warning(warning);
    chat::NotificationPayload notification = chat_turn::QueueNotice{};
    co_await e->upsert_turn_notification(std::move(notification));
    const std::string call_id = "c1";
    const std::vector<framework::tool::FileToolcallDataChange> changes(2);
    co_await e->update_snapshot_info(call_id, changes);
    snapshot::AiEditFileDiffListRequest diff_request = bj::object{};
    out->diffs = co_await e->get_message_ai_edit_file_diff_list(std::move(diff_request));
    std::string session = "s1";
    out->messages = co_await e->get_all_user_messages_without_content_by_session_id(std::move(session));
    out->previous_canceled = co_await e->previous_turn_user_canceled();
    out->all_returned = true;
}

// A tool that waits for a notification or the model configuration must not wait: every
// operation is done within one poll of an executor that nothing else feeds.
TEST(TestAgent, AsynchronousOperationsAreReadyAtOnceWithNeutralAnswers) {
    boost::asio::io_context io;
    auto out = std::make_shared<AsyncAnswers>();
    boost::asio::co_spawn(io, call_every_async_operation(std::make_shared<TestAgent>(sample_values()), out),
                          boost::asio::detached);
    // poll runs what is ready and returns without blocking. An operation that really waited would
    // leave all_returned false, so the test would fail instead of hanging.
    io.poll();
    // Has to be an ASSERT: the turn context and other answers mean nothing, and the pointer may be
    // null, if the coroutine did not reach its end.
    ASSERT_TRUE(out->all_returned);
    ASSERT_TRUE(out->turn_context);
    EXPECT_FALSE(out->turn_context->token_usage);
    EXPECT_FALSE(out->turn_context->fee_usage);
    EXPECT_TRUE(out->turn_context->references.empty());
    EXPECT_EQ(out->prompt, std::nullopt);
    EXPECT_FALSE(out->content);
    EXPECT_FALSE(out->finish_item);
    // True only if the initial "unset" error was replaced by a value; the list inside must then be
    // empty.
    ASSERT_TRUE(out->diffs);
    EXPECT_TRUE(out->diffs->empty());
    ASSERT_TRUE(out->messages);
    EXPECT_TRUE(out->messages->empty());
    EXPECT_FALSE(out->previous_canceled);
}

// Forks, a copy for a new model and the next turn are each a new test agent holding the same values.
TEST(TestAgent, NewEntitiesAreTestAgentsWithTheSameValues) {
    auto values = sample_values();
    auto agent = std::make_shared<TestAgent>(values);
    // A different object from the held model, so the pointer check in the loop shows that neither
    // fork takes the model it is given.
    auto other_model = std::make_shared<const CustomModel>();
    auto other_provider = test_agent_provider();
    // This one is asynchronous and can fail, so it is run to its end and checked before the table
    // below dereferences it.
    auto next = run(agent->new_turn_in_stream(chat::NewTurnInStreamArgs{"u2", "r2", "more", std::nullopt, std::nullopt}));
    ASSERT_TRUE(next);
    struct Case {
        const char* what;
        chat::SharedChatContextEntity entity;
    } cases[] = {
        {"fork_for_sub_agent", agent->fork_for_sub_agent(other_provider, other_model)},
        {"fork_with_model_info", agent->fork_with_model_info(other_model)},
        {"new_turn_in_stream", *next},
    };
    // One set of checks serves all three ways of making an entity; the name in what tells which of
    // them failed.
    for (const auto& c : cases) {
        ASSERT_TRUE(c.entity) << c.what;
        // The original is still alive, so a different address proves a separate entity.
        EXPECT_NE(c.entity.get(), agent.get()) << c.what;
        EXPECT_EQ(c.entity->type_id(), std::type_index(typeid(TestAgent))) << c.what;
        EXPECT_EQ(c.entity->agent_name(), "TestAgent") << c.what;
        EXPECT_EQ(c.entity->session_id(), "s1") << c.what;
        EXPECT_EQ(c.entity->current_model_info(), values.model_info) << c.what;
        EXPECT_EQ(c.entity->agent_provider(), values.agent_provider) << c.what;
        EXPECT_EQ(c.entity->agent_context().project_id, std::optional<std::string>("p1")) << c.what;
        EXPECT_EQ(c.entity->agent_context().kv_store, values.context.kv_store) << c.what;
        // The contents match but the address differs, so each entity owns its context instead of
        // pointing into the original's.
        EXPECT_NE(&c.entity->agent_context(), &agent->agent_context()) << c.what;
    }
}

}  // namespace
}  // namespace corvo::handler
