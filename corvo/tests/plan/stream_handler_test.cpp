// One step of a server-driven turn read from scripted agent-server event lists: what ends the step
// and with what, the bound of each wait, the response gathered from thought and tool-call pieces,
// the notices sent to the IDE and the monitoring events.

#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
using http_test::run;
using task::TaskExecError;
using namespace std::chrono_literals;

// Scripted items, each after its pause; at the end either the stream ends or it never answers.
class ScriptedStream final : public adapter::LLMEventSource {
public:
    struct Entry {
        adapter::LLMStreamItem item;
        std::chrono::milliseconds pause{0};
    };
    std::deque<Entry> entries;
    // With the queue empty this makes next() wait on a 24-hour timer in place of reporting the
    // end, so the step can finish only through its own bound on the wait.
    bool hang_at_end = false;
    // Counts calls of next(), including the one that finds the queue empty: a script of 7 events
    // read to its end gives 8.
    int reads = 0;

    // Takes events only. A failed read is scripted by pushing a std::unexpected item into entries
    // directly, as the stream error test does.
    void add(adapter::LLMStreamEvent event, std::chrono::milliseconds pause = 0ms) {
        entries.push_back({adapter::LLMStreamItem(std::move(event)), pause});
    }
    // An empty optional means the end of the stream. The entry leaves the queue before its pause
    // is waited out, so a read given up during the pause has already used it up, and
    // entries.size() after a step tells how many items were not reached.
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        ++reads;
        auto executor = co_await boost::asio::this_coro::executor;
        if (entries.empty()) {
            if (hang_at_end) {
                boost::asio::steady_timer forever(executor, std::chrono::hours(24));
                co_await forever.async_wait(boost::asio::use_awaitable);
            }
            co_return std::nullopt;
        }
        Entry entry = std::move(entries.front());
        entries.pop_front();
        if (entry.pause > 0ms) {
            boost::asio::steady_timer pause(executor, entry.pause);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        // The item is a member of a local, which the language does not move on its own in a
        // return, so the move is written out.
        co_return std::move(entry.item);
    }
};

// Keeps what the step reports to the conversation's entity in plain vectors, in order of arrival.
// Both overrides finish without suspending, so the records are complete once the step has
// returned. Set type before the step when the agent kind matters.
class Entity final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType type = agent_v3::AgentType::chat;
    std::vector<chat::LLMContentFilterWarningEvent> warnings;
    std::vector<chat_turn::TokenUsageEvent> usages;
    agent_v3::AgentType agent_type() const override { return type; }
    boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent event) override {
        warnings.push_back(event);
        co_return;
    }
    boost::asio::awaitable<void> token_usage(chat_turn::TokenUsageEvent usage) override {
        usages.push_back(usage);
        co_return;
    }
};

// Consecutive thoughts with the same run id belong to one speaking agent; another run id is an
// agent switch. With first_data set, the response gathered so far is dropped and this text starts
// a new one.
adapter::ThoughtEvent thought(std::string text, std::string run = "run-1", bool first_data = false) {
    adapter::ThoughtEvent e;
    e.agent_type = "builder";
    e.agent_run_id = std::move(run);
    e.thought = std::move(text);
    e.first_data = first_data;
    return e;
}

// Pieces of one call are tied together by the id, and their argument texts are merged as JSON
// rather than joined as strings. Passing a different run id switches the speaking agent, which
// also drops the calls buffered before it.
adapter::ToolCallEvent tool_piece(std::string id, std::string name, std::string args, bool first_data = false,
                                  std::string run = "run-1") {
    adapter::ToolCallEvent e;
    e.agent_type = "builder";
    e.agent_run_id = std::move(run);
    e.toolcall_id = std::move(id);
    e.tool_name = std::move(name);
    e.arguments = std::move(args);
    e.first_data = first_data;
    e.require_local_execution = true;  // a call the client runs
    return e;
}

// Ends a step. The run id given here becomes the turn's agent_run_id, even when the thoughts
// before it came from another run.
adapter::TurnCompletionEvent completion(bool task_completion, std::string run = "run-1") {
    adapter::TurnCompletionEvent e;
    e.agent_run_id = std::move(run);
    e.task_completion = task_completion;
    return e;
}

// Fills extra and a call chain of one default item so that tests can tell which errors carry them
// on: those classified as LLMRemoteError keep both, while code 987 keeps extra and loses the
// chain.
adapter::ErrorEvent server_error(std::int32_t code, std::string message) {
    adapter::ErrorEvent e;
    e.code = code;
    e.message = std::move(message);
    e.extra = "detail";
    e.model_call_chain = std::vector<adapter::ModelCallChainItem>{adapter::ModelCallChainItem{}};
    return e;
}

// One step over a stream, with the messages the IDE got.
struct Harness {
    // The same object is also the entity inside plan_context, so a test that changes its type
    // changes it for both ways the step can reach it.
    std::shared_ptr<Entity> entity = std::make_shared<Entity>();
    PlanContext plan_context;
    // Outlives the step, which writes its results into it. Tests seed it beforehand to stand for
    // what earlier steps left behind, and read it afterwards.
    StreamLoopInfo loop_info;
    ScriptedStream stream;
    // Null unless a test sets it. Agent names, render modes, MCP servers and the failed-step mark
    // live on the task, so tests of those must create one first.
    SharedTaskEntity task;
    // Null by default; a request for context then fails the step with AgentError.
    std::shared_ptr<ContextObtainerService> obtainer;
    std::shared_ptr<ToolCacheMemory> tool_cache = std::make_shared<ToolCacheMemory>();
    std::vector<chat::MessageInfo> sent;

    // Supplies default objects for the pointers of the plan context. The agent context and the
    // model are held as pointers to const, so a test that needs other values replaces the whole
    // object before calling step().
    Harness() {
        plan_context.chat_context_entity = entity;
        plan_context.agent_context = std::make_shared<const chat::AgentContext>();
        plan_context.current_model_info = std::make_shared<const model::CustomModel>();
    }

    // Runs the step to its end and only then reads the queue, so the queue has to hold all
    // messages of the step without a reader. The sender is moved into the inputs and on into the
    // handler, leaving none in use here while the loop drains. A Harness may hold the state of one
    // step after another, since sent is appended to and loop_info is kept.
    StepResult step(std::optional<std::chrono::milliseconds> item_wait = std::nullopt) {
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        StreamStepServices services;
        services.tool_cache = tool_cache;
        StreamStepInputs inputs{plan_context, entity,  loop_info, std::move(sender), task, telemetry::DrelmEvent(),
                                nullptr,      nullptr, obtainer,  std::move(services)};
        auto result = run(handle_stream_within(std::move(inputs), stream, item_wait));
        // Reads until the receiver reports the end. Queue items other than a TurnMessage are
        // dropped, and take() on the moved message yields the complete MessageInfo.
        while (auto item = run(receiver.recv()))
            if (auto* m = std::get_if<TurnMessage>(&*item)) sent.push_back(std::move(*m).take());
        return result;
    }

    // One entry for each message sent, not for each item, so a growing response shows up once per
    // version. Messages with a tool name, such as compaction and tool calls, are left out.
    std::vector<std::string> thoughts() const {
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m.plan_item && m.plan_item->tool_call_info.name.empty()) out.push_back(m.plan_item->thought);
        return out;
    }
    // Reads the turn's stored calls rather than the messages, so a call that was merely shown to
    // the IDE does not appear here.
    std::vector<std::string> plan_item_tools() const {
        std::vector<std::string> out;
        for (const auto& item : *loop_info.plan_items) out.push_back(item.tool_call.tool_name);
        return out;
    }
};

// The assertion leaves only this helper, not the calling test. It has to come first, because
// error() may not be read on a result that holds a value.
void expect_remote(const StepResult& result, std::int32_t code, const std::string& message) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::LLMRemoteError) << task::debug_text(result.error());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

// ---- merging argument pieces ----

TEST(StreamHandler, ArgumentPiecesMergeIntoOneJsonText) {
    struct Case {
        std::string current, piece, merged;
    };
    // The rules, by row: strings are joined, arrays merge index by index with the longer tail
    // kept, and objects merge key by key. A null array element leaves the present one, so [1] with
    // [null,2] gives [1,2], yet a null under a new key is stored. Values of different types are
    // replaced by the newer. A piece that is empty, unreadable or null changes nothing, while an
    // empty or unreadable current text gives way to the piece.
    const std::vector<Case> cases{
        {R"({"content":"ab"})", R"({"content":"cd"})", R"({"content":"abcd"})"},
        {R"({"a":[1]})", R"({"a":[null,2]})", R"({"a":[1,2]})"},
        {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3,2]})"},
        {R"({"n":"x"})", R"({"n":1})", R"({"n":1})"},
        {R"({"a":1})", R"({"b":{"c":"d"}})", R"({"a":1,"b":{"c":"d"}})"},
        {R"({"a":{"b":"x"}})", R"({"a":{"b":"y","c":null}})", R"({"a":{"b":"xy","c":null}})"},
        {"", R"({"path":"/tmp"})", R"({"path":"/tmp"})"},
        {"  \n", R"({"k":true})", R"({"k":true})"},
        {R"({"k":"v"})", "not json", R"({"k":"v"})"},
        {"{broken", R"({"k":"v"})", R"({"k":"v"})"},
        {R"({"k":"v"})", "null", R"({"k":"v"})"},
        {R"({"k":"v"})", "", R"({"k":"v"})"},
    };
    // Compares text, not parsed values, so key order and the absence of spaces count as well.
    for (const auto& c : cases)
        EXPECT_EQ(merge_json_text(c.current, c.piece), c.merged) << c.current << " + " << c.piece;
}

TEST(StreamHandler, ErrorCodesBecomeTheirTaskErrors) {
    using Kind = TaskExecError::Kind;
    // Several codes share a kind, and a code outside the special ones, such as 42 here, falls to
    // LLMRemoteError. Code 987 is the exception checked after the loop: it gets no task error from
    // the classifier, and the step turns it into one itself after reporting the output limit.
    const std::vector<std::pair<std::int32_t, Kind>> cases{
        {4000002, Kind::ExceedTurnsLimit},       {4000003, Kind::LLMInvalidJSONError},
        {4000004, Kind::LLMInvalidJSONError},    {4000005, Kind::LLMRemoteError},
        {4000011, Kind::LLMRemoteError},         {4000009, Kind::StopDupToolCall},
        {4000010, Kind::PromptTokenExceedLimit}, {4000012, Kind::StopContentLoop},
        {4026, Kind::PromptTooLong},             {1000000, Kind::SystemError},
        {8000001, Kind::ModelError},             {42, Kind::LLMRemoteError},
    };
    for (const auto& [code, kind] : cases) {
        auto error = classify_server_error(server_error(code, "why"));
        ASSERT_TRUE(error) << code;
        EXPECT_EQ(error->kind, kind) << code;
        // Remote errors are checked for code, extra and call chain, the middle group for its
        // message, and ExceedTurnsLimit and ModelError for their kind alone.
        if (kind == Kind::LLMRemoteError) {
            // The server's error is kept whole.
            EXPECT_EQ(error->code, code);
            EXPECT_EQ(error->extra, std::optional<std::string>("detail"));
            EXPECT_TRUE(error->model_call_chain);
        } else if (kind != Kind::ExceedTurnsLimit && kind != Kind::ModelError) {
            EXPECT_EQ(error->message, "why") << code;
        }
    }
    EXPECT_FALSE(classify_server_error(server_error(987, "too long")));
}

TEST(StreamHandler, RunInBackgroundIsTrueOnlyForTheBooleanTrue) {
    EXPECT_TRUE(is_run_in_background(std::string(R"({"run_in_background":true,"x":1})")));
    // None of these may count as true: the string "true", a false, a missing key, an array holding
    // true, and text that does not parse. Bad input gives false and does not raise an error.
    for (const char* text : {R"({"run_in_background":"true"})", R"({"run_in_background":false})", "{}", "[true]",
                             "not json"})
        EXPECT_FALSE(is_run_in_background(std::string(text))) << text;
    EXPECT_FALSE(is_run_in_background(std::nullopt));
}

// ---- how a step ends ----

TEST(StreamHandler, OnlyIgnoredEventsThenTheEndGive992) {
    Harness h;
    h.stream.add(adapter::MetadataEvent{});
    h.stream.add(adapter::OutputEvent{});
    h.stream.add(adapter::SuggestedQuestionsEvent{});
    // A DoneEvent does not end a step. What ends it well is a turn completion, so a stream that
    // closes without one is an error with code 992, even after a DoneEvent.
    h.stream.add(adapter::DoneEvent{});
    h.stream.add(adapter::ExtraInfoEvent{});
    h.stream.add(adapter::QueueContinueEvent{});
    h.stream.add(adapter::UnknownEvent{"garbled"});
    expect_remote(h.step(), 992, "model not respond with done event");
    EXPECT_EQ(h.stream.reads, 8);  // every event read, then the end
    EXPECT_TRUE(h.sent.empty());
}

TEST(StreamHandler, AStreamErrorKeepsItsCodeAndMessage) {
    Harness h;
    // Text already received does not soften a later stream error: the step still fails, and the
    // partial response is no substitute for a completion.
    h.stream.add(thought("partial"));
    http::HTTPRequestError failure;
    failure.code = 7;
    failure.message = "connection reset";
    h.stream.entries.push_back({adapter::LLMStreamItem(std::unexpected(failure)), 0ms});
    auto result = h.step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::LLMRemoteError);
    EXPECT_EQ(result.error().code, 7);
    // The expected message is the display text built from the whole request error, not the bare
    // message field set above.
    EXPECT_EQ(result.error().message, http::display_text(failure));
}

TEST(StreamHandler, EachWaitIsBoundedOnItsOwnAndSilenceGives993) {
    // Five events 300 ms apart take longer than the 1 s bound, yet no single wait does.
    Harness h;
    for (int i = 0; i < 5; ++i) h.stream.add(thought("x"), 300ms);
    h.stream.add(completion(true));
    // The pauses add up to 1500 ms, so a bound of 1000 ms on the whole step would fail here, while
    // a bound that starts afresh at each read leaves 700 ms to spare every time.
    auto done = h.step(1000ms);
    ASSERT_TRUE(done) << task::debug_text(done.error());
    EXPECT_TRUE(done->task_completion);

    Harness silent;
    silent.stream.add(thought("then nothing"));
    // Without this the stream would simply end after the thought and give 992. The hanging read is
    // what separates a silent server (993) from one that closed the stream.
    silent.stream.hang_at_end = true;
    expect_remote(silent.step(200ms), 993, "stream timeout");
}

TEST(StreamHandler, TurnCompletionDecidesWhetherTheLoopGoesOn) {
    struct Case {
        const char* name;
        bool task_completion;
        bool obtained_context;
        bool expect_completion;
        bool expect_continue;
    };
    // Obtained context outranks the server's claim that the task is complete: with both set,
    // completion is reported as false and the loop is told to continue. A plain completion with no
    // context and no calls sets neither flag.
    for (const auto& c : std::vector<Case>{{"plain", false, false, false, false},
                                           {"task complete", true, false, true, false},
                                           {"context obtained", true, true, false, true}}) {
        Harness h;
        // Planted before the step to stand for context gathered earlier, so this row needs no
        // obtainer.
        if (c.obtained_context) h.loop_info.obtained_context = ObtainedContexts{{"rule", boost::json::value("r")}};
        h.stream.add(thought("hi"));
        // The run id differs from the thought's on purpose: agent_run_id ending as run-9 shows
        // that it was taken from the completion.
        h.stream.add(completion(c.task_completion, "run-9"));
        // Must still be in the queue afterwards. One entry left proves that the step returns at
        // the completion and does not read on.
        h.stream.add(thought("never read"));
        auto result = h.step();
        ASSERT_TRUE(result) << c.name << ": " << task::debug_text(result.error());
        EXPECT_EQ(result->task_completion, c.expect_completion) << c.name;
        EXPECT_EQ(result->need_continue, c.expect_continue) << c.name;
        EXPECT_FALSE(result->need_force_stop) << c.name;
        EXPECT_EQ(h.loop_info.agent_run_id, std::optional<std::string>("run-9")) << c.name;
        EXPECT_EQ(h.stream.entries.size(), 1u) << c.name;
    }
}

// A step whose calls all ran here goes on for every agent kind: where calls run side by side (a
// DSL agent; a vond coder unless its model turns parallel agents off) only the next commit brings
// those results to the server.
TEST(StreamHandler, AStepOfLocalCallsGoesOnForEveryAgentKind) {
    struct Case {
        const char* name;
        agent_v3::AgentType type;
        std::optional<bool> parallel_disabled;  // nothing: no extra configuration
        bool expect_continue;
    };
    using agent_v3::AgentType;
    for (const auto& c : std::vector<Case>{{"chat", AgentType::chat, std::nullopt, true},
                                           {"dsl agent", AgentType::dsl_agent, true, true},
                                           {"vond coder", AgentType::vond_coder, std::nullopt, true},
                                           {"vond coder, parallel on", AgentType::vond_coder, false, true},
                                           {"vond coder, parallel off", AgentType::vond_coder, true, true}}) {
        Harness h;
        h.entity->type = c.type;
        model::CustomModel model;
        // No value leaves extra_config itself absent, which is a different input from a
        // configuration whose flag is false. The table holds a row for each.
        if (c.parallel_disabled) {
            model.extra_config.emplace();
            model.extra_config->v3_parallel_agents_disabled = c.parallel_disabled;
        }
        h.plan_context.current_model_info = std::make_shared<const model::CustomModel>(model);
        // The harness has no tool-call service, so this call ends failed. That still counts as a
        // call handled here: its result waits to be committed, and this is why the loop has to go
        // on although the completion does not say the task is complete.
        h.stream.add(tool_piece("a", "read_file", R"({"p":"x"})"));
        h.stream.add(completion(false));
        auto result = h.step();
        ASSERT_TRUE(result) << c.name << ": " << task::debug_text(result.error());
        EXPECT_EQ(result->need_continue, c.expect_continue) << c.name;
    }
}

// Answers each name with its own text, in the order asked, and ignores the second argument.
// Keeping the order lets a test tell from the first pair which request the stored context came
// from.
class OneSource final : public ContextObtainerService {
public:
    boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names, bj::value) override {
        ObtainedContexts out;
        for (const auto& name : names) out.emplace_back(name, bj::value(bj::string("for " + name)));
        co_return out;
    }
};

TEST(StreamHandler, AContextAskReplacesTheObtainedContextOrFailsTheStepWithoutSources) {
    adapter::ObtainContextEvent first, second;
    first.contexts = {"rule"};
    second.contexts = {"core_memory", "chat_memory"};
    {
        Harness h;
        h.obtainer = std::make_shared<OneSource>();
        // Two requests in one step: the second answer must replace the first. Replacing leaves two
        // entries starting with core_memory, whereas appending would leave three starting with
        // rule.
        h.stream.add(first);
        h.stream.add(second);
        h.stream.add(completion(true));
        auto result = h.step();
        ASSERT_TRUE(result) << task::debug_text(result.error());
        EXPECT_TRUE(result->need_continue);
        ASSERT_TRUE(h.loop_info.obtained_context);
        ASSERT_EQ(h.loop_info.obtained_context->size(), 2u);
        EXPECT_EQ(h.loop_info.obtained_context->front().first, "core_memory");
    }
    {
        // No obtainer is set, so the first request fails the step before the completion is
        // reached, and obtained_context stays unset rather than becoming an empty list.
        Harness h;
        h.stream.add(first);
        h.stream.add(completion(true));
        auto result = h.step();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TaskExecError::Kind::AgentError);
        EXPECT_FALSE(h.loop_info.obtained_context);
    }
}

TEST(StreamHandler, MissingHistoryReplacesTheListAndEndsTheStep) {
    Harness h;
    // A leftover id from before the step. It must be gone afterwards, which shows that the event's
    // list replaces the old one and is not added to it.
    h.loop_info.missing_history_ids = {"old"};
    adapter::MissingHistoryEvent missing;
    missing.history_ids = {"h1", "h2"};
    h.stream.add(missing);
    // Stays unread, as the size check below confirms: missing history ends the step at once and
    // asks the loop to continue, so a completion queued behind it has no say.
    h.stream.add(completion(true));
    auto result = h.step();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->need_continue);
    EXPECT_FALSE(result->task_completion);
    EXPECT_EQ(h.loop_info.missing_history_ids, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(h.stream.entries.size(), 1u);
}

TEST(StreamHandler, ACompactionShowsItsPlanItemUntilItsFinish) {
    Harness h;
    // The path under test: the first compact event creates a plan item whose id is the compact_id
    // and whose text goes into the summary parameter. The finish event sends the same item again
    // with a result, and ordinary thought after that opens a different item. The finish has to
    // repeat the compact_id.
    adapter::CompactEvent compact;
    compact.agent_id = "agent";
    compact.agent_name = "Builder";
    compact.agent_run_id = "run-1";
    compact.compact_id = "cmp-1";
    compact.thought = "Summing up";
    h.stream.add(compact);
    // After the first token a compact event changes nothing.
    compact.thought = " dropped";
    h.stream.add(compact);
    adapter::CompactFinishEvent finish;
    finish.agent_id = "agent";
    finish.agent_name = "Builder";
    finish.agent_run_id = "run-1";
    finish.compact_id = "cmp-1";
    h.stream.add(finish);
    // The text after it is an item of its own.
    h.stream.add(thought("Done.", "run-1"));
    h.stream.add(completion(true));
    ASSERT_TRUE(h.step());
    std::vector<chat::MessagePlanItem> compaction;
    for (const auto& m : h.sent)
        if (m.plan_item && m.plan_item->tool_call_info.name == "CompactFake") compaction.push_back(*m.plan_item);
    // Three events make two messages, because the second compact event sends nothing.
    ASSERT_EQ(compaction.size(), 2u);
    EXPECT_EQ(h.thoughts().back(), "Done.");
    // The summary travels in the call's parameters, so the item's own thought stays empty.
    EXPECT_TRUE(compaction[1].thought.empty());
    EXPECT_EQ(compaction[0].id, "cmp-1");
    EXPECT_EQ(compaction[0].agent_display_name, std::optional<std::string>("Builder"));
    EXPECT_EQ(compaction[0].tool_call_info.params.at("summary"), "Summing up");
    // A null result marks the compaction as still under way. The second message has the same
    // parameters and differs by carrying the success result.
    EXPECT_TRUE(compaction[0].tool_call_info.result.is_null());
    EXPECT_EQ(compaction[1].tool_call_info.params.at("summary"), "Summing up");
    EXPECT_EQ(compaction[1].tool_call_info.result, bj::parse(R"({"status":"success"})"));
}

TEST(StreamHandler, ASubAgentRunTakesOverAndItsItemsTakeItsRenderMode) {
    Harness h;
    // Display names and render modes are stored by run id on the task, so this test cannot do with
    // the harness's null task.
    h.task = std::make_shared<TaskEntity>(TaskEntity::Ids{}, nullptr, base::task_runtime().executor());
    // The run speaks before its create event arrives. Its plan item therefore exists already, and
    // the render mode has to reach that item and not just later ones.
    h.stream.add(thought("helper speaks", "run-2"));
    adapter::SubAgentCreateEvent created;
    created.agent_type = "builder";
    created.agent_run_id = "run-2";
    created.description = "looks things up";
    created.agent_display_name = "";  // empty: no display name is kept
    created.render_mode = "tab";
    h.stream.add(created);
    created.render_mode.reset();  // a later create keeps the earlier mode
    created.agent_display_name = "Helper";
    // The two create events complete each other: the first gives the mode and no usable name, the
    // second a name and no mode. Absent or empty fields must not wipe stored values, so the task
    // ends with both tab and Helper.
    h.stream.add(created);
    h.stream.add(completion(true, "run-2"));
    ASSERT_TRUE(h.step());
    ASSERT_FALSE(h.loop_info.current_plan_items.empty());
    const auto& item = h.loop_info.current_plan_items.front().plan_item;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->render_mode, std::optional<std::string>("tab"));
    EXPECT_EQ(h.loop_info.descriptions.at("run-2"), "looks things up");
    EXPECT_EQ(h.task->agent_display_names(), (std::map<std::string, std::string>{{"run-2", "Helper"}}));
    EXPECT_EQ(h.task->agent_render_modes(), (std::map<std::string, std::string>{{"run-2", "tab"}}));
    EXPECT_EQ(h.loop_info.display_name, std::optional<std::string>("Helper"));
}

TEST(StreamHandler, AnAgentStatusResendsOnlyTheItemsWhoseStatusChanged) {
    Harness h;
    h.stream.add(thought("working", "run-1"));
    // Builds one event from pairs of run id and status. The order is kept and a run may appear
    // twice, which the test below needs.
    auto status = [](std::vector<std::pair<std::string, std::string>> items) {
        adapter::AgentStatusEvent e;
        for (auto& [run, text] : items) e.agents.push_back(adapter::AgentStatusItem{run, text});
        return e;
    };
    // For run-1 the event goes from idle to running, but just one message with running may be
    // sent; idle must not show. No item belongs to run-9, so nothing goes out for it, yet its
    // status is stored.
    h.stream.add(status({{"run-1", "idle"}, {"run-1", "running"}, {"run-9", "done"}}));  // the later item wins
    h.stream.add(status({{"run-1", "running"}}));                                      // unchanged: nothing sent
    h.stream.add(completion(true));
    ASSERT_TRUE(h.step());
    std::vector<std::optional<std::string>> statuses;
    for (const auto& m : h.sent)
        if (m.plan_item && m.plan_item->agent_run_id == std::optional<std::string>("run-1"))
            statuses.push_back(m.plan_item->agent_status);
    // The empty status is the thought's own message, sent before a status was known; running comes
    // from the first status event. A third entry would mean that the unchanged status had been
    // sent again.
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{std::nullopt, "running"}));
    EXPECT_EQ(h.loop_info.agent_statuses.at("run-9"), "done");
}

TEST(StreamHandler, HistoryAndSummaryEventsWithoutTheirServicesAreReadPast) {
    Harness h;
    adapter::HistoryEvent history;
    history.history_data.history_id = "srv-1";
    h.stream.add(history);
    adapter::GenerateSummaryEvent summary;
    summary.agent_run_id = "run-1";
    summary.history_id = "srv-1";
    h.stream.add(summary);
    h.stream.add(completion(true));
    auto result = h.step();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->task_completion);
    // An empty script shows that neither event ended the step and that it went on to read the
    // completion.
    EXPECT_TRUE(h.stream.entries.empty());
}

TEST(StreamHandler, ABlockingContentHitEndsTheStepAndADesensitizingOneWarnsOnce) {
    Harness h;
    adapter::ContentFilterEvent soft;
    soft.hit_rule_id = "r1";
    soft.hit_rule_name = "soft";
    soft.action_type = adapter::ContentSecurityAction::Desensitize;
    soft.execute_point = adapter::ContentSecurityExecutePoint::Post;
    h.stream.add(soft);
    // The same rule hit again: it must not produce a second warning on the entity.
    h.stream.add(soft);
    // Copied from the softer event, so the rule id r1 is one that has already been warned about.
    // Blocking has to work all the same, which means that the check for repeated warnings must not
    // swallow a block.
    adapter::ContentFilterEvent block = soft;
    block.hit_rule_name = "hard";
    block.action_type = adapter::ContentSecurityAction::Block;
    h.stream.add(block);
    // Has to exist before the step runs in order to catch the line logged for the desensitizing
    // hit.
    http_test::LogCapture log;
    auto result = h.step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::ContentSecurityBlocked);
    // The error names the rule that blocked, not the one that warned earlier, and its message is
    // built from that name.
    EXPECT_EQ(result.error().rule_name, "hard");
    EXPECT_EQ(result.error().message, "Content blocked by rule: hard");
    ASSERT_EQ(h.entity->warnings.size(), 1u);
    EXPECT_EQ(h.entity->warnings[0].hit_rule_name, "soft");
    EXPECT_EQ(h.entity->warnings[0].execute_point, chat_turn::ContentFilterExecutePoint::Post);
    EXPECT_TRUE(log.contains("Content security desensitized: rule_id=r1, rule_name=soft, execute_point=Post"));
}

// ---- the response of a step ----

TEST(StreamHandler, ThoughtChunksBuildTheCurrentPlanItem) {
    Harness h;
    // Trace: the first chunk loses the marker around x and leaves ab<invoked_by>y. The second
    // chunk closes that marker, so the one around y goes and abc remains, followed by the marker
    // around z. That last marker is complete too, but it stays, because a chunk removes one at
    // most.
    h.stream.add(thought("a<invoked_by>x</invoked_by>b<invoked_by>y"));
    h.stream.add(thought("</invoked_by>c<invoked_by>z</invoked_by>"));
    h.stream.add(thought("fresh", "run-1", true));
    // Another agent starts speaking: its response starts empty.
    h.stream.add(thought("other", "run-2"));
    h.stream.add(completion(false, "run-2"));
    auto result = h.step();
    ASSERT_TRUE(result) << task::debug_text(result.error());
    // Only the first complete marker of the whole text goes at each chunk.
    EXPECT_EQ(h.thoughts(), (std::vector<std::string>{"ab<invoked_by>y", "abc<invoked_by>z</invoked_by>", "fresh",
                                                      "other"}));
    // The second agent's item is a new one.
    ASSERT_GE(h.sent.size(), 4u);
    // A new response of the same run keeps the message id, so it replaces the text of the same
    // item. A new run gets a new id.
    EXPECT_EQ(h.sent[0].id, h.sent[2].id);
    EXPECT_NE(h.sent[2].id, h.sent[3].id);
    EXPECT_EQ(h.sent[3].plan_item->agent_run_id, std::optional<std::string>("run-2"));
}

TEST(StreamHandler, TheMarkerScanOfAGrowingTextMatchesTheWholeTextSearch) {
    // Pieces that cut the marker's words anywhere, so that openings and closes straddle the appends.
    const std::vector<std::string> pieces{"<",      "<invo",         "ked_by>", "<invoked_by>",
                                          "</",     "invoked_by>",   "</invoked_by>", "x",
                                          "yz",     "</inv",         "oked_by>", "<invoked_by>a</invoked_by>",
                                          "</invoked_by><invoked_by>", "<<invoked_by>"};
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back on each run.
    std::mt19937 random(37);
    for (int round = 0; round < 3000; ++round) {
        // grown is cleaned with a scan that remembers where it stopped, whole by a fresh search
        // each time; the two must agree after each append. appended is just the trail printed on
        // failure, with a bar where the texts were cleared.
        std::string grown, whole, appended;
        // Holds the progress through one particular text. It may be reused as long as that text
        // only grows or is changed by the removal itself.
        InvocationMarkerScan scan;
        for (int i = 0; i < 24; ++i) {
            if (random() % 16 == 0) {
                // Cleared as at a new agent's first data: a scan of the shorter text starts over.
                grown.clear();
                whole.clear();
                appended += "|";
                // This call on the emptied text is part of the contract: it lets the scan notice
                // the shorter text and drop its old position before new pieces are appended.
                EXPECT_EQ(remove_first_invocation_marker(grown, scan), std::string::npos);
            }
            const auto& piece = pieces[random() % pieces.size()];
            appended += piece;
            grown += piece;
            whole += piece;
            // Kept so that the returned position can be checked against the text as it was before
            // the removal.
            const std::string before = grown;
            const auto removed = remove_first_invocation_marker(grown, scan);
            remove_first_invocation_marker(whole);
            ASSERT_EQ(grown, whole) << appended;
            if (removed == std::string::npos) {
                EXPECT_EQ(grown, before) << appended;
            } else {
                // The returned position is where the removed marker opened in the old text; 12 is
                // the length of the opening tag. The text in front of that position must be
                // unchanged, so a caller may keep what it holds up to there.
                EXPECT_EQ(before.compare(removed, 12, "<invoked_by>"), 0) << appended;
                EXPECT_EQ(grown.compare(0, removed, before, 0, removed), 0) << appended;
            }
        }
    }
}

TEST(StreamHandler, EachMessageCarriesTheWholeResponseSoFar) {
    struct Piece {
        std::string thought;
        std::optional<std::string> reasoning = std::nullopt;
        bool first_data = false;
    };
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
        // The expected messages in order. A case may list fewer of them than pieces, since a piece
        // that leaves both texts as they were sends none.
        std::vector<std::pair<std::string, std::string>> sent;  // thought, reasoning
    };
    // The cases break shortcuts that judge a change by length. abc to xyz keeps its size but must
    // be sent. In the marker case the sent text has 14 characters and the next one 16, yet the new
    // text is no extension of the old, because the marker inside it is gone. A first piece also
    // clears the reasoning, not just the thought.
    const std::vector<Case> cases{
        {"a new response of the same length", {{"abc"}, {"xyz", std::nullopt, true}}, {{"abc", ""}, {"xyz", ""}}},
        {"a marker closed inside the text already sent",
         {{"a<invoked_by>x"}, {"</invoked_by>bcdefghijklmnop"}},
         {{"a<invoked_by>x", ""}, {"abcdefghijklmnop", ""}}},
        {"reasoning first, then the thought",
         {{"", "r1"}, {"", "r2"}, {"t"}},
         {{"", "r1"}, {"", "r1r2"}, {"t", "r1r2"}}},
        {"a new reasoning of the same length", {{"", "ab"}, {"", "cd", true}}, {{"", "ab"}, {"", "cd"}}},
        {"a piece that changes nothing is not sent", {{"a"}, {""}, {"b"}}, {{"a", ""}, {"ab", ""}}},
    };
    for (const auto& c : cases) {
        Harness h;
        for (const auto& piece : c.pieces) {
            auto event = thought(piece.thought, "run-1", piece.first_data);
            // With no value the reasoning gathered so far stays as it is, so the later message t
            // still carries r1r2.
            event.reasoning_content = piece.reasoning;
            h.stream.add(event);
        }
        h.stream.add(completion(false));
        auto result = h.step();
        ASSERT_TRUE(result) << c.name << ": " << task::debug_text(result.error());
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto& m : h.sent)
            if (m.plan_item) sent.emplace_back(m.plan_item->thought, m.plan_item->reasoning_content);
        EXPECT_EQ(sent, c.sent) << c.name;
        // The turn keeps the IDE's copy of the last one.
        ASSERT_FALSE(h.loop_info.current_plan_items.empty()) << c.name;
        EXPECT_EQ(h.loop_info.current_plan_items[0].plan_item->thought, c.sent.back().first) << c.name;
    }
}

// Thought pieces of any size, so that the text the messages share moves to larger buffers many
// times; marker words cut across pieces, reasoning now and then, a new response now and then.
std::vector<adapter::ThoughtEvent> long_response(unsigned seed) {
    // The same seed gives the same events, which lets the stream and the expected texts be built
    // from one list.
    std::mt19937 random(seed);
    const std::vector<std::string> marker_parts{"<invoked_by>", "</invoked_by>", "<invo", "ked_by>", "</inv"};
    std::vector<adapter::ThoughtEvent> out;
    for (int i = 0; i < 1500; ++i) {
        // About one piece in six is a whole or cut marker word. The others are 1 to 200 copies of
        // one letter, so they cannot form a marker by chance.
        std::string piece = random() % 6 == 0 ? marker_parts[random() % marker_parts.size()]
                                              : std::string(1 + random() % 200, static_cast<char>('a' + i % 26));
        // About one event in 300 starts a new response, roughly five in the 1500. The first event
        // is left out, as there is nothing before it to drop.
        auto event = thought(std::move(piece), "run-1", i > 0 && random() % 300 == 0);
        if (random() % 5 == 0) event.reasoning_content = std::string(1 + random() % 40, static_cast<char>('A' + i % 26));
        out.push_back(std::move(event));
    }
    return out;
}

// The texts of the messages a step sends for `events`, worked out on the whole text at each event.
class WholeTextRoad {
public:
    // Keeps its own copy of the events, so it does not depend on how long the caller's list lives.
    explicit WholeTextRoad(std::vector<adapter::ThoughtEvent> events) : events_(std::move(events)) {}
    // The next message's thought and reasoning; nothing past the last.
    std::optional<std::pair<std::string, std::string>> next() {
        // One call may pass over several events: those that leave both texts unchanged produce no
        // message, and the loop goes on to the next that does.
        while (at_ < events_.size()) {
            const auto& e = events_[at_++];
            // A first piece clears thought and reasoning together, since both sit in the one pair.
            if (e.first_data) text_ = {};
            text_.first += e.thought;
            // Comes after the append and runs once per event. Removing all complete markers here
            // would give other texts than the step sends.
            remove_first_invocation_marker(text_.first);
            if (e.reasoning_content) text_.second += *e.reasoning_content;
            // Compares with the last text handed out, which starts as an empty pair, so leading
            // events without content yield nothing. The assignment both records and returns the
            // new text.
            if (text_ != sent_) return sent_ = text_;
        }
        return std::nullopt;
    }

private:
    std::vector<adapter::ThoughtEvent> events_;
    std::size_t at_ = 0;
    std::pair<std::string, std::string> text_, sent_;
};

// Faults are gathered as text and judged by the test afterwards, because the ASSERT macros contain
// a plain return, which a coroutine does not allow.
struct ReadMessages {
    std::size_t count = 0;
    std::vector<std::string> faults;
    std::vector<chat::MessageInfo> without_texts;
};

// The IDE's side: takes each message whole, as it comes, and checks it against the whole-text road.
boost::asio::awaitable<ReadMessages> read_against(TurnOutputQueue::Receiver receiver,
                                                  std::vector<adapter::ThoughtEvent> events) {
    // The receiver and the events come in by value, so the coroutine owns them for as long as it
    // runs, also when it is spawned to run beside the step.
    WholeTextRoad road(std::move(events));
    ReadMessages out;
    while (auto item = co_await receiver.recv()) {
        auto* message = std::get_if<TurnMessage>(&*item);
        if (!message) continue;
        // Taken at once, before the next receive. When the reader runs beside the step, the shared
        // text may be growing at this moment, and the copy must still show the message's own
        // version.
        auto taken = std::move(*message).take();
        const auto expected = road.next();
        ++out.count;
        // Covers a message without a plan item as well as one more than the events account for.
        // Either is noted, and reading goes on so that the queue is still drained.
        if (!taken.plan_item || !expected) {
            out.faults.push_back("message " + std::to_string(out.count) + " beyond the expected ones");
            continue;
        }
        auto& item_taken = *taken.plan_item;
        if (item_taken.thought != expected->first || item_taken.reasoning_content != expected->second)
            out.faults.push_back("message " + std::to_string(out.count) + ": thought of " +
                                 std::to_string(item_taken.thought.size()) + " bytes, " +
                                 std::to_string(expected->first.size()) + " expected");
        // The texts have been checked, so they are blanked. What remains should be the same in
        // each message, which lets the test compare all of them with one expected form.
        item_taken.thought.clear();
        item_taken.reasoning_content.clear();
        out.without_texts.push_back(std::move(taken));
    }
    // The reverse check: an expected text left over once the queue has ended means that a message
    // was not sent.
    if (road.next()) out.faults.push_back("fewer messages than expected");
    co_return out;
}

TEST(StreamHandler, EveryMessageKeepsTheWholeTextOfItsOwnMoment) {
    const auto events = long_response(37);
    // Read after the step, every message held meanwhile; and read as they come, from another thread,
    // while the step appends to the text they share.
    for (const bool as_they_come : {false, true}) {
        SCOPED_TRACE(as_they_come ? "read as they come" : "read after the step");
        Harness h;
        for (const auto& e : events) h.stream.add(e);
        h.stream.add(completion(false));
        auto executor = base::task_runtime().executor();
        auto [sender, receiver] = as_they_come ? TurnOutputQueue::make(executor, 2) : TurnOutputQueue::make(executor);
        // Built by hand because Harness::step reads the queue only after the step, while this test
        // also needs a reader running at the same time.
        StreamStepInputs inputs{h.plan_context, h.entity, h.loop_info, std::move(sender), nullptr,
                                telemetry::DrelmEvent(), nullptr, nullptr, nullptr, StreamStepServices{}};
        ReadMessages read;
        if (as_they_come) {
            // Started before the step, on a strand of its own, so that it receives while the step
            // is still sending. The future carries the result back to the test thread.
            auto reading = boost::asio::co_spawn(base::own_strand(executor), read_against(std::move(receiver), events),
                                                 boost::asio::use_future);
            ASSERT_TRUE(run(handle_stream_within(std::move(inputs), h.stream, std::nullopt)));
            // Waits for the reader, which finishes at the end of the queue. It therefore comes
            // after the step; waiting before it would block on messages that nobody is sending
            // yet.
            read = reading.get();
        } else {
            ASSERT_TRUE(run(handle_stream_within(std::move(inputs), h.stream, std::nullopt)));
            read = run(read_against(std::move(receiver), events));
        }
        // Guards against an empty success: most of the 1500 events change the text, so a small
        // count would mean that the comparison hardly ran.
        EXPECT_GT(read.count, 1000u);
        EXPECT_EQ(read.faults, std::vector<std::string>());
        // Beside its texts, each message is the turn's item as a whole copy of it was.
        ASSERT_EQ(h.loop_info.current_plan_items.size(), 1u);
        // A copy, so that blanking the texts does not alter the turn's own item. One item is
        // enough, as all the events come from run-1 and a new response reuses it.
        auto item = h.loop_info.current_plan_items[0];
        item.plan_item->thought.clear();
        item.plan_item->reasoning_content.clear();
        const auto expected = bj::serialize(chat::message_info_to_json(item));
        for (const auto& m : read.without_texts) ASSERT_EQ(bj::serialize(chat::message_info_to_json(m)), expected);
    }
}

TEST(StreamHandler, ToolCallPiecesAreBufferedPerCallAndDispatchedAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<adapter::LLMStreamEvent> events;
        std::vector<std::string> tools;  // the calls left when the step ends
    };
    adapter::RevokeEvent revoke_b{"b"};
    adapter::RevokeEvent revoke_a{"a"};
    // A call's place is set by its first kept piece. With first_data the old buffer is dropped and
    // the call joins at the end, so read_file, grep and a restarted list_dir leave grep, list_dir.
    // A revoke works on the latest call: naming b removes it, while naming a with b behind it
    // leaves both. A further piece of a buffered call adds no entry.
    const std::vector<Case> cases{
        {"two calls in arrival order",
         {tool_piece("a", "read_file", R"({"p":"x"})"), tool_piece("b", "write_file", "{}"),
          tool_piece("a", "read_file", R"({"p":"y"})")},
         {"read_file", "write_file"}},
        {"a first piece restarts its call",
         {tool_piece("a", "read_file", "{}"), tool_piece("b", "grep", "{}"), tool_piece("a", "list_dir", "{}", true)},
         {"grep", "list_dir"}},
        {"a revoke of the last call", {tool_piece("a", "read_file", "{}"), tool_piece("b", "grep", "{}"), revoke_b},
         {"read_file"}},
        {"a revoke of an earlier call", {tool_piece("a", "read_file", "{}"), tool_piece("b", "grep", "{}"), revoke_a},
         {"read_file", "grep"}},
        {"an empty id buffers nothing", {tool_piece("a", "read_file", "{}"), tool_piece("", "grep", "{}")},
         {"read_file"}},
        {"another agent drops the calls before",
         {tool_piece("a", "read_file", "{}"), tool_piece("b", "grep", "{}", false, "run-2")},
         {"grep"}},
        {"a server tool is only shown", {tool_piece("a", "read_file", "{}"), tool_piece("s", "SendMessage", "{}")},
         {"read_file"}},
    };
    for (const auto& c : cases) {
        Harness h;
        for (const auto& e : c.events) h.stream.add(e);
        h.stream.add(completion(false));
        auto result = h.step();
        ASSERT_TRUE(result) << c.name << ": " << task::debug_text(result.error());
        // Holds in all rows, since each leaves at least one call whose result has to go to the
        // server.
        EXPECT_TRUE(result->need_continue) << c.name;
        EXPECT_EQ(h.plan_item_tools(), c.tools) << c.name;
        // Without a tool-call service each call ends failed, and its result waits to be committed.
        for (const auto& item : *h.loop_info.plan_items)
            EXPECT_NE(item.tool_call.tool_result.value_or("").find("\"status\":\"failed\""), std::string::npos)
                << c.name;
        // The results are held for the next commit, so the pending flag has to survive the end of
        // the step.
        EXPECT_TRUE(h.loop_info.tool_state->commit_pending) << c.name;
    }
}

// A step that fails while its current plan item holds a call without a result (shown to the IDE
// and not run) settles that item: the IDE gets it once more with a failed result carrying the
// step's error, and the task's plan item of the call is failed too. A current item whose call has
// its result, or that holds no call, is left as it is.
TEST(StreamHandler, AFailedStepEndsTheCallOfItsCurrentItemFailedWithItsError) {
    struct Case {
        const char* name;
        bj::value result;  // of the current item's call
        std::string tool;
        bool settled;
    };
    // Two conditions make an item due for settling: its call has a name and its result is null.
    // The last row keeps the id w1 and empties just the name, which shows that the name decides
    // whether there is a call.
    const std::vector<Case> cases{
        {"a call not run", nullptr, "write_to_file", true},
        {"a call with its result", bj::object{{"status", "success"}}, "write_to_file", false},
        {"no call", nullptr, "", false},
    };
    for (const auto& c : cases) {
        Harness h;
        chat::MessagePlanItem item;
        item.id = "item-1";
        item.tool_call_info.id = "w1";
        item.tool_call_info.name = c.tool;
        item.tool_call_info.result = c.result;
        // Planted as if an earlier event had shown the call to the IDE. The task's item below
        // carries the same id w1, which is how the failure finds its way from one to the other.
        h.loop_info.current_plan_items.push_back(chat::make_message_info(item));
        PlanItem task_item;
        task_item.tool_call.toolcall_id = "w1";
        task_item.tool_call.tool_name = c.tool;
        task_item.tool_call.status = ToolStatus::UnConfirmed;
        h.loop_info.plan_items->push_back(task_item);
        // The first event already fails the step, so messages that arrive can come only from
        // settling the planted item.
        h.stream.add(server_error(4000005, "upstream down"));
        // Settling must not change the outcome: the step still returns the server's own code and
        // message.
        expect_remote(h.step(), 4000005, "upstream down");
        if (!c.settled) {
            EXPECT_TRUE(h.sent.empty()) << c.name;
            EXPECT_EQ(h.loop_info.plan_items->front().tool_call.status, ToolStatus::UnConfirmed) << c.name;
            continue;
        }
        ASSERT_EQ(h.sent.size(), 1u) << c.name;
        ASSERT_TRUE(h.sent[0].plan_item) << c.name;
        EXPECT_EQ(h.sent[0].plan_item->id, "item-1");
        // The IDE's copy keeps the result as a JSON object with status and error_message. The
        // stored call keeps it as text, hence the substring search further down.
        const auto& settled = h.sent[0].plan_item->tool_call_info.result;
        ASSERT_TRUE(settled.is_object()) << bj::serialize(settled);
        EXPECT_EQ(settled.at("status"), "failed") << bj::serialize(settled);
        EXPECT_NE(bj::serialize(settled.at("error_message")).find("upstream down"), std::string::npos)
            << bj::serialize(settled);
        // The turn's own item has to match what was sent, or a later message built from it would
        // bring back the unfinished state.
        EXPECT_EQ(h.loop_info.current_plan_items[0].plan_item->tool_call_info.result, settled);
        const auto& stored = h.loop_info.plan_items->front().tool_call;
        EXPECT_EQ(stored.status, ToolStatus::Failed);
        EXPECT_NE(stored.tool_result.value_or("").find("upstream down"), std::string::npos);
    }
}

TEST(StreamHandler, AServerToolCallGoesToTheIdeAndClearsTheCurrentItems) {
    Harness h;
    h.stream.add(thought("before"));
    // The helper sets require_local_execution here too, so that flag alone does not make a call
    // local. The foreign run id checks that a server tool does not count as an agent switch.
    h.stream.add(tool_piece("s1", "SendMessage", R"({"to":"lead"})", true, "run-other"));
    h.stream.add(completion(false));
    auto result = h.step();
    ASSERT_TRUE(result) << task::debug_text(result.error());
    std::vector<std::string> tools;
    for (const auto& m : h.sent)
        if (m.plan_item && !m.plan_item->tool_call_info.name.empty()) {
            tools.push_back(m.plan_item->tool_call_info.name);
            EXPECT_EQ(bj::serialize(m.plan_item->tool_call_info.params), R"({"to":"lead"})");
        }
    EXPECT_EQ(tools, (std::vector<std::string>{"SendMessage"}));
    // No agent switch: the speaking agent is still the thought's.
    EXPECT_EQ(h.loop_info.agent_run_id, std::optional<std::string>("run-1"));
    // The call was shown but not buffered for running here, so the turn holds no call that would
    // need a result.
    EXPECT_TRUE(h.loop_info.plan_items->empty());
}

// ---- notices and monitoring ----

TEST(StreamHandler, QueueAndUsageEventsReachTheIdeAndTheEntity) {
    Harness h;
    adapter::QueueBeginEvent begin;
    begin.queue_id = "q1";
    begin.queue_type = 3;
    // Set to true so that the check below means something: the notice to the IDE does not pass
    // this flag on.
    begin.is_async = true;
    h.stream.add(begin);
    adapter::QueueEndEvent end;
    end.queue_id = "q1";
    h.stream.add(end);
    adapter::TokenUsageEvent usage;
    usage.completion_tokens = 10;
    usage.prompt_tokens = 5;
    usage.total_tokens = 15;
    h.stream.add(usage);
    adapter::CompactTokenUsageEvent compact{usage};
    // Built from the same numbers, 10 completion and 5 prompt tokens, but reported to the entity
    // as prompt 0 and total 10.
    h.stream.add(compact);
    h.stream.add(adapter::FeeUsageEvent{});
    h.stream.add(completion(true));
    ASSERT_TRUE(h.step());
    // Five events give three messages: queue begin, queue end and fee usage. The two token usages
    // go to the entity instead.
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent[0].message_type, chat::MessageInfoType::queuing);
    EXPECT_EQ(h.sent[0].event->queue_status, std::optional<chat::QueueStatus>(chat::QueueStatus::begin));
    EXPECT_EQ(h.sent[0].event->queue_type, std::optional<std::uint64_t>(3));
    EXPECT_FALSE(h.sent[0].event->is_async);
    EXPECT_EQ(h.sent[1].event->queue_status, std::optional<chat::QueueStatus>(chat::QueueStatus::end));
    EXPECT_FALSE(h.sent[1].event->queue_type);
    EXPECT_EQ(h.sent[2].message_type, chat::MessageInfoType::fee_usage);
    ASSERT_EQ(h.entity->usages.size(), 2u);
    EXPECT_EQ(h.entity->usages[0].prompt_tokens, 5u);
    // The compaction's usage counts only its output.
    EXPECT_EQ(h.entity->usages[1].prompt_tokens, 0u);
    EXPECT_EQ(h.entity->usages[1].total_tokens, 10u);
}

TEST(StreamHandler, TheStepReportsFirstTokenFinalTokenAndOutputLimitEvents) {
    // The sink may be called from a runtime thread while the test reads, so each access to records
    // takes this lock.
    std::mutex m;
    std::vector<bj::object> records;
    telemetry::set_privacy_mode_source(
        std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    telemetry::set_drelm_event_sink([&](telemetry::DrelmRoute, bj::object record) {
        std::lock_guard lock(m);
        records.push_back(std::move(record));
    });
    // Copies the names out under the lock, in the order the events were reported.
    auto names = [&] {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& r : records) out.emplace_back(r.at("payload").at("name").as_string());
        return out;
    };

    Harness h;
    // An empty thought does not count as the first token. It is remembered, though, and shows up
    // as a flag on the first-token event.
    h.stream.add(thought(""));  // no content yet
    h.stream.add(thought("first"));
    h.stream.add(thought("second"));
    h.stream.add(completion(true));
    ASSERT_TRUE(h.step());
    // Three thoughts give one first-token and one final-token event: the first is reported once,
    // at the text that has content, not at each chunk.
    EXPECT_EQ(names(), (std::vector<std::string>{"kesto_corvo_task_plan_first_token",
                                                 "kesto_corvo_task_plan_final_token"}));
    {
        std::lock_guard lock(m);
        const auto& categories = records[0].at("payload").at("categories").as_object();
        // The flag is written twice, as the string 1 among the categories and as the number 1
        // among the metrics.
        EXPECT_EQ(categories.at("has_empty_response_before_first_token"), "1") << bj::serialize(records[0]);
        EXPECT_EQ(records[0].at("payload").at("metrics").at("has_empty_response_before_first_token"), 1);
        // Emptied so that the next check sees the second step's events alone.
        records.clear();
    }

    Harness limited;
    limited.stream.add(server_error(987, "output too long"));
    auto result = limited.step();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::LLMRemoteError);
    EXPECT_EQ(result.error().code, 987);
    EXPECT_EQ(result.error().extra, std::optional<std::string>("detail"));
    // The classifier gives no error for this code, so the step builds one itself with code and
    // extra but without the call chain. No first or final token is reported for it either.
    EXPECT_FALSE(result.error().model_call_chain);
    EXPECT_EQ(names(), (std::vector<std::string>{"kesto_corvo_task_plan_llm_output_exceed_limit"}));

    // The sink refers to locals of this test, so it is taken out before they go away.
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);
}

// A failed step (an error event, a turn completion whose response fails to publish) marks the task;
// a step that ends well leaves it unmarked.
TEST(StreamHandler, AFailedStepMarksTheTask) {
    // Gives each harness a task of its own, so a mark set by one step cannot show up in the other.
    auto task_of = [] {
        return std::make_shared<TaskEntity>(TaskEntity::Ids{"task-failed-step", "conv", "user-msg", "msg", {}, {}},
                                            nullptr, base::task_runtime().executor());
    };
    Harness ok;
    ok.task = task_of();
    ok.stream.add(thought("fine"));
    ok.stream.add(completion(true));
    ASSERT_TRUE(ok.step());
    EXPECT_FALSE(ok.task->had_failed_step());

    Harness failed;
    failed.task = task_of();
    failed.stream.add(thought("partly"));
    failed.stream.add(server_error(987, "output too long"));
    ASSERT_FALSE(failed.step());
    EXPECT_TRUE(failed.task->had_failed_step());
    // A failed step is recorded apart from a failed task: the mark is set, while is_failed() stays
    // false.
    EXPECT_FALSE(failed.task->is_failed());
}

// ---- the tool cache ----

TEST(StreamHandler, AToolCacheEventRewritesTheAgentFolderWithItsMcpGroups) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "corvo-stream-cache-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern must be
    // a writable string ending in them. The path is copied into root.
    const fs::path root = ::mkdtemp(pattern.data());
    ::setenv("KESTO_USER_DATA_DIR", root.c_str(), 1);

    adapter::ToolCacheDataEvent event;
    event.agent_id = "helper";
    adapter::ToolCacheGroup files;
    files.group_name = "files";
    files.tools = std::vector<adapter::ToolCacheItem>{{"Read", "reads", bj::object()}};
    event.groups = {files};
    adapter::McpInfo git;
    git.server_name = "mcp_git";
    git.tools = {adapter::McpToolInfo{"log", "git log", "shows history", "{}"}};
    // Differs from git in the server name alone, so the folder name on disk tells which list of
    // servers was used.
    adapter::McpInfo other = git;
    other.server_name = "mcp_other";

    struct Case {
        bool folders;
        bool agent_in_map;
        std::vector<std::string> written;
    };
    // Without workspace folders nothing is written. Otherwise each group becomes a folder with
    // SERVER_METADATA.json and one file per tool: the group files goes under integrated_files, an
    // MCP server under its own name.
    const Case cases[] = {
        {false, false, {}},
        {true, true, {"integrated_files/SERVER_METADATA.json", "integrated_files/tools/Read.json",
                      "mcp_git/SERVER_METADATA.json", "mcp_git/tools/log.json"}},
        // Without an entry for the agent, the task's own servers.
        {true, false, {"integrated_files/SERVER_METADATA.json", "integrated_files/tools/Read.json",
                       "mcp_other/SERVER_METADATA.json", "mcp_other/tools/log.json"}},
    };
    for (const auto& c : cases) {
        Harness h;
        auto context = std::make_shared<chat::AgentContext>();
        if (c.folders) context->workspace_folders = std::vector<std::string>{"/w/repo"};
        h.plan_context.agent_context = context;
        h.task = std::make_shared<TaskEntity>(TaskEntity::Ids{}, nullptr, base::task_runtime().executor());
        // Set in all the cases. When the map also has an entry for the agent, mcp_other must not
        // appear, so the agent's servers replace the task's and are not added to them.
        h.task->set_mcp_servers(std::vector<adapter::McpInfo>{other});
        if (c.agent_in_map) h.task->store_agent_mcp_map({{"helper", {git}}});
        h.stream.add(event);
        h.stream.add(completion(true));
        ASSERT_TRUE(h.step());
        // The folder is named from the workspace folders and then the agent id. Without folders in
        // the context this is simply the place where nothing may turn up.
        const fs::path agent = root / "mcps" / workspace_cache_dir_name({"/w/repo"}) / "helper";
        std::vector<std::string> found;
        // A missing folder sets the error code and does not throw, so the loop is skipped and
        // found stays empty, which is what the first case expects.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(agent, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) found.push_back(fs::relative(it->path(), agent).string());
        // Directory iteration has no set order, so the list is sorted to match the expected one,
        // which is written in sorted order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.written);
        // The memory cache follows the same condition as the disk: one entry for the agent with
        // folders, none without.
        EXPECT_EQ(h.tool_cache->snapshot_cached_tool_groups().size(), c.folders ? 1u : 0u);
        // The cases share one agent path, so files left by one would be counted in the next.
        fs::remove_all(root / "mcps", ec);
    }
    ::unsetenv("KESTO_USER_DATA_DIR");
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace corvo::plan
