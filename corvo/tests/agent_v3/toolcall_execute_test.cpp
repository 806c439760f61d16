#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"


#include "../run_policy/policy_fakes.hpp"
#include "toolcall_fakes.hpp"

#include "infrastructure/tracing/tracing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3 {
namespace {

ToolCallModel record_of(std::string id, std::string name, std::string model_toolcall_id,
                        ToolCallState state = ToolCallPhase::PendingConfirmation) {
    ToolCallModel record;
    record.id = std::move(id);
    record.name = std::move(name);
    record.model_toolcall_id = std::move(model_toolcall_id);
    record.state = std::move(state);
    return record;
}

namespace bj = boost::json;
using framework::core::UserActionDecision;
using framework::tool::ToolcallStatus;
using run_policy::test::run;
using test::Agent;
using test::call_of;
using test::message_content;
using test::result_json;
using test::success_of;
using Strings = std::vector<std::string>;

ToolcallExecution execute(Agent& agent, ToolcallInput input) {
    auto ctx = agent.context();
    return run(toolcall_execute(ctx, std::move(input), agent.run_state));
}

ToolcallInput input_of(framework::ToolCall call, bool last = true) {
    ToolcallInput input;
    input.tool_call = std::move(call);
    input.is_last_tool_call = last;
    return input;
}

std::string error_text(const ToolcallExecution& result) { return result ? std::string() : result.error().text(); }

// ---- the ordinary road ----

TEST(ToolcallExecute, ConfirmedCallRunsCompletesAndLeavesItsResultMessage) {
    Agent agent;
    agent.services->snippets["toolcall_format_final_reminder_snippet"] = "  last={{ is_last_tool_call }}\n";
    auto& read = agent.tool("Read");
    read.answers.push_back(success_of(result_json(ToolcallStatus::success, "", "abc"), "file text"));

    auto result = execute(agent, input_of(call_of("call_1", "Read", bj::object{{"explanation", "why"}, {"path", "a"}})));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_FALSE(result->interrupt);

    const auto& services = *agent.services;
    EXPECT_EQ(agent.repository->saved_states(), (Strings{"PendingConfirmation", "Confirmed", "Running", "Completed"}));
    EXPECT_EQ(services.view_states(), (Strings{"Confirmed", "Running", "Completed"}));
    EXPECT_EQ(services.phases(), (std::vector<std::int32_t>{4, 5}));
    EXPECT_TRUE(services.reports.back().elapsed_ms.has_value());
    EXPECT_TRUE(services.reports.back().auto_run_without_decision);
    EXPECT_EQ(agent.repository->saves.back().thought, "why");

    // The tool ran with the call's context attached: the record running, its result still running.
    ASSERT_EQ(read.contexts.size(), 1u);
    EXPECT_EQ(test::state_name(read.contexts[0].record.state), "Running");
    EXPECT_EQ(read.contexts[0].current_result.status, ToolcallStatus::running);
    EXPECT_TRUE(read.contexts[0].is_root_run);
    EXPECT_EQ(read.arguments[0].at("path"), "a");

    ASSERT_EQ(agent.run_state.messages.size(), 1u);
    const auto& message = std::get<framework::ToolMessage>(agent.run_state.messages[0]);
    EXPECT_EQ(message.toolcall.id, "call_1");
    EXPECT_EQ(message.toolcall.function.name, "Read");
    EXPECT_EQ(message_content(agent.run_state.messages[0]),
              "<toolcall_result status=\"done\">\nfile text\n</toolcall_result>\nlast=true");
    ASSERT_EQ(services.history.size(), 1u);
}

TEST(ToolcallExecute, ThoughtFallsBackToAStringExplanationAndReasoningLeavesTheRecord) {
    struct Case {
        std::string thought;
        bj::value arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"", bj::object{{"explanation", "why"}}, "why"},
        {"", bj::object{{"explanation", 3}}, ""},
        {"given", bj::object{{"explanation", "why"}}, "given"},
        {"", bj::array{"explanation"}, ""},
    };
    for (const auto& c : cases) {
        Agent agent;
        agent.repository->new_meta = bj::object{{"reasoning_content", "old"}};
        agent.tool("Read").answers.push_back(success_of(result_json(ToolcallStatus::success)));
        auto input = input_of(call_of("call_1", "Read", c.arguments));
        input.thought = c.thought;
        auto result = execute(agent, std::move(input));
        ASSERT_TRUE(result) << error_text(result);
        EXPECT_EQ(agent.repository->saves.back().thought, c.expected) << c.thought;
        // No reasoning given: the key goes, and the then empty meta with it.
        EXPECT_FALSE(agent.repository->saves.back().meta.has_value());
    }
}

// ---- output handling ----

TEST(ToolcallExecute, TheToolsAnswerDecidesTheFinalState) {
    struct Case {
        std::string label;
        framework::tool::ToolResult answer;
        std::string state;
        std::string error_message;
        std::optional<bj::value> failed_result;
    };
    const Case cases[] = {
        {"failed with a message", success_of(result_json(ToolcallStatus::failed, "disk full", bj::object{{"n", 1}})),
         "Failed", "disk full", bj::value(bj::object{{"n", 1}})},
        {"failed without a message", success_of(result_json(ToolcallStatus::failed)), "Completed", "", std::nullopt},
        {"partial success", success_of(result_json(ToolcallStatus::partial_success)), "Completed", "", std::nullopt},
        {"a plain string", success_of(bj::value("just text")), "Completed", "", std::nullopt},
        {"a list", success_of(bj::array{1, 2}), "Completed", "", std::nullopt},
        {"an error text", framework::tool::ToolResponse(framework::tool::FailResponse{1, "no such file"}), "Failed",
         "no such file", std::nullopt},
    };
    for (const auto& c : cases) {
        Agent agent;
        agent.tool("Read").answers.push_back(c.answer);
        auto result = execute(agent, input_of(call_of("call_1", "Read")));
        ASSERT_TRUE(result) << c.label << ": " << error_text(result);
        const ToolCallModel& last = agent.repository->saves.back();
        EXPECT_EQ(test::state_name(last.state), c.state) << c.label;
        EXPECT_EQ(last.error_message().value_or(""), c.error_message) << c.label;
        if (const auto* failed = std::get_if<ToolCallFailure>(&last.state)) {
            EXPECT_EQ(failed->failed_result, c.failed_result) << c.label;
        }
        EXPECT_EQ(agent.services->phases().back(), c.state == "Failed" ? 6 : 5) << c.label;
        EXPECT_EQ(agent.run_state.messages.size(), 1u) << c.label;
    }
    // The kind of a partial success is kept.
    Agent agent;
    agent.tool("Read").answers.push_back(success_of(result_json(ToolcallStatus::partial_success)));
    ASSERT_TRUE(execute(agent, input_of(call_of("call_1", "Read"))));
    EXPECT_EQ(std::get<ToolCallCompletion>(agent.repository->saves.back().state).kind,
              ToolCallCompletion::Kind::PartialSuccess);
}

TEST(ToolcallExecute, TheIdeSeesTheDisplayResultOnlyOfACompletedCall) {
    for (auto status : {ToolcallStatus::success, ToolcallStatus::failed}) {
        Agent agent;
        auto answer = success_of(result_json(status, "broke"));
        std::get<framework::tool::SuccessResponse>(*answer).display_result = bj::object{{"shown", 1}};
        std::get<framework::tool::SuccessResponse>(*answer).display_params = bj::object{{"path", "shown"}};
        agent.tool("Read").answers.push_back(answer);
        ASSERT_TRUE(execute(agent, input_of(call_of("call_1", "Read"))));
        const auto& last = agent.services->views.back();
        EXPECT_EQ(last.params, (bj::value{{"path", "shown"}}));
        if (status == ToolcallStatus::success) {
            EXPECT_EQ(std::get<ToolCallCompletion>(last.state).result, (bj::value{{"shown", 1}}));
        } else {
            EXPECT_EQ(test::state_name(last.state), "Failed");
        }
    }
}

TEST(ToolcallExecute, MalformedCallsFailTheRecordAndGiveTheModelACorrectiveText) {
    struct Case {
        std::string called;
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"Nope", "unknown",
         "Tool's name Nope is not available in given tool list. Can model try again with the right toolcall? Or use "
         "tool to finish this conversation."},
        {"", "unknown",
         "Tool's name that model provided is empty string. If model cannot find a suitable tool, model should use "
         "tool to finish this conversation."},
    };
    for (const auto& c : cases) {
        Agent agent;
        agent.tool("Read");
        auto result = execute(agent, input_of(call_of("call_1", c.called)));
        ASSERT_TRUE(result) << c.called << ": " << error_text(result);
        const ToolCallModel& last = agent.repository->saves.back();
        EXPECT_EQ(last.name, c.name);
        EXPECT_EQ(last.error_message().value_or(""), c.text);
        EXPECT_TRUE(agent.services->reports.empty());  // a tool the agent does not know is not reported
        ASSERT_EQ(agent.run_state.messages.size(), 1u);
        EXPECT_NE(message_content(agent.run_state.messages[0]).find(c.text), std::string::npos);
    }

    // Parameters that are no legal JSON: the record takes the tool name the error names.
    Agent agent;
    agent.tool("Read").answers.push_back(std::unexpected(framework::core::ToolError(
        framework::core::tool_error::InvalidParam{"Read", "ReadParams", "missing field `path`"})));
    auto result = execute(agent, input_of(call_of("call_1", "Read")));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(agent.repository->saves.back().error_message().value_or(""), "missing field `path`");

    // Any other tool error ends the execution with it.
    Agent other;
    other.tool("Read").answers.push_back(
        std::unexpected(framework::core::ToolError(framework::core::tool_error::RawError{"boom"})));
    auto failed = execute(other, input_of(call_of("call_1", "Read")));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<framework::core::agent_error::ToolError>(failed.error()));
    EXPECT_TRUE(other.run_state.messages.empty());
}

TEST(ToolcallExecute, AFinishedSubAgentCountsAsSuccessOnlyWithBothSwitches) {
    for (int switches = 0; switches < 4; ++switches) {
        Agent agent;
        agent.tool("agent_finish").answers.push_back(
            std::unexpected(framework::core::ToolError(framework::core::tool_error::RawError{"boom"})));
        auto ctx = agent.context();
        ctx->agent.finish_tool_gate = switches & 1;
        ctx->agent.tool_trimming = switches & 2;
        auto result = run(toolcall_execute(ctx, input_of(call_of("call_1", "agent_finish")), agent.run_state));
        if (switches == 3) {
            ASSERT_TRUE(result) << error_text(result);
            const auto& done = std::get<ToolCallCompletion>(agent.repository->saves.back().state);
            EXPECT_EQ(done.result, (bj::value{{"success", true}, {"message", "The sub agent has finished its work."}}));
        } else {
            EXPECT_FALSE(result) << switches;
        }
    }
}

TEST(ToolcallExecute, WithoutAToolBoxTheCallEndsAfterItWasSavedRunning) {
    Agent agent;
    agent.tool("Read");
    agent.with_box = false;
    auto result = execute(agent, input_of(call_of("call_1", "Read")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), framework::core::AgentError::internal("Toolbox is not initialized").text());
    EXPECT_EQ(agent.repository->saved_states().back(), "Running");
}

TEST(ToolcallExecute, ARepositoryFailureEndsTheExecutionWithItsText) {
    Agent agent;
    agent.tool("Read");
    agent.repository->save_error = "disk";
    auto result = execute(agent, input_of(call_of("call_1", "Read")));
    ASSERT_FALSE(result);
    ToolCallRepositoryError error;
    error.message = "disk";
    EXPECT_EQ(result.error().text(), framework::core::AgentError::internal(error.text()).text());
}

TEST(ToolcallExecute, AStreamErrorFailsTheRecordBeforeTheToolsErrorHandlingRuns) {
    Agent agent;
    auto& tool = agent.tool("run_command");
    tool.after_error = success_of(result_json(ToolcallStatus::failed, "handled"));
    auto input = input_of(call_of("call_1", "run_command", bj::object{{"command", "ls"}}));
    input.llm_error = framework::core::LLMError(framework::core::llm_error::RepairJSONError{"bad", true, false});
    auto result = execute(agent, std::move(input));
    ASSERT_TRUE(result) << error_text(result);

    const auto& services = *agent.services;
    // No confirmation was asked (a judged tool would have consulted the policy) and nothing was
    // shown or reported before the tool ran.
    EXPECT_TRUE(services.policy_payloads.empty());
    ASSERT_GE(agent.repository->saves.size(), 2u);
    EXPECT_EQ(agent.repository->saves[1].error_message().value_or(""), "RepairJSON error: bad, should_fix: true");
    ASSERT_EQ(tool.errors.size(), 1u);
    EXPECT_EQ(services.phases(), (std::vector<std::int32_t>{6}));
    EXPECT_EQ(agent.repository->saves.back().error_message().value_or(""), "handled");
}

// ---- confirmation ----

class Confirmation : public testing::Test {
protected:
    std::shared_ptr<run_policy::test::FakeSources> sources = std::make_shared<run_policy::test::FakeSources>();
    run_policy::ScopedPolicySources scope{sources};
    Agent agent;

    void SetUp() override {
        run_policy::AutoRunConfig config;
        config.ide.command_mode = run_policy::AutoRunMode::alwaysAsk;
        sources->set_config(config);
        agent.tool("run_command").answers.push_back(success_of(result_json(ToolcallStatus::success), "ran"));
    }
    ToolcallInput command_call() { return input_of(call_of("call_1", "run_command", bj::object{{"command", "ls"}})); }
};

TEST_F(Confirmation, AlwaysAskWaitsForTheUserAndApprovalRunsTheCommand) {
    agent.answer_with(test::decision(UserActionDecision::Approve));
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    const auto& services = *agent.services;
    // The IDE saw the call waiting, with the policy's findings.
    ASSERT_FALSE(services.views.empty());
    EXPECT_EQ(test::state_name(services.views[0].state), "PendingConfirmation");
    EXPECT_EQ(services.views[0].run_mode, "alwaysAsk");
    EXPECT_EQ(agent.tools["run_command"]->arguments.size(), 1u);
    EXPECT_EQ(agent.repository->saved_states().back(), "Completed");
    EXPECT_FALSE(services.reports.front().auto_run_without_decision);
    EXPECT_EQ(agent.task.waiting_decisions(), 0u);
}

TEST_F(Confirmation, RejectionSkipsTheCallWithTheCommandNote) {
    agent.answer_with(test::decision(UserActionDecision::Reject));
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_TRUE(result->text.empty());
    EXPECT_TRUE(agent.tools["run_command"]->arguments.empty());
    EXPECT_EQ(agent.repository->saved_states().back(), "Skipped");
    ASSERT_EQ(agent.services->skip_reports.size(), 1u);
    ASSERT_EQ(agent.run_state.messages.size(), 1u);
    const std::string note = skipped_toolcall_note("run_command");
    EXPECT_EQ(note.size(), 233u);
    EXPECT_NE(message_content(agent.run_state.messages[0]).find("status=\"skipped\""), std::string::npos);
    EXPECT_NE(message_content(agent.run_state.messages[0]).find(note), std::string::npos);
}

// The outcome names the decision the call ran or was skipped by; a call nobody was asked about
// names none.
TEST_F(Confirmation, TheOutcomeCarriesTheUsersDecision) {
    for (auto decision : {UserActionDecision::Approve, UserActionDecision::Reject}) {
        Agent asked;
        asked.tool("run_command").answers.push_back(success_of(result_json(ToolcallStatus::success), "ran"));
        asked.answer_with(test::decision(decision));
        auto result = execute(asked, command_call());
        ASSERT_TRUE(result) << error_text(result);
        ASSERT_TRUE(result->user_action);
        EXPECT_EQ(result->user_action->decision, decision);
        EXPECT_EQ(result->user_action->source, framework::core::UserActionSource::UserDecision);
    }
    run_policy::ManualConfirmInfo no_need;
    agent.services->policy.push_back(no_need);
    auto unasked = execute(agent, command_call());
    ASSERT_TRUE(unasked) << error_text(unasked);
    EXPECT_FALSE(unasked->user_action);
}

// The clock of the batch task a held call runs in stops while the call waits for the user: a
// decision that comes long after the clock's limit still runs the call.
TEST_F(Confirmation, TheTasksClockStopsWhileTheCallWaitsForTheUser) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::string held_id;
    agent.services->on_view = [&](const framework::core::ToolcallUpdateEvent& view) {
        const auto* phase = std::get_if<ToolCallPhase>(&view.state);
        if (phase && *phase == ToolCallPhase::PendingConfirmation) held_id = view.id;
    };
    auto clock = std::make_shared<const framework::agent::JobClock>(std::chrono::milliseconds(500));
    auto input = command_call();
    input.clock = clock;
    auto decide_late = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1500));
        co_await timer.async_wait(boost::asio::use_awaitable);
        (void)agent.task.match_user_decision(held_id, test::decision(UserActionDecision::Approve));
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    auto ctx = agent.context();
    auto first = run(toolcall_execute(ctx, input, agent.run_state) || clock->run_out() || decide_late());
    ASSERT_EQ(first.index(), 0u) << "the clock ran out while the call waited";
    ASSERT_TRUE(std::get<0>(first)) << error_text(std::get<0>(first));
    EXPECT_EQ(agent.tools["run_command"]->arguments.size(), 1u);
    EXPECT_EQ(agent.repository->saved_states().back(), "Completed");
}

// A decision taken before this run (a resumed run) stands in for the wait: an approval runs the
// held call without waiting, a rejection skips it; a call that needs no decision runs as ever.
TEST_F(Confirmation, ADecisionTakenBeforeTheRunIsNotAskedForAgain) {
    struct Case {
        UserActionDecision decision;
        std::size_t runs;
        std::string last_state;
    } cases[] = {{UserActionDecision::Approve, 1, "Completed"}, {UserActionDecision::Reject, 0, "Skipped"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_state);
        Agent resumed;
        resumed.tool("run_command").answers.push_back(success_of(result_json(ToolcallStatus::success), "ran"));
        // No decision ever arrives on the task: a wait would never end.
        auto input = command_call();
        input.user_decision = c.decision;
        auto result = execute(resumed, input);
        ASSERT_TRUE(result) << error_text(result);
        EXPECT_EQ(resumed.tools["run_command"]->arguments.size(), c.runs);
        EXPECT_EQ(resumed.repository->saved_states().back(), c.last_state);
        EXPECT_EQ(resumed.task.waiting_decisions(), 0u);
        ASSERT_TRUE(result->user_action);
        EXPECT_EQ(result->user_action->decision, c.decision);
    }
    run_policy::ManualConfirmInfo no_need;
    agent.services->policy.push_back(no_need);
    auto input = command_call();
    input.user_decision = UserActionDecision::Reject;
    auto unheld = execute(agent, input);
    ASSERT_TRUE(unheld) << error_text(unheld);
    EXPECT_EQ(agent.tools["run_command"]->arguments.size(), 1u);
    EXPECT_FALSE(unheld->user_action);
}

TEST_F(Confirmation, ModifiedParametersRunAndTheModelIsToldOfTheChange) {
    auto action = test::decision(UserActionDecision::Approve);
    action.payload = framework::core::UserActionPayload(framework::core::ToolModifyParams{bj::object{{"command", "pwd"}}});
    agent.answer_with(action);
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(agent.tools["run_command"]->arguments.at(0), (bj::value{{"command", "pwd"}}));
    const std::string content = message_content(agent.run_state.messages.at(0));
    EXPECT_NE(content.find("<toolcall_params_modified>"), std::string::npos);
    EXPECT_NE(content.find(R"({"command":"ls"})"), std::string::npos);
}

TEST_F(Confirmation, QueuedUserMessagesDeclineTheCallWithoutWaiting) {
    agent.run_state.message_queue.push_back(framework::core::InputEvent());
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(agent.repository->saved_states().back(), "Skipped");
    EXPECT_EQ(agent.task.waiting_decisions(), 0u);
}

TEST_F(Confirmation, ANewQueryWhileWaitingDeclinesTheCall) {
    agent.services->on_view = [this](const framework::core::ToolcallUpdateEvent& view) {
        const auto* phase = std::get_if<ToolCallPhase>(&view.state);
        if (!phase || *phase != ToolCallPhase::PendingConfirmation) return;
        framework::core::InputEvent event;
        event.payload = framework::core::task_message::NewQuery{framework::core::MessageQueueEntry{"m2", "u2"}};
        agent.task.broadcast(event);
    };
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(agent.repository->saved_states().back(), "Skipped");
}

TEST_F(Confirmation, AToolThatAsksAgainRunsOnceMoreWhenNoDecisionIsDue) {
    run_policy::ManualConfirmInfo no_need;
    agent.services->policy.push_back(no_need);
    auto& tool = *agent.tools["run_command"];
    tool.answers.clear();
    framework::core::InterruptReason retry = framework::core::interrupt_reason::RetryManualConfirm{bj::value("again")};
    tool.answers.push_back(success_of(result_json(ToolcallStatus::success, "", nullptr, retry)));
    tool.answers.push_back(success_of(result_json(ToolcallStatus::success), "second"));
    auto result = execute(agent, command_call());
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(tool.arguments.size(), 2u);
    ASSERT_EQ(agent.services->policy_payloads.size(), 2u);
    EXPECT_EQ(agent.services->policy_payloads[1], bj::value("again"));
    ASSERT_EQ(agent.run_state.messages.size(), 1u);
    EXPECT_NE(message_content(agent.run_state.messages[0]).find("second"), std::string::npos);
}

// The metrics events of one test.
class EventCapture final : public tracing::Layer {
public:
    std::vector<std::map<std::string, std::string>> events;
    void on_event(const tracing::Event& event, tracing::SpanData*) override {
        std::map<std::string, std::string> fields;
        for (const auto& f : event.fields)
            if (const auto* text = std::get_if<std::string>(&f.value)) fields[f.name] = *text;
        events.push_back(std::move(fields));
    }
};

TEST(ToolcallConfirmation, JudgedToolsReportThePolicyFindingsAndOthersAreConfirmedAtOnce) {
    auto capture = std::make_shared<EventCapture>();
    auto subscriber = std::make_shared<tracing::Subscriber>();
    subscriber->layers.push_back(capture);
    tracing::ScopedSubscriber scoped(subscriber);
    Agent agent;
    run_policy::ManualConfirmInfo info;
    info.need_manual_confirm = true;
    info.manual_confirm_reason = run_policy::ManualConfirmReason::user_enable_protect_mcp_tool;
    info.run_mode_info.running_command_list = Strings{"a", "b"};
    agent.services->policy.push_back(info);
    auto ctx = agent.context();

    ToolCallModel mcp;
    mcp.id = "rec";
    mcp.name = "mcp_github_create_issue";
    mcp.state = ToolCallPhase::Running;
    auto judged = run(check_toolcall_confirmation(ctx, std::nullopt, call_of("c", mcp.name), mcp));
    ASSERT_TRUE(judged);
    ASSERT_TRUE(std::holds_alternative<ToolConfirmRequest>(*judged));
    // The decision slot exists by the time the IDE is shown the call.
    EXPECT_EQ(agent.task.waiting_decisions(), 1u);
    EXPECT_EQ(test::state_name(mcp.state), "PendingConfirmation");
    EXPECT_EQ(mcp.run_mode_info.running_command_list, (Strings{"a", "b"}));
    EXPECT_TRUE(agent.repository->saves.empty());
    ASSERT_EQ(capture->events.size(), 1u);
    auto& event = capture->events[0];
    EXPECT_EQ(event["__metrics_event"], "kesto_corvo_toolcall_manual_confirm");
    EXPECT_EQ(event["manual_confirm_reason"], "user_enable_protect_mcp_tool");
    EXPECT_EQ(event["auto_run"], "false");
    EXPECT_EQ(event["running_command_list"], "a,b");
    EXPECT_EQ(event["block_command_list"], "unknown");
    EXPECT_EQ(event["toolcall_params"], "null");
    std::get<ToolConfirmRequest>(*judged).ticket.reset();
    EXPECT_EQ(agent.task.waiting_decisions(), 0u);

    // A tool nobody judges is confirmed and stored, even when it came in Running.
    ToolCallModel read;
    read.name = "Read";
    read.state = ToolCallPhase::Running;
    auto plain = run(check_toolcall_confirmation(ctx, std::nullopt, call_of("c2", "Read"), read));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::holds_alternative<NoDecisionNeeded>(*plain));
    EXPECT_EQ(agent.repository->saved_states(), (Strings{"Confirmed"}));
    EXPECT_EQ(agent.services->view_states().back(), "Confirmed");
    EXPECT_EQ(capture->events.size(), 1u);  // no event for a tool nobody judges
}

TEST(ToolcallConfirmation, PlanModeEndsWithoutAskingOnlyUnderUnsafeAutoRun) {
    struct Case {
        std::string label;
        bool internal_user;
        bool evaluation;
        std::string mode;
        bool plan_mode_after;
        int evaluation_queries;
    };
    const Case cases[] = {
        {"unsafe auto run", false, true, "unsafeAutoRun", false, 1},
        {"other mode", false, true, "default", true, 1},
        {"evaluation off", false, false, "unsafeAutoRun", true, 1},
        {"internal user", true, false, "unsafeAutoRun", false, 0},
    };
    for (const auto& c : cases) {
        Agent agent;
        agent.set_plan_mode(true);
        agent.tool("ExitPlanMode").answers.push_back(success_of(result_json(ToolcallStatus::success)));
        agent.services->policy.push_back(run_policy::ManualConfirmInfo());
        agent.services->evaluation = c.evaluation;
        agent.chat->user_info.is_internal = c.internal_user;
        run_policy::AutoRunConfig config;
        config.confirm_mode = c.mode;
        agent.services->ide_config = config;
        auto ctx = agent.context();
        ctx->agent.request_auto_run = true;  // the policy's own flag is not the switch read here
        auto result = run(toolcall_execute(ctx, input_of(call_of("call_1", "ExitPlanMode")), agent.run_state));
        ASSERT_TRUE(result) << c.label << ": " << error_text(result);
        EXPECT_EQ(agent.plan_mode(), c.plan_mode_after) << c.label;
        EXPECT_EQ(agent.services->evaluation_queries, c.evaluation_queries) << c.label;
    }
}

// ---- skip ----

TEST(ToolcallSkip, EachToolGetsItsNote) {
    struct Case {
        std::string name;
        std::size_t size;
        bool ends_with_line_feed;
    };
    const Case cases[] = {
        {"delete_file", 176, true},  {"run_command", 233, true}, {"run_mcp", 233, true},
        {"DeleteFile", 0, false},    {"run_command ", 0, false}, {"RunCommand", 0, false},
    };
    for (const auto& c : cases) {
        const std::string note = skipped_toolcall_note(c.name);
        if (c.size) EXPECT_EQ(note.size(), c.size) << c.name;
        else EXPECT_NE(note.find("\nThis " + c.name + " execution was skipped by user"), std::string::npos) << c.name;
        EXPECT_EQ(note.back() == '\n', c.ends_with_line_feed) << c.name;
    }
}

TEST(ToolcallSkip, PlanModeExitIsCancelledWithTheRejectedSnippet) {
    for (bool with_snippet : {true, false}) {
        Agent agent;
        if (with_snippet) agent.services->snippets["system_reminder_plan_mode_rejected"] = "REJECTED";
        agent.repository->put(record_of("rec", "ExitPlanMode", "call_1"));
        auto ctx = agent.context();
        auto result = run(apply_user_decision_to_toolcall(ctx, call_of("call_1", "ExitPlanMode"), agent.run_state, true));
        ASSERT_TRUE(result) << error_text(result);
        ASSERT_EQ(agent.run_state.messages.size(), 1u);
        const std::string content = message_content(agent.run_state.messages[0]);
        EXPECT_NE(content.find("status=\"cancelled\""), std::string::npos) << content;
        EXPECT_EQ(content.find("REJECTED") != std::string::npos, with_snippet) << content;
    }
}

TEST(ToolcallSkip, ASkippedCallSkipsAgainButARunningOneIsLeftAlone) {
    Agent agent;
    agent.repository->put(record_of("rec", "Read", "call_1"));
    auto ctx = agent.context();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(run(apply_user_decision_to_toolcall(ctx, call_of("call_1", "Read"), agent.run_state, false)));
    EXPECT_EQ(agent.run_state.messages.size(), 2u);
    EXPECT_EQ(agent.repository->saved_states(), (Strings{"Skipped", "Skipped"}));

    agent.repository->put(
        record_of("rec2", "Read", "call_2", ToolCallPhase::Running));
    auto refused = run(apply_user_decision_to_toolcall(ctx, call_of("call_2", "Read"), agent.run_state, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              framework::core::AgentError::internal("invalid state transition from Running to Skipped").text());
    EXPECT_EQ(agent.repository->saves.size(), 2u);
    EXPECT_EQ(agent.run_state.messages.size(), 2u);
}

// ---- result recording ----

TEST(ToolcallRecording, TheSaveStepAddsItsRemindersInOrder) {
    Agent agent;
    agent.services->snippets["system_reminder_plan_mode_triggered"] = "PLAN";
    agent.services->snippets["toolcall_format_final_reminder_snippet"] =
        "FINAL main={{ is_main_agent }} last={{ is_last_tool_call }} memory={{ core_memory_enabled }}";
    agent.services->core_memory = true;
    agent.set_plan_mode(true);
    auto ctx = agent.context();
    ToolCallModel record = record_of("rec", "ExitPlanMode", "c", ToolCallCompletion{});
    auto message = run(save_toolcall_response(ctx, std::nullopt, bj::value{{"a", 1}}, record, "R", &agent.run_state, true));
    ASSERT_TRUE(message);
    const std::string content = message_content(*message);
    const auto plan = content.find("\nPLAN"), modified = content.find("<toolcall_params_modified>"),
               final = content.find("\nFINAL main=true last=true memory=true");
    ASSERT_NE(plan, std::string::npos) << content;
    ASSERT_NE(modified, std::string::npos) << content;
    ASSERT_NE(final, std::string::npos) << content;
    EXPECT_LT(plan, modified);
    EXPECT_LT(modified, final);

    // A sub-agent gets only the changed parameters.
    agent.services->root = false;
    auto sub = run(save_toolcall_response(ctx, std::nullopt, bj::value{{"a", 1}}, record, "R", &agent.run_state, true));
    ASSERT_TRUE(sub);
    EXPECT_EQ(message_content(*sub).find("PLAN"), std::string::npos);
    EXPECT_EQ(message_content(*sub).find("FINAL"), std::string::npos);
    EXPECT_NE(message_content(*sub).find("<toolcall_params_modified>"), std::string::npos);
}

TEST(ToolcallRecording, AWhiteSpaceClosingReminderStillEndsInALineFeed) {
    Agent agent;
    agent.services->snippets["toolcall_format_final_reminder_snippet"] = "  \n ";
    agent.services->snippets["vond:toolcall_format_final_reminder_snippet"] = "VOND";
    auto ctx = agent.context();
    ToolCallModel record = record_of("rec", "Read", "c", ToolCallPhase::Skipped);
    auto message = run(save_toolcall_response(ctx, "cancelled", std::nullopt, record, "", nullptr, std::nullopt));
    ASSERT_TRUE(message);
    EXPECT_EQ(message_content(*message), "<toolcall_result status=\"cancelled\">\n\n</toolcall_result>\n");

    V2RunTaskConfig vond_config;
    vond_config.agent_type = AgentType::vond_builder;
    ctx->agent.run_config = std::make_shared<const V2RunTaskConfig>(std::move(vond_config));
    auto vond = run(save_toolcall_response(ctx, std::nullopt, std::nullopt, record, "", nullptr, std::nullopt));
    ASSERT_TRUE(vond);
    EXPECT_TRUE(message_content(*vond).ends_with("\nVOND"));
}

TEST(ToolcallRecording, McpResultsAreShortenedPastTheirLimit) {
    const std::string whole(20000, 'x');
    EXPECT_FALSE(truncate_mcp_result("run_mcp", whole));
    auto cut = truncate_mcp_result("mcp_github_issue", whole + "y");
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, whole + "...(1 characters truncated)");
    EXPECT_FALSE(truncate_mcp_result("mcpserver", whole + "y"));
    EXPECT_FALSE(truncate_mcp_result("Read", whole + "y"));
    EXPECT_FALSE(truncate_mcp_result("run_mcp", std::nullopt));
    // A cut never splits a character: the two-byte "é" straddling the limit goes whole.
    auto utf8 = truncate_mcp_result("run_mcp", std::string(19999, 'x') + "\xC3\xA9" + "z");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(*utf8, std::string(19999, 'x') + "...(3 characters truncated)");
}

TEST(ToolcallRecording, TokenEstimatesAndStatusTexts) {
    EXPECT_EQ(estimate_tokens("null") + estimate_tokens(std::string(100, 'a')), 33);
    EXPECT_EQ(estimate_tokens(""), 0);
    EXPECT_EQ(toolcall_status_text(ToolCallPhase::Streaming), "running");
    EXPECT_EQ(toolcall_status_text(ToolCallPhase::Skipped), "skipped");
    EXPECT_EQ(toolcall_status_text(ToolCallFailure{"x", std::nullopt}), "done");
}

TEST(ToolcallRecording, ACallRejectedBeforeRunningIsStoredFailedWithItsReason) {
    Agent agent;
    agent.services->snippets["toolcall_format_final_reminder_snippet"] = "last={{ is_last_tool_call }}";
    auto ctx = agent.context();
    auto messages =
        run(record_failed_toolcall(ctx, "I will read", call_of("call_9", "Read"), "bad arguments", agent.run_state));
    ASSERT_TRUE(messages);
    ASSERT_EQ(agent.services->history.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<framework::AIAssistant>(agent.services->history[0]));
    EXPECT_EQ(message_content(messages->tool_result),
              "<toolcall_result status=\"done\">\n<error_message>bad arguments</error_message>\n\n</toolcall_result>\n"
              "last=false");
    EXPECT_EQ(agent.repository->saved_states(), (Strings{"Failed"}));
    // Nothing of it was streamed: the IDE shows no call for it.
    EXPECT_TRUE(agent.services->views.empty());
}

// The model streamed a call to a tool it was not offered: the IDE shows it as the stream left it
// until the rejection is shown on the same item.
TEST(ToolcallRecording, AStreamedCallRejectedBeforeRunningEndsFailedWhereTheIdeShowsIt) {
    Agent agent;
    ToolCallModel streamed = record_of("item-7", "rm_everything", "call_7", ToolCallPhase::Streaming);
    streamed.thought = "Let me clean up.";
    agent.repository->put(streamed);
    auto ctx = agent.context();
    auto messages = run(record_failed_toolcall(ctx, "Let me clean up.", call_of("call_7", "unknown"),
                                               "Tool's name rm_everything is not available", agent.run_state));
    ASSERT_TRUE(messages);
    ASSERT_EQ(agent.services->views.size(), 1u);
    const auto& view = agent.services->views[0];
    EXPECT_EQ(view.id, "item-7");
    EXPECT_EQ(view.model_toolcall_id, "call_7");
    EXPECT_EQ(view.name, "rm_everything");
    ASSERT_TRUE(view.thought);
    EXPECT_EQ(*view.thought, "Let me clean up.");
    const auto* failure = std::get_if<ToolCallFailure>(&view.state);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error_message, "Tool's name rm_everything is not available");
    ASSERT_EQ(agent.repository->saves.size(), 1u);
    EXPECT_EQ(agent.repository->saves[0].id, "item-7");
}

TEST(ToolcallRecording, ARefusedMoveToRunningEndsTheExecutionWithBothStates) {
    ToolCallModel record = record_of("", "", "", ToolCallPhase::Skipped);
    auto running = record.to_running();
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text(), "invalid state transition from Skipped to Running");
}

// ---- streaming ----

TEST(ToolcallStreaming, AToolStartsWhileItsArgumentsStillStream) {
    Agent agent;
    auto& write = agent.tool("Write");
    auto ctx = std::shared_ptr<const ToolcallExecutionContext>(agent.context());
    auto [sender, receiver] = base::AsyncQueue<framework::ToolCall>::make(base::task_runtime().executor());
    auto handler = streaming_tool_executor(ctx);
    // The handler runs before the first update exists and reads each one as it comes.
    auto running = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                         handler(call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}}),
                                                 std::move(receiver)),
                                         boost::asio::use_future);
    ASSERT_TRUE(sender.try_send(call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}, {"content", "he"}})));
    ASSERT_TRUE(sender.try_send(call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}, {"content", "hello"}})));
    sender.reset();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(write.streamed.size(), 2u);
    EXPECT_EQ(write.streamed[1].arguments.at("content"), "hello");
    ASSERT_EQ(write.contexts.size(), 1u);
    EXPECT_EQ(write.contexts[0].record.agent_run_id, "run-1");
    EXPECT_EQ(write.contexts[0].current_result.status, ToolcallStatus::running);
    EXPECT_EQ(agent.services->streaming_reports.size(), 1u);
    EXPECT_TRUE(agent.repository->saves.empty());  // nothing stored for an early run
}

// A streamed call and its execution run under one record, so the tool's per-call state kept while
// the arguments streamed is found again by the final call.
TEST(ToolcallStreaming, TheStreamedCallAndItsExecutionShareOneRecord) {
    Agent agent;
    auto& write = agent.tool("Write");
    write.answers.push_back(success_of(result_json(ToolcallStatus::success, "", "ok")));
    auto ctx = std::shared_ptr<const ToolcallExecutionContext>(agent.context());
    auto queue = base::AsyncQueue<framework::ToolCall>::make(base::task_runtime().executor());
    auto& [sender, receiver] = queue;
    ASSERT_TRUE(sender.try_send(call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}, {"content", "he"}})));
    sender.reset();
    auto streamed = run(execute_streaming_tool_call(ctx, call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}}),
                                                    std::move(receiver)));
    ASSERT_TRUE(streamed) << streamed.error();
    auto result = execute(agent, input_of(call_of("call_1", "Write", bj::object{{"file_path", "a.txt"}, {"content", "hello"}})));
    ASSERT_TRUE(result) << error_text(result);
    ASSERT_EQ(write.contexts.size(), 2u);
    EXPECT_FALSE(write.contexts[0].record.id.empty());
    EXPECT_EQ(write.contexts[0].record.id, write.contexts[1].record.id);
    EXPECT_EQ(write.contexts[1].record.params, (bj::value(bj::object{{"file_path", "a.txt"}, {"content", "hello"}})));
}

TEST(ToolcallStreaming, ReportsGatesAndFailures) {
    struct Case {
        std::string label;
        std::string name;
        bj::value arguments;
        bool in_box;
        bool with_box;
        std::optional<std::string> error;
        std::size_t reports;
    };
    const Case cases[] = {
        {"not in the tool box", "Other", bj::object(), false, true, std::nullopt, 0},
        {"finish is not reported", "finish", bj::object(), true, true, std::nullopt, 0},
        {"no tool box", "Write", bj::object(), true, false, "Internal error: Toolbox is not initialized", 0},
        {"skill without a name yet", "Skill", bj::object{{"na", 1}}, true, true, std::nullopt, 1},
        {"run_mcp still partial", "run_mcp", bj::object{{"server_name", "gh"}}, true, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        Agent agent;
        if (c.in_box) agent.tool(c.name);
        agent.with_box = c.with_box;
        auto ctx = std::shared_ptr<const ToolcallExecutionContext>(agent.context());
        auto queue = base::AsyncQueue<framework::ToolCall>::make(base::task_runtime().executor());
        auto& [sender, receiver] = queue;
        sender.reset();
        auto result = run(execute_streaming_tool_call(ctx, call_of("call_1", c.name, c.arguments), std::move(receiver)));
        EXPECT_EQ(result ? std::optional<std::string>() : std::optional<std::string>(result.error()), c.error) << c.label;
        ASSERT_EQ(agent.services->streaming_reports.size(), c.reports) << c.label;
        if (c.reports) {
            EXPECT_FALSE(agent.services->streaming_reports[0].skill_name) << c.label;
            EXPECT_EQ(agent.services->streaming_reports[0].mcp_server_name, "") << c.label;
        }
    }

    // The tool's own failure comes back as its text.
    Agent agent;
    agent.tool("Write").stream_error = framework::core::ToolError(framework::core::tool_error::RawError{"disk"});
    auto ctx = std::shared_ptr<const ToolcallExecutionContext>(agent.context());
    auto queue = base::AsyncQueue<framework::ToolCall>::make(base::task_runtime().executor());
    auto& [sender, receiver] = queue;
    sender.reset();
    auto failed = run(execute_streaming_tool_call(ctx, call_of("call_1", "Write"), std::move(receiver)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Internal error: " +
                                  framework::core::ToolError(framework::core::tool_error::RawError{"disk"}).text());
}

}  // namespace
}  // namespace corvo::agent_v3
