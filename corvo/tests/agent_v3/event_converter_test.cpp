// A v3 run's framework events turned into the task's messages, through the task's real message
// store and a chat context that records what reaches the IDE.

#include "domain/agent_v3/adapter/event_converter.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/v3_message_sink.hpp"

#include "support/chat_context_fake.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace fe = framework::agent::framework_event;
using framework::agent::FrameworkEvent;
using framework::agent::FrameworkEventQueue;

// Keeps one ordered log of the calls that reach the chat side, so a test can compare the whole
// vector and catch a wrong order, a repeat or an unexpected call in one check. Each override
// records and returns without suspending, so these calls add no waiting to a conversion.
class RecordingEntity final : public corvo::testing::ChatContextEntityFake {
public:
    std::vector<chat::ChatPlanItemEventPayload> plan_items;
    std::vector<std::string> calls;
    // Two levels to check: the outer optional says that finish() was called at all, the inner
    // value whether the outcome it brought holds a JSON object. Tests test both before
    // dereferencing twice.
    std::optional<chat::TurnOutcome> finished;

    // For the calls where only arrival and order matter; the payload is dropped. Plan items and
    // the finish have their own recorders because tests look inside them.
    void on(std::string name) { calls.push_back(std::move(name)); }
    void on_plan_item(chat::ChatPlanItemEventPayload p) {
        calls.emplace_back("plan_item");
        plan_items.push_back(std::move(p));
    }
    void on_finish(chat::TurnOutcome outcome) {
        calls.emplace_back("finish");
        finished = std::move(outcome);
    }

    // The typed message content is ignored; only the plan item payload is kept for the tests.
    asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload, chat::TypedMessageContent) override {
        on_plan_item(std::move(payload));
        co_return;
    }
    asio::awaitable<void> finish(chat::TurnOutcome outcome) override {
        on_finish(std::move(outcome));
        co_return;
    }
    asio::awaitable<void> queuing(chat::RequestWaitInQueueEvent) override {
        on("queuing");
        co_return;
    }
    asio::awaitable<void> fee_usage(chat::FeeUsageEvent) override {
        on("fee_usage");
        co_return;
    }
    asio::awaitable<void> notify_usage(chat::NotifyUsageEvent) override {
        on("notify_usage");
        co_return;
    }
    asio::awaitable<void> update_token_usage_from_framework(chat::TokenUsage) override {
        on("token_usage");
        co_return;
    }
    asio::awaitable<void> send_agent_call_event(chat::AgentCall) override {
        on("agent_call");
        co_return;
    }
    asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent) override {
        on("content_filter_warning");
        co_return;
    }
};

struct Run {
    std::expected<WorkflowRunOutcome, EventConversionError> result;
};

// Drives convert_framework_event over a fixed list of events. The outcome lives in the fixture and
// goes into each convert() call, so two calls in one test act as a run and its resumption, while
// two events in one call belong to the same run.
class EventConversion : public ::testing::Test {
protected:
    std::shared_ptr<RecordingEntity> entity = std::make_shared<RecordingEntity>();
    // Built from entity, and members are initialised in declaration order, so entity has to stay
    // declared above this line.
    task::SharedTaskMessages messages = std::make_shared<task::TaskMessages>("task-1", entity);
    EventConversionContext context;
    WorkflowRunOutcome outcome;

    EventConversion() {
        // Only "builder_v3" is mapped, to "builder"; other names come back unchanged. A test can
        // therefore tell a name that went through this callback from one that was copied straight
        // from the event.
        context.base_agent_type_name = [](std::string_view t) {
            return t == "builder_v3" ? std::string("builder") : std::string(t);
        };
    }

    // Runs the loop over the events; the stream ends after them.
    std::expected<WorkflowRunOutcome, EventConversionError> convert(std::vector<FrameworkEvent> events) {
        // A fresh context for each call: an io_context that has run out of work stays stopped
        // until it is restarted, so a shared one would not run a second conversion.
        asio::io_context io;
        auto [tx, rx] = FrameworkEventQueue::make(io.get_executor());
        // Nothing is reading yet, as the loop only starts inside io.run(), so the queue has to
        // hold the whole list. The EXPECT reports an event that did not fit instead of letting it
        // vanish.
        for (auto& e : events) EXPECT_TRUE(tx.try_send(std::move(e)));
        // Dropping the sender is what ends the stream. If it were kept, the loop would go on
        // waiting after the last event and the test would hang.
        tx.reset();
        // Made here and not in the constructor, so a test may replace messages before it calls
        // convert(). The sink, the receiver and the context are locals or members that outlive the
        // coroutine, because io.run() returns before they go.
        auto sink = task::make_v3_message_sink(messages);
        auto done = asio::co_spawn(io, convert_framework_event(rx, *sink, context, outcome), asio::use_future);
        // Has to come before done.get(): the coroutine runs on this thread, so waiting on the
        // future first would block for good. An exception thrown in the loop comes out of get()
        // and fails the test.
        io.run();
        auto result = done.get();
        // Carries plan item positions and any pending interrupt into the next convert(). After an
        // error there is no outcome to take over, so this step is skipped.
        if (result) outcome = *result;
        return result;
    }
};

// Params default to an empty object; pass std::nullopt for a call that has none. Thought, meta and
// the confirmation fields keep their defaults, so a test sets them on the returned event when it
// needs them.
framework::core::ToolcallUpdateEvent update(std::string id, std::string name, ToolCallState state,
                                            std::optional<bj::value> params = bj::object()) {
    framework::core::ToolcallUpdateEvent e;
    e.id = std::move(id);
    e.name = std::move(name);
    // Reads e.id, not id, which has been moved from by now. The "m-" prefix keeps the two ids
    // apart: for "c1" the plan item is found by "c1" and its tool call info by "m-c1".
    e.model_toolcall_id = "m-" + e.id;
    e.state = std::move(state);
    e.params = std::move(params);
    return e;
}

FrameworkEvent tool_event(framework::core::ToolcallUpdateEvent e) { return fe::ToolcallUpdate{std::move(e)}; }

const ToolCallState running = ToolCallPhase::Running;
const ToolCallState pending = ToolCallPhase::PendingConfirmation;

// The kind is Success whatever the payload says, so a result whose own status reads "failed" still
// enters the conversion as a completed call.
ToolCallState completed(bj::value result) { return ToolCallCompletion{ToolCallCompletion::Kind::Success, std::move(result)}; }

// Returns a reference into the message's plan item and does not check that there is one, so the
// message has to hold a plan item and outlive the use of the result.
const bj::value& result_of(const chat::MessageInfo& m) { return m.plan_item->tool_call_info.result; }

TEST_F(EventConversion, AStreamWithoutEventsLeavesTheOutcomeAsItWas) {
    // An entry at position 3 while the list is empty. No event refers to it, so the position is
    // not checked and the entry comes back untouched.
    outcome.plan_items["x"] = {3, "mid"};
    auto done = convert({});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->plan_items.size(), 1u);
    EXPECT_FALSE(done->pending_interrupt);
    EXPECT_TRUE(entity->calls.empty());
}

TEST_F(EventConversion, OneCallKeepsOneEntryAndItsPlanItemIsResentOnlyWhenItChanged) {
    // Four updates of one id: the first appends at position 0, the next two change nothing
    // visible, the last brings the result. That gives one message and two sends.
    auto done = convert({tool_event(update("c1", "Grep", pending)), tool_event(update("c1", "Grep", running)),
                         tool_event(update("c1", "Grep", running)),
                         tool_event(update("c1", "Grep", completed(bj::parse(
                                                              R"({"status":"success","error_message":"","data":{"n":1}})"))))});
    ASSERT_TRUE(done) << done.error().text();
    auto list = messages->messages();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(done->plan_items.at("c1").position, 0u);
    EXPECT_EQ(done->plan_items.at("c1").message_id, list[0].id);
    EXPECT_EQ(done->last_plan_item->message_id, list[0].id);
    EXPECT_EQ(list[0].plan_item->id, "c1");
    EXPECT_EQ(list[0].plan_item->tool_call_info.id, "m-c1");
    // The payload already has the status, error_message and data shape, so its data is taken over
    // as it is: {"n":1}, not the whole payload nested under data.
    EXPECT_EQ(result_of(list[0]).at("data"), bj::parse(R"({"n":1})"));
    // Waiting and running look alike without a confirmation: sent when appended and when completed.
    EXPECT_EQ(entity->plan_items.size(), 2u);
    EXPECT_EQ(entity->plan_items.back().tool_call_info.result.at("status"), "success");
}

TEST_F(EventConversion, AResumedRunUpdatesTheMessagesOfTheRunBefore) {
    ASSERT_TRUE(convert({tool_event(update("c1", "Read", pending))}));
    // Finds the earlier message through the outcome kept by the first call, where "c1" maps to
    // position 0. With an empty outcome the same update would be appended as a second message.
    ASSERT_TRUE(convert({tool_event(update("c1", "Read", running))}));
    EXPECT_EQ(messages->messages().size(), 1u);
    EXPECT_EQ(result_of(messages->messages()[0]).at("status"), "running");
}

TEST_F(EventConversion, AnUpdateBeyondTheListEndsTheRunWithTheIndexText) {
    // Planted before the three calls below and carried through each of them. Those take positions
    // 0 to 2, so the list has length 3 when the update for "c9" looks up position 5.
    outcome.plan_items["c9"] = {5, "gone"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(convert({tool_event(update("c" + std::to_string(i), "Read", running))}));
    auto done = convert({tool_event(update("c9", "Read", running))});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "Event conversion failed: message index 5 out of range, messages length 3");
}

TEST_F(EventConversion, InterruptsEndTheRun) {
    framework::core::Interrupt confirm;
    confirm.task_id = "t";
    confirm.reason = framework::core::interrupt_reason::ToolConfirm{};
    // The second event stands behind the interrupt to show that the loop stops there: "late"
    // leaves no message. A confirmation only pauses the run, so no finish is sent and the
    // interrupt is handed back for the caller.
    auto done = convert({fe::Interrupt{confirm}, tool_event(update("late", "Read", running))});
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->pending_interrupt);
    EXPECT_EQ(done->pending_interrupt->task_id, "t");
    EXPECT_TRUE(entity->calls.empty());
    EXPECT_TRUE(messages->messages().empty());

    // The fixture still holds the interrupt of the first part. Without the reset the next run
    // would start with it, and the check that none is pending would say nothing about that run.
    outcome.pending_interrupt.reset();
    framework::core::Interrupt finish_work;
    // An interrupt with its default reason closes the turn instead of pausing it: the finish
    // carries the task id and the list, here the single message of "c1", and nothing is left
    // pending.
    done = convert({tool_event(update("c1", "Read", running)), fe::Interrupt{finish_work}});
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->pending_interrupt);
    ASSERT_TRUE(entity->finished && *entity->finished);
    EXPECT_EQ((*entity->finished)->at("task_id"), "task-1");
    EXPECT_EQ((*entity->finished)->at("messages").as_array().size(), 1u);
    // Counted rather than compared as a whole, because the log also holds the plan item sent for
    // "c1".
    EXPECT_EQ(std::count(entity->calls.begin(), entity->calls.end(), "finish"), 1);
}

TEST_F(EventConversion, ProcessingCompleteFinishesWithoutAMessage) {
    fe::ProcessingComplete complete;
    // The summary is set to prove that it is not turned into a message; the list stays empty and
    // the finish is the only call.
    complete.summary = "not shown";
    auto done = convert({complete});
    ASSERT_TRUE(done);
    EXPECT_TRUE(messages->messages().empty());
    EXPECT_EQ(entity->calls, std::vector<std::string>{"finish"});
}

TEST_F(EventConversion, ErrorsAndEventsWithoutConversionEndTheRun) {
    // Has to exist before the conversions run, since the log lines checked below are written
    // during them.
    bridge_test::LogCapture log;
    auto failed = convert({fe::ErrorOccurred{framework::core::AgentError::internal("bad"), 3}});
    ASSERT_FALSE(failed);
    // Two kinds of error are told apart: one reported by the framework, whose text is kept behind
    // a prefix, and an event that the conversion cannot carry on from, which gives
    // workflow_execution.
    EXPECT_EQ(failed.error().kind, EventConversionError::Kind::framework);
    EXPECT_EQ(failed.error().text(), "Framework error: " + framework::core::AgentError::internal("bad").text());
    EXPECT_TRUE(log.contains("ErrorOccurred: "));

    auto waiting = convert({fe::WaitingForUserReply{}});
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().text(), "Workflow execution failed: WaitingForUserReply");

    auto sent = convert({fe::ResponseSentSuccessfully{"ctx"}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, EventConversionError::Kind::workflow_execution);
    EXPECT_TRUE(log.contains("error Unhandled framework event: ResponseSentSuccessfully"));
    // Covers all three conversions above: a run that ends in an error sends nothing to the chat,
    // not even a finish, so closing the turn is left to the caller.
    EXPECT_TRUE(entity->calls.empty());
}

TEST_F(EventConversion, AnAnswerIsAPlanItemNamingTheBaseAgentType) {
    auto done = convert({fe::ResponseGenerated{"builder_v3", "Builder", "r1", "done"}});
    ASSERT_TRUE(done);
    auto list = messages->messages();
    ASSERT_EQ(list.size(), 1u);
    // The text is put together from the mapped type, the run id and the answer: "builder_v3", "r1"
    // and "done" give "[builder r1]:done".
    EXPECT_EQ(list[0].plan_item->thought, "[builder r1]:done");
    EXPECT_EQ(list[0].plan_item->agent_id, "builder");
    EXPECT_EQ(list[0].plan_item->agent_run_id, "r1");
    // The message and its plan item have separate ids, so one cannot be used to look up the other.
    EXPECT_NE(list[0].id, list[0].plan_item->id);
}

TEST_F(EventConversion, NoticesReachTheChatContextAndNeverTheList) {
    // Several of these events carry plain JSON that has to be read into the typed event the chat
    // context takes, so the samples hold complete field sets. The expected log also fixes that the
    // notices are passed on in the order they came.
    auto done = convert({
        fe::Queuing{bj::parse(R"({"queue_id":"q","message":"wait","position":2})")},
        fe::FeeUsage{bj::parse(R"({"contact_type":1})")},
        fe::NotifyUsage{bj::parse(R"({"notify_type":1,"usage_type":1})")},
        fe::TokenUsage{1, 2, 3, std::nullopt, std::nullopt},
        fe::AgentCall{"Coder", "run-2", std::nullopt},
        fe::ContentFilterWarning{bj::parse(R"({"hit_rule_id":"r","hit_rule_name":"n","action_type":1,"execute_point":1})")},
    });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(messages->messages().empty());
    EXPECT_EQ(entity->calls, (std::vector<std::string>{"queuing", "fee_usage", "notify_usage", "token_usage",
                                                       "agent_call", "content_filter_warning"}));
}

TEST_F(EventConversion, NoticesWithoutAChatContextAreDropped) {
    // A store without a chat context. The notices have nowhere to go and must not stop the run,
    // while the tool call still has to reach the list.
    messages = std::make_shared<task::TaskMessages>("task-1", nullptr);
    auto done = convert({fe::TokenUsage{}, fe::AgentCall{"Coder", "r", "d"}, tool_event(update("c1", "Read", running))});
    ASSERT_TRUE(done);
    EXPECT_EQ(messages->messages().size(), 1u);
}

TEST_F(EventConversion, AFinishingAgentRepeatingTheLastThoughtReplacesThatMessage) {
    auto first = update("c1", "Read", running);
    first.thought = "all done";
    auto finish = update("f1", "agent_finish", running);
    finish.thought = "all done";
    auto other = update("f2", "agent_finish", running);
    other.thought = "something else";
    // The finish has another id but the same thought as the message before it, so it takes over
    // that message: the list stays at one entry, now with id "f1". Appending it would show the
    // same text twice.
    ASSERT_TRUE(convert({tool_event(first), tool_event(finish)}));
    ASSERT_EQ(messages->messages().size(), 1u);
    EXPECT_EQ(messages->messages()[0].plan_item->id, "f1");
    // A different thought is no repetition, so this finish is appended and the list grows from one
    // to two.
    ASSERT_TRUE(convert({tool_event(other)}));
    EXPECT_EQ(messages->messages().size(), 2u);
}

// A queued message opened a new turn: what was sent before stays with the first turn, the list
// starts again for the new one, which alone gets the finish; positions of the first list are not
// reused (the repeated thought would otherwise replace a message the new list does not hold).
TEST_F(EventConversion, ANewTurnTakesTheMessagesAfterItAndTheFinish) {
    auto next = std::make_shared<RecordingEntity>();
    auto first = update("c1", "Read", running);
    first.thought = "all done";
    // The same thought as "c1", but on the other side of the turn change. Within one turn it would
    // replace that message; here it has to be appended to the new list.
    auto repeated = update("f1", "agent_finish", running);
    repeated.thought = "all done";
    fe::NewQueryReceived turned;
    turned.query = "and count its lines";
    turned.next_turn = chat::SharedChatContextEntity(next);
    auto done = convert({tool_event(update("c2", "Grep", running)), tool_event(first), turned,
                         tool_event(repeated), tool_event(update("c2b", "Grep", running)), fe::ProcessingComplete{}});
    ASSERT_TRUE(done) << done.error().text();
    // "c2" and "c1" went to the first entity, before the turn changed; "f1" and "c2b" go to the
    // next one.
    EXPECT_EQ(entity->plan_items.size(), 2u);
    EXPECT_FALSE(entity->finished);
    auto list = messages->messages();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].plan_item->id, "f1");
    EXPECT_EQ(list[1].plan_item->id, "c2b");
    EXPECT_EQ(done->plan_items.count("c1"), 0u);
    ASSERT_TRUE(next->finished && *next->finished);
    const std::string finished = bj::serialize(**next->finished);
    // Searched by model tool call id, which appears in the serialised tool call info: the finish
    // of the new turn must not bring along calls of the turn before.
    EXPECT_EQ(finished.find("m-c1"), std::string::npos) << finished;
    EXPECT_NE(finished.find("m-c2b"), std::string::npos) << finished;
    EXPECT_EQ(next->calls, (std::vector<std::string>{"plan_item", "plan_item", "finish"}));

    // Without a turn to go on in, the event is one the conversion does not know.
    auto bare = convert({fe::NewQueryReceived{"x", {}}});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, EventConversionError::Kind::workflow_execution);
}

// The rewrites of a tool call before the chat shows it.
TEST(ToolCallUpdateRewrites, ToolsAreShownAsTheChatKnowsThem) {
    EventConversionContext context;
    // Maps a full tool name to its server and tool. Only "docs" has a label, so "bare" covers a
    // known server without one, and "mcp_other" in the table covers a name that is not in the map.
    context.mcp = McpToolMaps{{{"mcp_docs_search", {"docs", "search"}}, {"mcp_bare_x", {"bare", "x"}}},
                              std::map<std::string, std::string>{{"docs", "Docs"}}};
    context.agent_context = std::make_shared<chat::AgentContext>();
    // An empty path stands for no plan file, which leaves the params of ExitPlanMode as they are
    // in the table. The case with a file follows after the loop.
    context.plan_file_path = [](const std::string&) { return std::string(); };
    // For a completed write, file_action decides the rewrite flag: "modified" gives true and
    // "added" gives false, even over a flag sent in the params. Contents cannot decide it, as the
    // copy below has them empty and must still give true.
    const bj::value modified = bj::parse(
        R"({"status":"success","error_message":"","data":{"changes":[{"file_path":"a","file_action":"modified","old_content":"x","new_content":"y","diff_info":{"insert_line_count":1,"delete_line_count":1}}]}})");
    // The IDE's copy of a result carries no contents.
    const bj::value shown_modified = bj::parse(
        R"({"status":"success","error_message":"","data":{"changes":[{"file_path":"a","file_action":"modified","old_content":"","new_content":"","diff_info":{"insert_line_count":8,"delete_line_count":1}}]}})");
    const bj::value added = bj::parse(
        R"({"status":"success","error_message":"","data":{"changes":[{"file_path":"a","file_action":"added","old_content":"","new_content":"y","diff_info":{"insert_line_count":1,"delete_line_count":0}}]}})");
    // Params and meta are compared as serialised text. Boost.JSON writes keys in the order the
    // object holds them, so the expected strings fix the key order too. Leave meta unset for a
    // case that makes no claim about it.
    struct Case {
        std::string_view label;
        framework::core::ToolcallUpdateEvent in;
        std::string_view name;
        std::string_view params;
        std::optional<std::string_view> meta = std::nullopt;
    };
    // Both MCP cases start from the meta {"k":1}: with a label it is replaced by the label,
    // without one it stays. Starting from no meta could not show the difference.
    auto with_meta = [](framework::core::ToolcallUpdateEvent e, bj::value meta) {
        e.meta = std::move(meta);
        return e;
    };
    const std::vector<Case> cases = {
        {"write running", update("w", "Write", running, bj::object{{"file_path", "a"}}), "write_to_file",
         R"({"file_path":"a","rewrite":false})"},
        {"write modified", update("w", "Write", completed(modified), bj::object{{"file_path", "a"}, {"rewrite", true}}),
         "write_to_file", R"({"file_path":"a","rewrite":true})"},
        {"write modified, shown without contents", update("w", "Write", completed(shown_modified), bj::object{{"file_path", "a"}}),
         "write_to_file", R"({"file_path":"a","rewrite":true})"},
        {"write added", update("w", "Write", completed(added), bj::object{{"rewrite", true}}), "write_to_file",
         R"({"rewrite":false})"},
        {"write without data", update("w", "Write", completed(bj::object{{"status", "success"}}), bj::object()),
         "write_to_file", R"({"rewrite":false})"},
        {"write odd params", update("w", "Write", running, bj::value("text")), "write_to_file", R"("text")"},
        {"mcp unknown", update("m", "mcp_other", running, bj::object{{"q", 1}}), "mcp_other", R"({"q":1})"},
        {"mcp labelled", with_meta(update("m", "mcp_docs_search", running, bj::object{{"q", 1}}), bj::object{{"k", 1}}),
         "run_mcp", R"({"server_name":"docs","tool_name":"search","args":{"q":1}})", R"({"mcp_label":"Docs"})"},
        {"mcp unlabelled", with_meta(update("m", "mcp_bare_x", running, std::nullopt), bj::object{{"k", 1}}), "run_mcp",
         R"({"server_name":"bare","tool_name":"x","args":null})", R"({"k":1})"},
        {"complete", update("c", "Complete", running, bj::object{{"other", 1}}), "finish", R"({"summary":""})"},
        {"complete with conclusion", update("c", "Complete", running, bj::object{{"conclusion", "ok"}}), "finish",
         R"({"summary":"ok"})"},
        {"web fetch", update("f", "WebFetch", running, bj::object{{"url", "http://x"}, {"prompt", "p"}}), "WebSearch",
         R"({"prompt":"p","query":"http://x","num":1,"lr":""})"},
        {"plan without file", update("p", "ExitPlanMode", running, bj::object{{"plan", "text"}}), "ExitPlanMode",
         R"({"plan":"text"})"},
    };
    for (const auto& c : cases) {
        // The adjustment changes the event in place and the table is const, so each case works on
        // a copy.
        auto e = c.in;
        adjust_tool_call_update(e, context);
        EXPECT_EQ(e.name, c.name) << c.label;
        // An assertion, since the next line dereferences params. Even a call that came without
        // any, like the unlabelled MCP one, must have them after the adjustment.
        ASSERT_TRUE(e.params) << c.label;
        EXPECT_EQ(bj::serialize(*e.params), c.params) << c.label;
        if (c.meta) {
            EXPECT_EQ(bj::serialize(*e.meta), *c.meta) << c.label;
        }
    }

    auto chat_context = std::make_shared<chat::AgentContext>();
    chat_context->chat_session_id = "s1";
    context.agent_context = chat_context;
    // Answers only for "s1", so a path in the result proves that the session id of the agent
    // context was passed in. The plan text is then blanked and the path given in its place.
    context.plan_file_path = [](const std::string& s) { return s == "s1" ? std::string("/ws/.vemo/documents/p.md") : ""; };
    auto plan = update("p", "ExitPlanMode", running, bj::object{{"plan", "text"}});
    adjust_tool_call_update(plan, context);
    EXPECT_EQ(bj::serialize(*plan.params), R"({"plan":"","filePath":"/ws/.vemo/documents/p.md"})");
}

TEST(ToolCallPlanItem, ResultAndConfirmationFollowTheState) {
    // This payload has no error_message and is not taken apart like the one with all three fields:
    // it becomes data as a whole, and the shown status comes from the completion kind, not from
    // the "failed" inside it.
    auto shown = tool_call_to_plan_item(update("c", "Grep", completed(bj::parse(R"({"status":"failed","data":7})"))));
    EXPECT_EQ(shown.tool_call_info.result.at("status"), "success");
    EXPECT_EQ(shown.tool_call_info.result.at("data"), bj::parse(R"({"status":"failed","data":7})"));
    EXPECT_FALSE(shown.confirm_info);

    auto failing = update("c", "run_mcp", ToolCallFailure{"broke", std::nullopt});
    // Confirm info appears only when the call needs confirmation; the Grep call above did not ask
    // for it and has none. The status then follows the state: a failed call got past the question,
    // so it counts as confirmed.
    failing.need_confirm = true;
    failing.run_mode = "ask";
    shown = tool_call_to_plan_item(failing);
    EXPECT_EQ(bj::serialize(shown.tool_call_info.result),
              R"({"status":"failed","error_message":"broke","data":{},"render":null,"is_truncated":null,"interrupt":null,"images":null})");
    ASSERT_TRUE(shown.confirm_info);
    EXPECT_EQ(shown.confirm_info->confirm_status, "confirmed");
    EXPECT_EQ(shown.confirm_info->run_mode_info.run_mode, "ask");

    failing.state = ToolCallPhase::PendingConfirmation;
    EXPECT_EQ(tool_call_to_plan_item(failing).confirm_info->confirm_status, "unconfirmed");
    failing.state = ToolCallPhase::Skipped;
    shown = tool_call_to_plan_item(failing);
    EXPECT_EQ(shown.confirm_info->confirm_status, "skipped");
    EXPECT_EQ(shown.tool_call_info.result.at("status"), "skipped");
    // Missing params are shown as null, not as an empty object.
    EXPECT_EQ(tool_call_to_plan_item(update("c", "Read", running, std::nullopt)).tool_call_info.params, nullptr);
}

// A complete patch with one added and one updated file. Their order in the text gives the file
// indexes, 0 for a.txt and 1 for b.txt.
constexpr std::string_view two_file_patch =
    "*** Begin Patch\n*** Add File: a.txt\n+hi\n*** Update File: b.txt\n@@\n-x\n+y\n*** End Patch";

TEST(ApplyPatchSplit, OnePlanItemPerFileWithIdsFromTheFileIndex) {
    chat::AgentContext agent;
    agent.workspace_folders = std::vector<std::string>{"/ws"};
    auto call = update("c7", "apply_patch", pending, bj::object{{"patch", two_file_patch}});

    // Two different empty answers: no value means that this is not a patch call and is to be shown
    // as usual, while an empty list means a patch call with nothing to show yet, for lack of an
    // agent context or because the patch text is still incomplete.
    EXPECT_FALSE(split_apply_patch_tool_call(update("c", "Read", running), &agent));
    EXPECT_TRUE(split_apply_patch_tool_call(call, nullptr)->empty());
    auto half = update("c7", "ApplyPatch", running, bj::object{{"patch", "*** Add Fi"}});
    EXPECT_TRUE(split_apply_patch_tool_call(half, &agent)->empty());

    auto files = split_apply_patch_tool_call(call, &agent);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].id, "c7-0");
    EXPECT_EQ((*files)[1].id, "c7-1");
    EXPECT_EQ((*files)[1].model_toolcall_id, "m-c7-1");
    EXPECT_EQ((*files)[0].name, "write_to_file");
    for (const auto& f : *files) {
        EXPECT_TRUE(f.need_confirm);
        // The call itself is still pending, yet its files are shown as confirmed.
        EXPECT_EQ(f.state, ToolCallState(ToolCallPhase::Confirmed));
        EXPECT_EQ(tool_call_to_plan_item(f).confirm_info->confirm_status, "confirmed");
    }

    // The first file applied, the second failed.
    const bj::value result = bj::parse(R"({"status":"partial_success","error_message":"","data":{"changes":[)"
                                       R"({"status":"Success","change":{"file_path":"/ws/a.txt","file_action":"added","old_content":"","new_content":"hi\n","diff_info":{"insert_line_count":1,"delete_line_count":0}}},)"
                                       R"({"status":"Failed","error_message":"no match"}]}})");
    // The overall completion is a success, but each file takes its state from its own entry in
    // changes. The failed entry carries no file path, so its place in the array is what ties it to
    // b.txt.
    call.state = completed(result);
    files = split_apply_patch_tool_call(call, &agent);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ToolCallCompletion>((*files)[0].state));
    EXPECT_TRUE(std::holds_alternative<ToolCallFailure>((*files)[1].state));
}

TEST_F(EventConversion, AnApplyPatchCallShowsOneMessagePerFile) {
    auto agent = std::make_shared<chat::AgentContext>();
    agent->workspace_folders = std::vector<std::string>{"/ws"};
    // The split gives an empty list without an agent context, so no file would be shown even for
    // the complete patch.
    context.agent_context = agent;
    auto call = update("c7", "ApplyPatch", running, bj::object{{"patch", "*** Begin"}});
    ASSERT_TRUE(convert({tool_event(call)}));
    EXPECT_TRUE(messages->messages().empty());
    // The same call with its patch now complete, as when params arrive bit by bit. It is sent
    // twice: the ids "c7-0" and "c7-1" stay the same, so the second pass updates the two messages
    // instead of making four.
    call.params = bj::object{{"patch", two_file_patch}};
    ASSERT_TRUE(convert({tool_event(call), tool_event(call)}));
    auto list = messages->messages();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].plan_item->id, "c7-0");
    EXPECT_EQ(list[1].plan_item->id, "c7-1");
}

}  // namespace
