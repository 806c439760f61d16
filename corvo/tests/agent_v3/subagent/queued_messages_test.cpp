// The intake of user messages queued while the sub-agent works.

#include "subagent_fixture.hpp"

#include "domain/agent_v3/agents/subagent/message_queue/queued_messages.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"
#include "support/chat_context_fake.hpp"

namespace corvo::agent_v3::agents::subagent::testing {
namespace {

namespace tm = framework::core::task_message;
using framework::ContentPart;
using framework::content_part::Image;
using framework::content_part::Text;
using message_queue::take_queued_messages;

// Works as both script and log: a test sets finish or refuse_turn before the run, then reads
// closed_with, refreshed and turns to see what the intake asked of the chat.
class QueueChat final : public corvo::testing::ChatContextEntityFake {
public:
    boost::asio::awaitable<std::optional<chat::MessagePlanItem>> update_content_message_if_need_upsert_finish(
        std::string label) override {
        // The label is logged even when finish is unset, so closed_with shows that closing was
        // tried, not that something was closed.
        closed_with.push_back(label);
        co_return finish;
    }
    boost::asio::awaitable<std::optional<chat::TurnContentMessage>> get_turn_content_message() override {
        ++refreshed;
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::expected<chat::SharedChatContextEntity, chat::ChatServiceError>> new_turn_in_stream(
        chat::NewTurnInStreamArgs args) override {
        // Logged before the refusal check, so a refused turn still shows up in turns.
        turns.push_back(args);
        if (refuse_turn) co_return std::unexpected(chat::ChatServiceError::system("no turn"));
        // A successful call hands out a new object, not this one, so a test can tell by comparing
        // pointers whether the run moved to the new turn.
        co_return std::make_shared<QueueChat>();
    }

    std::optional<chat::MessagePlanItem> finish;
    bool refuse_turn = false;
    std::vector<std::string> closed_with;
    int refreshed = 0;
    std::vector<chat::NewTurnInStreamArgs> turns;
};

framework::core::InputEvent query(std::string user_message_id, std::vector<ContentPart> contents) {
    framework::core::MessageQueueEntry entry;
    // Must come before the move on the next line, which leaves user_message_id unusable. "u2"
    // gives the message id "msg-u2".
    entry.message_id = "msg-" + user_message_id;
    entry.user_message_id = std::move(user_message_id);
    entry.message_contents = std::move(contents);
    return framework::core::InputEvent{std::nullopt, tm::NewQuery{std::move(entry)}};
}

std::string rendered(std::string text) {
    // The expected text is built from the prompt template itself, so rewording the template does
    // not break the tests; only a change in what is fed into it does.
    auto out = util::render_prompt_template(util::get_string(message_queue::message_queue_template),
                                            bj::value(bj::object{{"user_input", std::move(text)}}));
    EXPECT_TRUE(out);
    return out ? *out : std::string();
}

// Registers the chat in a child of the base fixture's registry and points the context at that
// child. The chat member keeps hold of the first turn's context, so tests can still reach it after
// the run has moved on.
struct QueueFixture : SubAgentFixture {
    std::shared_ptr<QueueChat> chat = std::make_shared<QueueChat>();

    QueueFixture() {
        auto registry = framework::TypeRegistry::child_of(context->registry());
        registry->set_global<chat::SharedChatContextEntity>(chat);
        context->set_registry(registry);
    }

    // Fields the intake should reset start away from their reset values, so a forgotten reset
    // shows up. prompt_too_long_count and plan_mode are set so that their survival can be checked.
    static AgentExecution busy_execution() {
        UserState state;
        state.turns = 7;
        state.error_retry_count = 2;
        state.should_finished = true;
        state.should_summary_return = true;
        state.first_turn = false;
        state.prompt_too_long_count = 3;
        state.plan_mode = true;
        state.last_turn_token_usage = chat::TokenUsage{};
        auto execution = execution_with(state);
        // A separate counter from UserState::turns above: after the intake this one must be 0
        // while the other is -1.
        execution.run_state.turns = 30;
        return execution;
    }

    // Throws if there is no message at i or if it is not a human message. The reference points
    // into history->messages, so a later save may invalidate it.
    const framework::HumanMessage& saved_human(std::size_t i = 0) {
        return std::get<framework::HumanMessage>(static_cast<const framework::Message::variant_type&>(history->messages.at(i)));
    }
};

// The events meant for the IDE: the drained ones without the closing new-turn hand-over.
std::vector<FrameworkEvent> agent_events(std::vector<FrameworkEvent> drained) {
    std::erase_if(drained, [](const FrameworkEvent& e) {
        return std::holds_alternative<framework::agent::framework_event::NewQueryReceived>(e);
    });
    return drained;
}

TEST_F(QueueFixture, TwoQueuedEntriesBecomeOneUserMessageImagesFirstThenTheRenderedTexts) {
    auto execution = busy_execution();
    // The image sits after the text in the first entry yet must come out in front. The texts are
    // joined with no separator: "look at " and "this" give "look at this", the space coming from
    // the first entry.
    execution.run_state.message_queue = {query("u2", {Text{"look at "}, Image{"img://1"}}), query("u3", {Text{"this"}})};
    auto out = run_sync(io, take_queued_messages(context, execution));
    ASSERT_TRUE(out) << out.error().text();

    EXPECT_TRUE(execution.run_state.message_queue.empty());
    ASSERT_EQ(history->messages.size(), 1u);
    const auto& human = saved_human();
    EXPECT_EQ(human.source, framework::HumanMessageSource::UserAppend);
    ASSERT_EQ(human.content.size(), 2u);
    EXPECT_EQ(std::get<Image>(static_cast<const ContentPart::variant_type&>(human.content[0])).url, "img://1");
    EXPECT_EQ(std::get<Text>(static_cast<const ContentPart::variant_type&>(human.content[1])).value,
              rendered("look at this"));

    // The context and the new turn follow the latest query.
    EXPECT_EQ(context->session().get()->message_id, "msg-u3");
    EXPECT_EQ(context->session().get()->user_message_id, "u3");
    // Two queued entries open one turn, not two.
    ASSERT_EQ(chat->turns.size(), 1u);
    EXPECT_EQ(chat->turns[0].user_message_id, "u3");
    EXPECT_EQ(chat->turns[0].response_message_id, "msg-u3");
    EXPECT_EQ(chat->closed_with, (std::vector<std::string>{"message-queue-stop"}));

    // Counters restart; other state stays.
    const UserState state = user_state_of(execution.run_state);
    EXPECT_EQ(execution.run_state.turns, 0u);
    // Here the restart value is -1, not the 0 used for the run's own counter.
    EXPECT_EQ(state.turns, -1);
    EXPECT_EQ(state.error_retry_count, 0u);
    EXPECT_FALSE(state.should_finished);
    EXPECT_FALSE(state.should_summary_return);
    EXPECT_TRUE(state.first_turn);
    EXPECT_FALSE(state.last_turn_token_usage);
    // Still the 3 set by busy_execution, as is plan mode below.
    EXPECT_EQ(state.prompt_too_long_count, 3u);
    EXPECT_TRUE(state.plan_mode);
}

// An entry without text still yields a text part, the template rendered around "", so the message
// has two parts. With finish unset there is no closed item to refresh or report.
TEST_F(QueueFixture, AnImageOnlyEntryRendersTheEmptyTextAndNothingToCloseSendsNoEvent) {
    auto execution = busy_execution();
    execution.run_state.message_queue = {query("u2", {Image{"img://2"}})};
    ASSERT_TRUE(run_sync(io, take_queued_messages(context, execution)));
    const auto& human = saved_human();
    ASSERT_EQ(human.content.size(), 2u);
    EXPECT_EQ(std::get<Text>(static_cast<const ContentPart::variant_type&>(human.content[1])).value, rendered(""));
    EXPECT_EQ(chat->refreshed, 0);
    // Filtered through agent_events because the new-turn hand-over is sent even when nothing was
    // closed.
    EXPECT_TRUE(agent_events(drain()).empty());
}

// The fake's refresh returns nullopt, yet the update must still carry "plan-9" and "finish": both
// come from the item that closing returned.
TEST_F(QueueFixture, AClosedFinishRunIsRefreshedAndSentAsAToolCallUpdate) {
    chat::MessagePlanItem item;
    item.id = "plan-9";
    item.tool_call_info.name = "finish";
    chat->finish = item;
    auto execution = busy_execution();
    execution.run_state.message_queue = {query("u2", {Text{"hi"}})};
    ASSERT_TRUE(run_sync(io, take_queued_messages(context, execution)));
    EXPECT_EQ(chat->refreshed, 1);
    auto sent = agent_events(drain());
    ASSERT_EQ(sent.size(), 1u);
    const auto& update = std::get<framework::agent::framework_event::ToolcallUpdate>(sent[0]).event();
    EXPECT_EQ(update.id, "plan-9");
    EXPECT_EQ(update.name, "finish");
}

TEST_F(QueueFixture, NothingUsableQueuedOnlyDrainsTheQueue) {
    auto execution = busy_execution();
    // The DelQuery names the same id as the query before it and cancels it, so two events leave no
    // message to take.
    execution.run_state.message_queue = {query("u2", {Text{"x"}}),
                                         framework::core::InputEvent{std::nullopt, tm::DelQuery{"u2"}}};
    ASSERT_TRUE(run_sync(io, take_queued_messages(context, execution)));
    EXPECT_TRUE(execution.run_state.message_queue.empty());
    EXPECT_TRUE(history->messages.empty());
    EXPECT_TRUE(chat->closed_with.empty());
    // Still busy_execution's 30: the counters restart only when a message is really taken.
    EXPECT_EQ(execution.run_state.turns, 30u);

    auto empty = busy_execution();
    ASSERT_TRUE(run_sync(io, take_queued_messages(context, empty)));
    EXPECT_TRUE(chat->closed_with.empty());
}

// The run goes on in the turn the message opened: the run's chat context is that turn's, and the
// last event hands it to the task's messages after everything the earlier turn was sent.
TEST_F(QueueFixture, TheRunGoesOnInTheNewTurnsChatContext) {
    chat::MessagePlanItem item;
    item.id = "plan-9";
    item.tool_call_info.name = "finish";
    chat->finish = item;
    auto execution = busy_execution();
    execution.run_state.message_queue = {query("u2", {Text{"and count"}})};
    ASSERT_TRUE(run_sync(io, take_queued_messages(context, execution)));
    // The lookup returns a pointer to the stored shared pointer, so both levels are checked before
    // use.
    const auto* now = context->registry()->try_get_global<chat::SharedChatContextEntity>();
    ASSERT_TRUE(now && *now);
    EXPECT_NE(now->get(), chat.get());
    auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<framework::agent::framework_event::ToolcallUpdate>(sent[0]));
    const auto* turned = std::get_if<framework::agent::framework_event::NewQueryReceived>(&sent[1]);
    ASSERT_TRUE(turned);
    // The event carries the user's own words, not the rendered template that goes into the
    // history.
    EXPECT_EQ(turned->query, "and count");
    // The pointer form of any_cast gives null unless the stored type matches exactly, so this also
    // fixes the type the sender must put into next_turn.
    const auto* next = std::any_cast<chat::SharedChatContextEntity>(&turned->next_turn);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get(), now->get());

    // A refused turn leaves the run where it was.
    auto refused = std::make_shared<QueueChat>();
    refused->refuse_turn = true;
    // Replaces the context opened by the first half of the test, so the next intake asks this chat
    // for a turn and is refused.
    context->registry()->set_global<chat::SharedChatContextEntity>(refused);
    auto again = busy_execution();
    again.run_state.message_queue = {query("u3", {Text{"x"}})};
    ASSERT_FALSE(run_sync(io, take_queued_messages(context, again)));
    EXPECT_EQ(context->registry()->try_get_global<chat::SharedChatContextEntity>()->get(), refused.get());
    // The refused chat has no finish item, so no update is due, and the failed turn must not send
    // a hand-over.
    EXPECT_TRUE(drain().empty());
}

// Fixes the order of steps: the message is saved and the counters restart before the turn is
// opened. A refusal therefore returns an error but leaves one saved message and a turn count of 0
// instead of 30.
TEST_F(QueueFixture, ARefusedNewTurnIsAnInternalErrorAfterTheMessageWasSaved) {
    chat->refuse_turn = true;
    auto execution = busy_execution();
    execution.run_state.message_queue = {query("u2", {Text{"x"}})};
    auto out = run_sync(io, take_queued_messages(context, execution));
    ASSERT_FALSE(out);
    EXPECT_TRUE(std::holds_alternative<framework::core::agent_error::InternalError>(
        static_cast<const AgentError::variant_type&>(out.error())));
    EXPECT_EQ(history->messages.size(), 1u);
    EXPECT_EQ(execution.run_state.turns, 0u);
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::testing
