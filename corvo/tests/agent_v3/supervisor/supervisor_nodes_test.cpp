// The supervisor's dispatch passes, its tool-call nodes (single and batch), the idle node and the
// image OCR step, each over fakes of what it asks of its neighbours.

#include "support/chat_context_fake.hpp"
#include "supervisor_fakes.hpp"

#include "telemetry_bridge/log_capture.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/supervisor/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/dispatch/dispatch_handler.hpp"
#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"
#include "domain/agent_v3/agents/supervisor/image/image_handler.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"

#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using bridge_test::LogCapture;

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ---- dispatch ----

std::string describe(const DispatchResult& result) {
    const auto& v = static_cast<const DispatchResult::variant_type&>(result);
    auto tool_list = [](const std::vector<CallTool>& calls) {
        std::string out;
        for (const auto& c : calls)
            out += (out.empty() ? "" : ",") + names_of(c.tool_calls) + (c.generation.empty() ? "" : "*");
        return out;
    };
    auto agent_list = [](const std::vector<CallAgent>& calls) {
        std::string out;
        for (const auto& c : calls) {
            out += (out.empty() ? "" : ",") + c.agent_id;
            EXPECT_EQ(c.tool_calls.size(), 1u);
            EXPECT_FALSE(c.resume);
            EXPECT_FALSE(c.task_id);
            EXPECT_FALSE(c.user_action);
        }
        return out;
    };
    if (const auto* a = std::get_if<dispatch_result::ParallelCallAgent>(&v)) return "agents:" + agent_list(a->value);
    if (const auto* t = std::get_if<dispatch_result::ParallelCallTool>(&v)) return "tools:" + tool_list(t->value);
    if (const auto* a = std::get_if<dispatch_result::CallAgent>(&v)) return "agent:" + agent_list({a->value});
    if (const auto* t = std::get_if<dispatch_result::CallTool>(&v)) return "tool:" + tool_list({t->value});
    return "finished";
}

TEST(SupervisorDispatch, WorksOffATurnsCallsInPasses) {
    struct Case {
        const char* what;
        std::vector<std::string> calls;
        std::vector<std::string> passes;  // "*": the call carries the turn's assistant text
    };
    const std::vector<Case> cases = {
        {"nothing pending", {}, {"finished"}},
        {"agents before plain batches",
         {"Read", "run_agent_x", "Edit", "run_agent_y", "Grep"},
         {"agents:x,y", "tools:Read*,Edit,Grep", "finished"}},
        {"one agent waits for the one plain call", {"run_agent_x", "Read"}, {"tool:Read*", "agent:x", "finished"}},
        {"one agent among plain ones", {"Read", "run_agent_x", "Edit"}, {"tools:Read*,Edit", "agent:x", "finished"}},
        {"agent without the prefix keeps its name", {"planner"}, {"agent:planner", "finished"}},
        {"two agents alone", {"run_agent_y", "run_agent_x"}, {"agents:y,x", "finished"}},
        {"unknown tools count as plain", {"run_agent_z", "Nope"}, {"tools:run_agent_z*,Nope", "finished"}},
        {"a single plain call", {"Read"}, {"tool:Read*", "finished"}},
    };
    auto context = test_context();
    for (const auto& c : cases) {
        UserState state;
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            state.pending_tool_call.push_back(call(c.calls[i], "id" + std::to_string(i)));
        state.pending_generation = "the turn's text";
        std::vector<std::string> passes;
        for (int guard = 0; guard < 8; ++guard) {
            passes.push_back(describe(dispatch_pending_calls(*context, state, false)));
            if (passes.back() == "finished") break;
        }
        EXPECT_EQ(passes, c.passes) << c.what;
        EXPECT_EQ(state.pending_generation, "") << c.what;
    }
}

TEST(SupervisorDispatch, TheNodeMovesWholeCallsOutOfTheStateAndCopiesTheRouteSwitch) {
    boost::asio::io_context io;
    SupervisorRunSettings settings;
    settings.default_sub_agent_route = false;  // set by default
    auto context = test_context(test_registry(settings));
    fa::AgentExecution execution;
    UserState state;
    state.pending_tool_call = {call("run_agent_x", "c1", bj::object{{"subagent_type", "x"}}), call("Read", "c2")};
    state.pending_generation = "gen";
    execution.run_state.state = framework::DynData::of(state);

    DispatchHandler node;
    auto first = run_on(io, node.handle(fg::NoValue{}, context, execution));
    ASSERT_TRUE(first);
    const auto* tool = std::get_if<dispatch_result::CallTool>(&static_cast<const DispatchResult::variant_type&>(*first));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->value.tool_calls, (std::vector<ToolCall>{state.pending_tool_call[1]}));
    EXPECT_EQ(tool->value.generation, "gen");
    EXPECT_EQ(user_state_of(execution.run_state).pending_generation, "gen");  // copied, not taken

    auto second = run_on(io, node.handle(fg::NoValue{}, context, execution));
    ASSERT_TRUE(second);
    const auto* agent = std::get_if<dispatch_result::CallAgent>(&static_cast<const DispatchResult::variant_type&>(*second));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->value.agent_id, "x");
    EXPECT_FALSE(agent->value.sub_agent_route);
    EXPECT_EQ(agent->value.tool_calls, (std::vector<ToolCall>{state.pending_tool_call[0]}));
    EXPECT_TRUE(user_state_of(execution.run_state).pending_tool_call.empty());
}

// ---- the batch of tool calls ----

// Tool behaviours by name: "fail", "crash", "slow" (past the time-out), "ask" (wants a
// confirmation), "artifact_<x>" (writes to its RunState copy); a "_<ms>" suffix delays the end.
struct ScriptedToolcalls final : BatchToolcalls {
    struct Saved {
        std::string id;
        std::string text;
    };
    mutable std::mutex mutex;
    mutable std::vector<Saved> saved;
    mutable std::vector<std::string> skipped;
    mutable std::vector<ToolcallInput> inputs;
    mutable int running = 0;
    mutable int most_running = 0;
    std::optional<std::size_t> failing_save;  // this save (0-based) fails

    std::shared_ptr<const ToolcallExecutionContext> context_of(const fa::RunContext&,
                                                               const fa::AgentExecution&) const override {
        return nullptr;
    }

    static std::chrono::milliseconds delay_of(const std::string& name) {
        auto at = name.rfind('_');
        if (at == std::string::npos) return 5ms;
        try {
            return std::chrono::milliseconds(std::stoi(name.substr(at + 1)));
        } catch (...) {
            return 5ms;
        }
    }

    boost::asio::awaitable<ToolcallExecution> execute(std::shared_ptr<const ToolcallExecutionContext>,
                                                      ToolcallInput input, fa::RunState& run_state) const override {
        const std::string name = input.tool_call.function.name;
        {
            std::lock_guard lock(mutex);
            inputs.push_back(input);
            most_running = std::max(most_running, ++running);
        }
        struct Leave {
            const ScriptedToolcalls& self;
            ~Leave() {
                std::lock_guard lock(self.mutex);
                --self.running;
            }
        } leave{*this};
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        name.starts_with("slow") ? std::chrono::milliseconds(60s) : delay_of(name));
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (name.starts_with("fail")) co_return std::unexpected(AgentError::internal("boom " + name));
        if (name.starts_with("crash")) throw std::runtime_error("tool crashed");
        if (name.starts_with("artifact")) {
            framework::core::Artifact artifact;
            artifact.artifact_id = name;
            run_state.artifacts.push_back(artifact);
            update_user_state(run_state, [&](UserState& state) {
                state.last_agent_finish_summary = "summary of " + name;
                if (name.find("done") != std::string::npos) state.should_finished = true;
            });
        }
        ToolcallOutcome outcome;
        if (name.starts_with("ask")) outcome.interrupt = framework::core::InterruptReason(framework::core::interrupt_reason::FinishWork{});
        co_return outcome;
    }

    boost::asio::awaitable<ToolcallExecution> skip(std::shared_ptr<const ToolcallExecutionContext>, ToolCall tool_call,
                                                   fa::RunState&, bool is_last) const override {
        std::lock_guard lock(mutex);
        skipped.push_back(tool_call.id + (is_last ? " last" : ""));
        co_return ToolcallOutcome{};
    }

    boost::asio::awaitable<std::expected<void, AgentError>> save_history(std::shared_ptr<const ToolcallExecutionContext>,
                                                                        framework::Message message) const override {
        std::lock_guard lock(mutex);
        if (failing_save && saved.size() == *failing_save) {
            saved.push_back({"refused", ""});
            co_return std::unexpected(AgentError::internal("history write failed"));
        }
        const auto& tool = std::get<framework::ToolMessage>(message);
        saved.push_back({tool.toolcall.id, tool.result.is_string() ? std::string(tool.result.get_string()) : ""});
        co_return std::expected<void, AgentError>();
    }
};

struct BatchFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<ScriptedToolcalls> tools = std::make_shared<ScriptedToolcalls>();
    fa::AgentExecution execution;

    // The run's registry, when a test needs more than the settings in it.
    std::shared_ptr<framework::TypeRegistry> registry;

    BatchFixture() { execution.run_state.state = framework::DynData::of(UserState{}); }

    static std::vector<CallTool> batch(const std::vector<std::string>& names) {
        std::vector<CallTool> out;
        for (const auto& name : names) {
            CallTool c;
            if (!name.empty()) c.tool_calls.push_back(call(name, "id_" + name));
            out.push_back(std::move(c));
        }
        return out;
    }

    fg::Outcome<fg::NoValue> run(std::vector<CallTool> calls, SupervisorRunSettings settings = {}) {
        ParallelToolCallHandler node(tools);
        auto context = test_context(registry ? registry : test_registry(settings));
        // A batch that never ends fails the test instead of hanging it.
        auto bounded = run_on(io, base::within(30s, node.handle(std::move(calls), context, execution)));
        if (!bounded) return std::unexpected(AgentError::internal("the batch did not finish"));
        return std::move(*bounded);
    }

    std::vector<std::string> saved() const {
        std::vector<std::string> out;
        for (const auto& s : tools->saved) out.push_back(s.id + " " + s.text);
        return out;
    }
};

std::string failed(std::string_view text) {
    return "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n" + std::string(text) + "\n</toolcall_result>";
}

TEST_F(BatchFixture, EveryFailedCallGetsOneAnswerInListOrderWhateverEndedIt) {
    SupervisorRunSettings settings;
    settings.concurrent_task_timeout_secs = 1;
    LogCapture capture(spdlog::level::err);
    // Finishing order: crash, fail_10, ok, fail_60; slow ends at the time-out.
    auto done = run(batch({"fail_60", "ok", "fail_10", "crash_1", "slow"}), settings);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(saved(), (std::vector<std::string>{
                           "id_fail_60 " + failed("task error: " + AgentError::internal("boom fail_60").text()),
                           "id_fail_10 " + failed("task error: " + AgentError::internal("boom fail_10").text()),
                           "id_crash_1 " + failed("join error: tool crashed"),
                           "id_slow " + failed("task execution timed out"),
                       }));
    EXPECT_EQ(count_lines(capture.lines(), "no tool call found for parallel tool call"), 0u);
}

TEST_F(BatchFixture, ACallThatAsksForConfirmationIsSkippedAndTheOthersRun) {
    auto calls = batch({"ok_a", "ask", "ok_b"});
    calls[0].generation = "the turn's text";
    calls[0].reasoning_content = "why";
    auto done = run(calls);
    ASSERT_TRUE(done);
    EXPECT_EQ(tools->skipped, (std::vector<std::string>{"id_ask last"}));
    EXPECT_TRUE(tools->saved.empty());
    ASSERT_EQ(tools->inputs.size(), 3u);
    for (const auto& input : tools->inputs) {
        EXPECT_TRUE(input.is_last_tool_call);
        EXPECT_EQ(input.thought, input.tool_call.function.name == "ok_a" ? "the turn's text" : "");
        EXPECT_EQ(input.reasoning_content, input.tool_call.function.name == "ok_a" ? "why" : "");
    }
}

TEST_F(BatchFixture, AtMostTheLimitOfCallsRunAtOnceAndALimitOfZeroRunsOne) {
    for (auto [limit, most] : std::vector<std::pair<std::uint32_t, int>>{{2, 2}, {0, 1}, {1, 1}, {8, 5}}) {
        tools = std::make_shared<ScriptedToolcalls>();
        SupervisorRunSettings settings;
        settings.max_concurrent_tasks = limit;
        ASSERT_TRUE(run(batch({"a_20", "b_20", "c_20", "d_20", "e_20"}), settings));
        EXPECT_EQ(tools->most_running, most) << "limit " << limit;
        EXPECT_EQ(tools->inputs.size(), 5u);
    }
}

TEST_F(BatchFixture, WhatTheTasksWroteIntoTheirCopiesIsFoldedBackInBatchOrder) {
    framework::core::Artifact earlier;
    earlier.artifact_id = "earlier";
    execution.run_state.artifacts.push_back(earlier);
    // The second call finishes first; batch order still decides.
    auto done = run(batch({"artifact_a_40", "artifact_b_done_5", "ok"}));
    ASSERT_TRUE(done);
    std::vector<std::string> ids;
    for (const auto& a : execution.run_state.artifacts) ids.push_back(a.artifact_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"earlier", "artifact_a_40", "artifact_b_done_5"}));
    UserState state = user_state_of(execution.run_state);
    EXPECT_EQ(state.last_agent_finish_summary, "summary of artifact_b_done_5");
    EXPECT_TRUE(state.should_finished);
}

TEST_F(BatchFixture, ACallWithoutToolCallsIsLoggedAndTheBatchGoesOn) {
    LogCapture capture(spdlog::level::err);
    auto done = run(batch({"", "fail"}));
    ASSERT_TRUE(done);
    EXPECT_EQ(count_lines(capture.lines(), "parallel tool call without tool calls"), 1u);
    EXPECT_EQ(saved(), (std::vector<std::string>{
                           "id_fail " + failed("task error: " + AgentError::internal("boom fail").text())}));
    EXPECT_EQ(tools->inputs.size(), 1u);
}

TEST_F(BatchFixture, AFailedHistoryWriteEndsTheNodeAfterTheWritesBeforeIt) {
    tools->failing_save = 1;
    auto done = run(batch({"fail_a", "fail_b", "fail_c"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), AgentError::internal("history write failed").text());
    ASSERT_EQ(tools->saved.size(), 2u);
    EXPECT_EQ(tools->saved[0].id, "id_fail_a");
}

// Every span named "process_tool_call" with its fields, and each ERROR event's text with the
// name of the span it was recorded in.
class ToolCallSpans final : public tracing::Layer {
public:
    void on_new_span(tracing::SpanData& span) override {
        if (span.name != "process_tool_call") return;
        std::map<std::string, std::string> fields;
        for (const auto& field : span.fields) {
            if (const auto* text = std::get_if<std::string>(&field.value)) fields[field.name] = *text;
            if (const auto* flag = std::get_if<bool>(&field.value)) fields[field.name] = *flag ? "true" : "false";
        }
        std::lock_guard lock(mutex);
        spans.push_back(std::move(fields));
    }
    void on_event(const tracing::Event& event, tracing::SpanData* parent) override {
        if (event.level != tracing::Level::error) return;
        for (const auto& field : event.fields)
            if (const auto* text = std::get_if<std::string>(&field.value); text && field.name == "error") {
                std::lock_guard lock(mutex);
                errors.push_back((parent ? parent->name : std::string("-")) + " " + *text);
            }
    }
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> spans;
    std::vector<std::string> errors;
};

TEST_F(BatchFixture, EachCallRunsInItsMonitoringSpanWhichRecordsItsError) {
    auto definition = std::make_shared<agents::definition::SubAgentDefinition>();
    definition->model_name = "model-a";
    definition->native_function_call = true;
    definition->agent_type = "builder_v3";
    definition->parent_model_name = "model-p";
    registry = test_registry();
    registry->set_global<agents::definition::SharedSubAgentDefinition>(definition);
    auto spans = std::make_shared<ToolCallSpans>();
    tracing::ScopedSubscriber installed{std::make_shared<const tracing::Subscriber>(
        tracing::Subscriber{{std::static_pointer_cast<tracing::Layer>(spans)}})};
    ASSERT_TRUE(run(batch({"ok", "fail_5"})));
    const std::map<std::string, std::string> expected{
        {"__metrics_event", "kesto_corvo_v3_call_tool_node"}, {"model_name", "model-a"},
        {"native_function_call", "true"},                     {"agent_type", "builder_v3"},
        {"parent_agent_type", ""},                            {"parent_model_name", "model-p"}};
    std::lock_guard lock(spans->mutex);
    ASSERT_EQ(spans->spans.size(), 2u);
    for (const auto& fields : spans->spans) EXPECT_EQ(fields, expected);
    EXPECT_EQ(spans->errors, (std::vector<std::string>{"process_tool_call " + AgentError::internal("boom fail_5").text()}));
}

// ---- the single tool call ----

TEST(SupervisorToolCall, ReturnsTheSubAgentStepsResultUnchangedAndRunsNothingWithoutCalls) {
    boost::asio::io_context io;
    auto seen = std::make_shared<std::vector<CallTool>>();
    Interrupt asked;
    asked.task_id = "t";
    auto step = std::make_shared<FnStep<CallTool, ToolCallHandlerResult>>(
        [seen, asked](CallTool input, fa::AgentExecution&) -> fg::Outcome<ToolCallHandlerResult> {
            seen->push_back(input);
            if (input.tool_calls.empty()) return ToolCallHandlerResult(tool_call_handler_result::RePlan{input});
            if (input.tool_calls.front().function.name == "ask")
                return ToolCallHandlerResult(tool_call_handler_result::Interrupt{asked});
            if (input.tool_calls.front().function.name == "fail") return std::unexpected(AgentError::internal("x"));
            input.generation = "changed by the step";
            return ToolCallHandlerResult(tool_call_handler_result::RePlan{input});
        });
    ToolCallHandler node(step);
    EXPECT_EQ(node.name(), node_name::supervisor_call_tool);
    auto context = test_context();
    fa::AgentExecution execution;
    auto with = [](std::string name) {
        CallTool c;
        c.tool_calls.push_back(call(std::move(name)));
        return c;
    };

    auto interrupted = run_on(io, node.handle(with("ask"), context, execution));
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(fg::to_graph_value(*interrupted).value(),
              fg::to_graph_value(ToolCallHandlerResult(tool_call_handler_result::Interrupt{asked})).value());
    auto replanned = run_on(io, node.handle(with("Read"), context, execution));
    ASSERT_TRUE(replanned);
    const auto* r = std::get_if<tool_call_handler_result::RePlan>(&static_cast<const ToolCallHandlerResult::variant_type&>(*replanned));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.generation, "changed by the step");
    auto error = run_on(io, node.handle(with("fail"), context, execution));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().text(), AgentError::internal("x").text());
    EXPECT_EQ(seen->size(), 3u);

    LogCapture capture(spdlog::level::err);
    auto empty = run_on(io, node.handle(CallTool(), context, execution));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::holds_alternative<tool_call_handler_result::RePlan>(
        static_cast<const ToolCallHandlerResult::variant_type&>(*empty)));
    EXPECT_EQ(seen->size(), 3u);
    EXPECT_EQ(count_lines(capture.lines(), "without tool calls"), 1u);
}

// ---- idle ----

fa::AgentExecution execution_with_plan_mode(bool plan_mode) {
    fa::AgentExecution execution;
    UserState state;
    state.plan_mode = plan_mode;
    execution.run_state.state = framework::DynData::of(state);
    execution.task_id = "task-1";
    return execution;
}

std::shared_ptr<framework::TypeRegistry> request_registry(SupervisorRunSettings settings, bool in_plan_mode) {
    auto registry = test_registry(settings);
    V2RunTaskConfig config;
    config.gen_task_context.is_in_plan_mode = in_plan_mode;
    config.gen_task_context.user_query.edit().push_back(chat::TextPart{"fix the bug"});
    registry->set_global(config);
    return registry;
}

TEST(SupervisorIdle, CopiesThePlanModeOnlyWhenTheSupervisorFollowsIt) {
    boost::asio::io_context io;
    struct Case {
        bool follow;
        bool request_in_plan_mode;
        bool before;
        bool after;
    };
    const Case cases[] = {{true, true, false, true}, {true, false, true, false}, {false, true, false, false},
                          {false, false, true, true}};
    for (const auto& c : cases) {
        SupervisorRunSettings settings;
        settings.follow_plan_mode = c.follow;
        auto context = test_context(request_registry(settings, c.request_in_plan_mode));
        auto execution = execution_with_plan_mode(c.before);
        ASSERT_TRUE(run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution)));
        EXPECT_EQ(user_state_of(execution.run_state).plan_mode, c.after)
            << c.follow << c.request_in_plan_mode << c.before;
    }
}

TEST(SupervisorIdle, KeepsTheCodeContextOrLogsWhyThereIsNone) {
    boost::asio::io_context io;
    auto seen = std::make_shared<std::vector<std::string>>();
    auto retrieval = [seen](bool fails) -> CodeContextRetrieval {
        return [seen, fails](std::string task_id, CodeContextHandles handles) -> boost::asio::awaitable<CodeContextOutcome> {
            seen->push_back(task_id + (handles.ckg ? " with ckg" : " without ckg") +
                            (handles.chat_context ? " with chat" : " without chat"));
            if (fails) co_return std::unexpected(std::string("code context retrieval error: offline"));
            co_return std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("main.cpp")});
        };
    };
    auto context = test_context(request_registry({}, false));

    auto execution = execution_with_plan_mode(false);
    update_user_state(execution.run_state, [](UserState& s) { s.ckg_variables = std::vector<bj::value>{bj::value("old")}; });
    {
        LogCapture capture(spdlog::level::warn);
        ASSERT_TRUE(run_on(io, IdleStateHandler(retrieval(true)).handle(fg::NoValue{}, context, execution)));
        EXPECT_FALSE(user_state_of(execution.run_state).ckg_variables);
        auto lines = capture.lines();
        EXPECT_EQ(count_lines(lines, "warning Failed to fetch CKG data: code context retrieval error: offline"), 1u);
    }
    ASSERT_TRUE(run_on(io, IdleStateHandler(retrieval(false)).handle(fg::NoValue{}, context, execution)));
    EXPECT_EQ(user_state_of(execution.run_state).ckg_variables, (std::vector<bj::value>{bj::value("main.cpp")}));
    EXPECT_EQ(*seen, (std::vector<std::string>{"task-1 with ckg without chat", "task-1 with ckg without chat"}));

    // The default retrieval cannot go on without the turn's chat context.
    {
        LogCapture capture(spdlog::level::warn);
        ASSERT_TRUE(run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution)));
        EXPECT_FALSE(user_state_of(execution.run_state).ckg_variables);
        EXPECT_EQ(count_lines(capture.lines(), "warning Failed to fetch CKG data: code context retrieval error: no chat context"), 1u);
    }
}

// The turn as the code context retrieval reads it: its message, folders and references.
class CodeContextTurn final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext agent;
    std::vector<chat::ContentPart> message;
    std::vector<context::ContextResolverReference> appended;
    int appends = 0;
    bool in_plan = true;
    std::optional<chat::WorkspaceItems> chat_retrieval;  // handed out once
    const chat::AgentContext& agent_context() const override { return agent; }
    bool retrieve_workspace_in_plan() const override { return in_plan; }
    boost::asio::awaitable<std::optional<chat::WorkspaceItems>> take_ckg_retrieve_result() override {
        co_return std::exchange(chat_retrieval, std::nullopt);
    }
    const std::vector<chat::ContentPart>& original_request() const override { return message; }
    std::string reply_to_message_id() const override { return "um-1"; }
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override {
        ++appends;
        appended = std::move(references);
        co_return;
    }
};

class SnippetGraph final : public ckg::CKGService {
public:
    std::vector<ckg::SnippetRetrievalParams> asked;
    ckg::SnippetRetrieval answer;
    boost::asio::awaitable<std::expected<ckg::RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext, std::string, base::SharedValue<std::string>) override {
        co_return ckg::RetrieveRelevantSnippetResponse{};
    }
    boost::asio::awaitable<ckg::SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext,
                                                                            ckg::SnippetRetrievalParams p) override {
        asked.push_back(std::move(p));
        co_return answer;
    }
};

TEST(CodeContextRetrieval, AsksForTheMessageWithoutItsTagAndAddsTheReferencesToTheTurn) {
    boost::asio::io_context io;
    auto turn = std::make_shared<CodeContextTurn>();
    turn->agent.workspace_folders = std::vector<std::string>{"/w"};
    turn->message = {chat::ContentPart{0, std::string("#Workspace where")}, chat::ContentPart{1, std::string("img")},
                     chat::ContentPart{0, std::string("is #workspace it")}};
    auto graph = std::make_shared<SnippetGraph>();
    context::ContextResolverReference root;
    root.uri = "/";
    graph->answer = ckg::SnippetRetrieval(ckg::SnippetRetrievalResult{{bj::value("v1")}, {root}});

    auto found = run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("v1")})));
    ASSERT_EQ(graph->asked.size(), 1u);
    EXPECT_EQ(graph->asked[0].query, " where\nis #workspace it");  // the tag in lower case stays
    EXPECT_EQ(graph->asked[0].workspace_folders, std::vector<std::string>{"/w"});
    EXPECT_EQ(graph->asked[0].user_message_id, "um-1");
    EXPECT_TRUE(graph->asked[0].workspace);
    ASSERT_EQ(turn->appended.size(), 1u);
    EXPECT_EQ(turn->appended[0].uri, "/");

    // No result: nothing, and the turn's references stay; a failure is the error's text.
    graph->answer = ckg::SnippetRetrieval{};
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph})).value(), std::nullopt);
    EXPECT_EQ(turn->appends, 1);
    graph->answer = std::unexpected(std::string("CKG client lock acquisition timed out after 15s"));
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph})).error(),
              "code context retrieval error: CKG client lock acquisition timed out after 15s");
    // An empty message still asks, with an empty query.
    turn->message.clear();
    (void)run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    EXPECT_EQ(graph->asked.back().query, "");
}

TEST(CodeContextRetrieval, WithoutTheRetrievalInThePlanTheChatsOwnResultIsTakenAndTheGraphLeftAlone) {
    boost::asio::io_context io;
    auto turn = std::make_shared<CodeContextTurn>();
    turn->in_plan = false;
    turn->chat_retrieval = chat::WorkspaceItems{bj::value("from the chat")};
    auto graph = std::make_shared<SnippetGraph>();
    auto found = run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("from the chat")})));
    // Taken once per turn: the next caller gets nothing, and the graph is never asked.
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, nullptr})).value(), std::nullopt);
    EXPECT_TRUE(graph->asked.empty());
    EXPECT_EQ(turn->appends, 0);
}

TEST(SupervisorIdle, ARegistryWithoutTheGraphServiceFailsTheNodeWithTheLookupsText) {
    boost::asio::io_context io;
    auto registry = std::make_shared<framework::TypeRegistry>();
    auto context = test_context(registry);
    auto execution = execution_with_plan_mode(false);
    auto done = run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("has not been set"), std::string::npos) << done.error().text();
}

// ---- image OCR ----

struct FakeOcr final : ImageOcr {
    bool enabled = true;
    // Nothing: no OCR model configured.
    std::optional<std::string> answer = std::string("text on the image");
    std::optional<AgentError> error;
    mutable std::vector<std::vector<std::string>> asked;

    boost::asio::awaitable<bool> enable_image_ocr(fg::SharedRunContext) const override { co_return enabled; }
    boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> read_images(
        fg::SharedRunContext, std::vector<chat::ImagePart> images) const override {
        std::vector<std::string> ids;
        for (const auto& i : images) ids.push_back(i.image_id);
        asked.push_back(ids);
        if (error) co_return std::unexpected(*error);
        co_return answer;
    }
};

std::shared_ptr<fa::RunContext> request_with(std::vector<chat::StandardChatMessagePart> parts) {
    auto registry = test_registry();
    V2RunTaskConfig config;
    config.gen_task_context.user_query = std::move(parts);
    registry->set_global(config);
    return test_context(registry);
}

TEST(SupervisorImage, ReadsTheImagesOnlyWhenTheRequestHasThemAndTheSwitchIsOn) {
    boost::asio::io_context io;
    const std::string intro =
        "\nHere is the ocr information from the images: ( If you can see the image, you should ignore this info )\n";
    struct Case {
        const char* what;
        bool has_image;
        bool enabled;
        std::optional<std::string> answer;
        std::optional<std::string> ocr;  // the stored text; nothing: image_info unchanged
    };
    const std::vector<Case> cases = {
        {"image, switch off", true, false, "x", std::nullopt},
        {"no image, switch on", false, true, "x", std::nullopt},
        {"no image, switch off", false, false, "x", std::nullopt},
        {"image, switch on", true, true, "text on the image", intro + "text on the image\n"},
        {"image, no OCR model", true, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto ocr = std::make_shared<FakeOcr>();
        ocr->enabled = c.enabled;
        ocr->answer = c.answer;
        std::vector<chat::StandardChatMessagePart> parts{chat::TextPart{"look"}};
        if (c.has_image) {
            parts.push_back(chat::ImagePart{"img-1"});
            parts.push_back(chat::TextPart{"and"});
            parts.push_back(chat::ImagePart{"img-2"});
        }
        auto context = request_with(parts);
        fa::AgentExecution execution;
        execution.run_state.state = framework::DynData::of(UserState{});
        LogCapture capture(spdlog::level::info);
        ASSERT_TRUE(run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution))) << c.what;
        auto lines = capture.lines();
        EXPECT_EQ(count_lines(lines, std::string("info ImageHandler handling request has_image: ") +
                                         (c.has_image ? "true" : "false") +
                                         ", enable_image_ocr: " + (c.enabled ? "true" : "false")),
                  1u)
            << c.what;
        const bool reads = c.has_image && c.enabled;
        EXPECT_EQ(count_lines(lines, "Request does not contain image content."), reads ? 0u : 1u) << c.what;
        EXPECT_EQ(count_lines(lines, "Request contains image content."), reads ? 1u : 0u) << c.what;
        EXPECT_EQ(ocr->asked.size(), reads ? 1u : 0u) << c.what;
        if (reads) {
            EXPECT_EQ(ocr->asked[0], (std::vector<std::string>{"img-1", "img-2"}));
        }
        auto info = user_state_of(execution.run_state).image_info;
        if (!c.ocr) {
            EXPECT_FALSE(info) << c.what;
            continue;
        }
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->description, "");
        EXPECT_EQ(info->ocr, *c.ocr);
        EXPECT_EQ(count_lines(lines, "[ImageHandler] get ocr info."), 1u);
    }
}

TEST(SupervisorImage, ASecondRequestReplacesTheTextAndAModelErrorFailsTheNode) {
    boost::asio::io_context io;
    auto ocr = std::make_shared<FakeOcr>();
    auto context = request_with({chat::ImagePart{"img"}});
    fa::AgentExecution execution;
    UserState state;
    state.image_info = ImageInfo{"earlier description", "earlier"};
    execution.run_state.state = framework::DynData::of(state);
    ASSERT_TRUE(run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution)));
    auto info = user_state_of(execution.run_state).image_info;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "");
    EXPECT_NE(info->ocr.find("text on the image"), std::string::npos);

    ocr->error = AgentError(framework::core::LLMError(framework::core::llm_error::OtherError{"model down"}));
    auto failed = run_on(io, ImageHandler(ocr).handle(fg::NoValue{}, context, execution));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), ocr->error->text());
}

TEST(SupervisorImage, TheInformationTextIsCutOnACharacterBoundaryPastTheLimit) {
    const std::string intro =
        "\nHere is the ocr information from the images: ( If you can see the image, you should ignore this info )\n";
    const std::size_t room = ocr_info_limit - intro.size() - 1;  // the text that makes exactly the limit
    EXPECT_EQ(ocr_information_text(std::string(room, 'a')), intro + std::string(room, 'a') + "\n");

    std::string over = ocr_information_text(std::string(room + 1, 'a'));
    EXPECT_EQ(over, intro + std::string(room + 1, 'a') + "...[truncated]");
    EXPECT_EQ(over.size(), ocr_info_limit + std::string_view("...[truncated]").size());

    // A three-byte character across the limit is left out whole.
    std::string text = std::string(room - 1, 'a') + "\xE2\x82\xAC" + "tail";
    std::string cut = ocr_information_text(text);
    EXPECT_EQ(cut, intro + std::string(room - 1, 'a') + "...[truncated]");
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
