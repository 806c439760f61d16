// The turn input of a planning step: the compaction decision and kind, the summariser model, the
// background compaction it starts or cancels, the budgeted input when compaction is off, and the
// compaction turn a repeated-tool-call loop turns into.

#include "agent_v3/planning/render_fakes.hpp"

#include "dal/helpers.hpp"
#include "domain/agent_v3/agents/subagent/planning/compaction/compact_history.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include "corvo/base/trace.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::planning_test;
using namespace corvo::agent_v3::subagent::planning;
using agent_v3::UserState;
using dal_test::run;
using framework::Message;

// Parsing is exact. A different case, a leading space, an unknown word and the empty text all give
// compact_with_chat_model instead of an error.
TEST(CompactionStrategyTest, OnlyTheExactTextsNameAStrategy) {
    struct Case {
        std::string text;
        CompactionStrategy strategy;
    };
    // The first four rows must stay the four real names, because the second loop below picks them
    // by position. New fallback rows belong after them.
    const std::vector<Case> cases = {
        {"compact_with_separate_model", CompactionStrategy::compact_with_separate_model},
        {"micro_compact_only", CompactionStrategy::micro_compact_only},
        {"compact_with_chat_model_and_chat_prompt", CompactionStrategy::compact_with_chat_model_and_chat_prompt},
        {"compact_with_chat_model", CompactionStrategy::compact_with_chat_model},
        {"", CompactionStrategy::compact_with_chat_model},
        {"default", CompactionStrategy::compact_with_chat_model},
        {"Compact_with_separate_model", CompactionStrategy::compact_with_chat_model},
        {" compact_with_separate_model", CompactionStrategy::compact_with_chat_model},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_compaction_strategy(c.text), c.strategy) << c.text;
    // Only the real names survive the round trip. "default", for example, parses to
    // compact_with_chat_model, whose text is "compact_with_chat_model" and not "default".
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(compaction_strategy_text(cases[i].strategy), cases[i].text);
}

std::string text_of(const Message& m) { return framework::message_text(m); }

// Gives three distinct settings: no extra_config at all when the argument is left out, or an
// extra_config whose perceptible flag is set to false or to true.
model::CustomModel chat_model(std::optional<bool> perceptible = std::nullopt) {
    model::CustomModel m;
    m.config_name = "chat-config";
    m.model_name = "chat-model";
    if (perceptible) {
        m.extra_config.emplace();
        m.extra_config->v3_passive_compaction_user_perceptible = perceptible;
    }
    return m;
}

// The defaults describe an ordinary turn that needs no compaction, so each case names only what
// differs. Designated initialisers must follow the order of declaration, so moving a field here
// breaks the cases that set it together with its neighbours.
struct TurnSetup {
    std::string user_input = "fix the build";
    CompactionStrategy strategy = CompactionStrategy::compact_with_chat_model;
    std::optional<bool> perceptible = std::nullopt;
    bool turn_limit = false;
    bool should_summary_return = false;
    bool is_root = false;
    CompactDecision decision = CompactDecision::NoCompact;
    bool async_enabled = true;
    bool running = false;
    bool with_history = true;
};

// What is left of a turn once its world is gone. The history is shared, so a test can still look
// up single calls and their arguments after prepare has returned.
struct Outcome {
    std::expected<TurnPreparation, framework::core::AgentError> turn;
    std::vector<std::string> ops;
    std::vector<std::string> logs;
    std::shared_ptr<FakeHistory> history;
};

// Plays one turn in a fresh world, so no calls or log lines carry over between cases. The
// formatter's three texts differ from each other, which lets the assertions tell which of them
// reached the messages and which became the final input.
Outcome prepare(const TurnSetup& s) {
    World w;
    w.formatter->result.system_prompt = "system";
    w.formatter->result.final_input = "final";
    w.formatter->result.session_context_message = "session";
    w.config.original_user_input = s.user_input;
    w.config.gen_task_context.model_info = chat_model(s.perceptible);
    w.history->decision = s.decision;
    w.history->running = s.running;
    w.with_history = s.with_history;
    UserState state;
    state.should_summary_return = s.should_summary_return;
    CompactRequest request;
    request.view = w.view();
    request.tools = shared_tools({"Read"});
    request.strategy = s.strategy;
    request.switches.async_compaction_enabled = s.async_enabled;
    request.is_root_agent = s.is_root;
    request.turn_limit_reached = s.turn_limit;
    // Has to exist before the turn runs, and be read before it goes out of scope. The warn
    // threshold keeps lower levels out of the lines.
    bridge_test::LogCapture log(spdlog::level::warn);
    // The coroutine works on state by reference, so state has to live until run has brought back
    // the result.
    auto turn = run(compact_history(std::move(request), state));
    return {std::move(turn), w.history->ops(), log.lines(), w.history};
}

// The ops of each row show who decides. A command at the start of the input, a reached turn limit
// or a sub-agent's summary return settles the matter without asking the provider, so
// check_compact_decision is missing from those rows. In the others, the provider's answer decides
// between compacting now, starting a background compaction and simply loading the history.
TEST(CompactHistoryTest, DecisionKindAndSummariserOfEachCase) {
    using Ops = std::vector<std::string>;
    const std::string separate = "compact_with_separate_model";
    // compaction and kind are separate on purpose: the summary return of a sub-agent takes the
    // compaction path, with the compress prompt as its input, and still reports NotCompacted.
    // Deriving one column from the other would lose that case.
    struct Case {
        std::string label;
        TurnSetup setup;
        bool compaction;
        CompactionKind kind;
        std::string model;  // config name
        Ops ops;
    };
    // The calls of a turn that goes on as usual: ask for the decision, then load the history
    // without compacting it.
    const Ops decide_then_load = {"check_compact_decision", "load_history_no_compact"};
    // For an automatic compaction the perceptible flag outranks the strategy: false hides it even
    // with the chat model, true shows it even with the separate one. With no flag, the chat model
    // gives AutoVisible and the separate model AutoHidden. Before a compaction turn the provider
    // is asked whether a background one runs, and only a running one is cancelled; with background
    // compaction switched off neither call is made. An AsyncCompact decision starts one only if
    // none is running, and the turn itself still loads the history.
    const std::vector<Case> cases = {
        {"ordinary", {}, false, CompactionKind::NotCompacted, "chat-config", decide_then_load},
        {"command", {.user_input = "`command:compact` keep notes"}, true, CompactionKind::Manual, "chat-config",
         {"has_async_compaction", "render_compress_prompt"}},
        {"command in the middle", {.user_input = "run `command:compact` now"}, false, CompactionKind::NotCompacted,
         "chat-config", decide_then_load},
        {"command while a compaction runs", {.user_input = "`command:compact`", .running = true}, true,
         CompactionKind::Manual, "chat-config",
         {"has_async_compaction", "cancel_async_compaction", "render_compress_prompt"}},
        {"command, background compaction off", {.user_input = "`command:compact`", .async_enabled = false, .running = true},
         true, CompactionKind::Manual, "chat-config", {"render_compress_prompt"}},
        {"turn limit", {.turn_limit = true, .decision = CompactDecision::NoCompact}, true, CompactionKind::AutoVisible,
         "chat-config", {"has_async_compaction", "render_compress_prompt"}},
        {"provider says sync", {.decision = CompactDecision::SyncCompact}, true, CompactionKind::AutoVisible,
         "chat-config", {"check_compact_decision", "has_async_compaction", "render_compress_prompt"}},
        {"separate model, no catalogue",
         {.strategy = CompactionStrategy::compact_with_separate_model, .decision = CompactDecision::SyncCompact}, true,
         CompactionKind::AutoHidden, "summary", {"check_compact_decision", "has_async_compaction", "render_compress_prompt"}},
        {"perceptible false", {.perceptible = false, .turn_limit = true}, true, CompactionKind::AutoHidden, "chat-config",
         {"has_async_compaction", "render_compress_prompt"}},
        {"perceptible true, separate model",
         {.strategy = CompactionStrategy::compact_with_separate_model, .perceptible = true, .turn_limit = true}, true,
         CompactionKind::AutoVisible, "summary", {"has_async_compaction", "render_compress_prompt"}},
        {"summary return of a sub-agent",
         {.strategy = CompactionStrategy::compact_with_separate_model, .should_summary_return = true}, true,
         CompactionKind::NotCompacted, "chat-config", {"has_async_compaction", "render_compress_prompt"}},
        {"summary return asked of a root agent", {.should_summary_return = true, .is_root = true}, false,
         CompactionKind::NotCompacted, "chat-config", decide_then_load},
        {"async, none running", {.decision = CompactDecision::AsyncCompact}, false, CompactionKind::NotCompacted,
         "chat-config", {"check_compact_decision", "has_async_compaction", "start_async_compaction", "load_history_no_compact"}},
        {"async, one running", {.decision = CompactDecision::AsyncCompact, .running = true}, false,
         CompactionKind::NotCompacted, "chat-config", {"check_compact_decision", "has_async_compaction", "load_history_no_compact"}},
        {"async, background compaction off", {.decision = CompactDecision::AsyncCompact, .async_enabled = false}, false,
         CompactionKind::NotCompacted, "chat-config", decide_then_load},
        {"no history provider", {.with_history = false}, false, CompactionKind::NotCompacted, "chat-config", {}},
        {"no history provider, command", {.user_input = "`command:compact`", .with_history = false}, true,
         CompactionKind::Manual, "chat-config", {}},
    };
    // Every row runs in its own world. The label goes with the assertions because a failure inside
    // the loop would otherwise not say which row it belongs to.
    for (const auto& c : cases) {
        auto out = prepare(c.setup);
        ASSERT_TRUE(out.turn) << c.label << ": " << out.turn.error().text();
        EXPECT_EQ(out.turn->kind, c.kind) << c.label;
        EXPECT_EQ(out.turn->model.config_name, c.model) << c.label;
        EXPECT_EQ(out.ops, c.ops) << c.label;
        // The captured line has to match whole, with the level in front and the newline at the
        // end. The warning is expected on each compaction turn, even where no background
        // compaction was running or no history provider exists, and on no other turn.
        const bool warned = std::find(out.logs.begin(), out.logs.end(), "warning async compaction fallback\n") != out.logs.end();
        EXPECT_EQ(warned, c.compaction) << c.label;
        // On a compaction turn the compress prompt from the history provider is the entire input:
        // the system prompt is not put in front, and neither a final input nor a trace of the
        // rendered input is set.
        if (c.compaction) {
            EXPECT_FALSE(out.turn->final_input) << c.label;
            EXPECT_FALSE(out.turn->trace_render_input);
            std::vector<std::string> texts;
            for (const auto& m : out.turn->messages) texts.push_back(text_of(m));
            // Without a provider nobody renders the compress prompt, so the turn succeeds with an
            // empty message list.
            const std::vector<std::string> expected =
                c.setup.with_history ? std::vector<std::string>{"summarise please"} : std::vector<std::string>{};
            EXPECT_EQ(texts, expected) << c.label;
        } else {
            // The rendered user prompt travels apart from the messages here, in final_input, and
            // so must not turn up in the list checked below.
            EXPECT_EQ(out.turn->final_input, "final") << c.label;
            std::vector<std::string> texts;
            for (const auto& m : out.turn->messages) texts.push_back(text_of(m));
            // The session context message is dropped on this path.
            const std::vector<std::string> expected = c.setup.with_history
                                                          ? std::vector<std::string>{"system", "earlier", "reply"}
                                                          : std::vector<std::string>{"system"};
            EXPECT_EQ(texts, expected) << c.label;
        }
    }
}

// Covers both ways of having no summary model: a turn whose world sets up no catalogue, and a
// catalogue that is there but holds nothing. Neither is an error; both end in the same built-in
// model.
TEST(CompactHistoryTest, TheSeparateSummariserFallsBackToTheDefaultModelNamedSummary) {
    auto out = prepare({.strategy = CompactionStrategy::compact_with_separate_model, .turn_limit = true});
    ASSERT_TRUE(out.turn);
    EXPECT_EQ(out.turn->model.config_name, "summary");
    EXPECT_EQ(out.turn->model.model_name, "gemini-2.5-flash");

    // An empty catalogue has no summary model either.
    model::SharedModelManager catalogue;
    // Called directly, since the helper prepare has no setting for a catalogue. The chat model is
    // passed in as well, yet its name "chat-config" must not come back.
    auto found = run(separate_summary_model(&catalogue, chat::AgentContext(), chat_model()));
    EXPECT_EQ(found.config_name, "summary");
    EXPECT_EQ(found.model_name, "gemini-2.5-flash");
    EXPECT_FALSE(found.extra_config);
}

// The provider finds a background compaction by its key, so the question whether one runs and the
// cancellation have to use the same run key. If they differed, a running compaction would be
// missed or left going.
TEST(CompactHistoryTest, BackgroundCompactionsAreStartedAndCancelledForTheRunKey) {
    auto started = prepare({.strategy = CompactionStrategy::compact_with_separate_model, .decision = CompactDecision::AsyncCompact});
    ASSERT_TRUE(started.turn);
    EXPECT_EQ(started.history->find("has_async_compaction")->key, "run-text-1");
    // The separate-model strategy is what turns use_run_config off here: the background compaction
    // is not to run on the configuration of the chat run.
    EXPECT_FALSE(started.history->find("start_async_compaction")->use_run_config);
    EXPECT_EQ(started.history->find("start_async_compaction")->request.scope_flag, 1);

    auto cancelled = prepare({.user_input = "`command:compact`", .running = true});
    ASSERT_TRUE(cancelled.turn);
    EXPECT_EQ(cancelled.history->find("cancel_async_compaction")->key, "run-text-1");
    // The input is the command and nothing else, so no text is left over to serve as an
    // instruction for the summary.
    EXPECT_EQ(cancelled.history->find("render_compress_prompt")->instruction, "");
}

// The budget for the history is the total limit less the system tokens, and less the session
// tokens if there is a session message, with zero as the floor. So 1000 - 300 - 200 leaves 500.
// Without the message its 200 tokens do not count and 700 remain. A limit of 100 against 500 used
// gives 0 instead of wrapping round to a huge unsigned number.
TEST(CompactHistoryTest, WithCompactionOffTheSessionContextGoesFirstAndTheHistoryIsBudgeted) {
    struct Case {
        std::string label;
        std::uint64_t total;
        std::uint64_t system;
        std::optional<std::string> session;
        std::uint64_t session_tokens;
        std::uint64_t budget;
    };
    // session_tokens is 200 in all rows, also in the one without a message, to show that the count
    // is ignored when there is no message to go with it.
    const std::vector<Case> cases = {
        {"all parts", 1000, 300, "session", 200, 500},
        {"no session message", 1000, 300, std::nullopt, 200, 700},
        {"over the limit", 100, 300, "session", 200, 0},
        {"exactly used", 500, 300, "session", 200, 0},
    };
    for (const auto& c : cases) {
        World w;
        w.formatter->result.system_prompt = "system";
        w.formatter->result.total_token_limit = c.total;
        w.formatter->result.system_token_usage = c.system;
        w.formatter->result.session_context_message = c.session;
        w.formatter->result.session_context_token_usage = c.session_tokens;
        w.config.original_user_input = "`command:compact`";  // not read with compaction off
        w.config.gen_task_context.model_info = chat_model();
        CompactRequest request;
        request.view = w.view();
        request.tools = shared_tools({"Read"});
        // This switch has to win over everything that asks for a compaction: both the command in
        // the user input and the reached turn limit below would force one if it were on.
        request.switches.compaction_enabled = false;
        request.turn_limit_reached = true;
        UserState state;
        auto turn = run(compact_history(std::move(request), state));
        ASSERT_TRUE(turn) << c.label;
        EXPECT_EQ(turn->kind, CompactionKind::NotCompacted);
        // The budgeted path uses load_history, not load_history_no_compact, and asks the provider
        // for no decision beforehand.
        EXPECT_EQ(w.history->ops(), (std::vector<std::string>{"load_history"})) << c.label;
        EXPECT_EQ(w.history->calls.front().request.token_limit, c.budget) << c.label;
        std::vector<std::string> texts;
        for (const auto& m : turn->messages) texts.push_back(text_of(m));
        // Order matters here: system prompt first, then the session context if there is one, then
        // the stored history from old to new.
        std::vector<std::string> expected{"system"};
        if (c.session) expected.push_back(*c.session);
        expected.insert(expected.end(), {"earlier", "reply"});
        EXPECT_EQ(texts, expected) << c.label;
        // The texts alone would not show the roles. The session context goes in as a human
        // message, and only the prompt before it is a system message.
        EXPECT_TRUE(std::holds_alternative<framework::SystemMessage>(turn->messages.at(0)));
        if (c.session) {
            EXPECT_TRUE(std::holds_alternative<framework::HumanMessage>(turn->messages.at(1)));
        }
    }
}

// The history provider reports the loop as an error while loading. For a sub-agent that error is
// caught and the turn is prepared again as a compaction turn, so that the run can end with a
// summary; for a root agent it is passed on unchanged.
TEST(CompactHistoryTest, ARepeatedToolCallLoopBecomesACompactionTurnForASubAgentOnly) {
    const framework::core::HistoryError loop(framework::core::history_error::StopDupToolCall{"same calls"});
    for (bool root : {false, true}) {
        World w;
        w.config.gen_task_context.model_info = chat_model();
        w.history->load_error = loop;
        CompactRequest request;
        request.view = w.view();
        // The separate model is asked for on purpose. A turn that grew out of a loop still runs on
        // the chat model, as the "chat-config" check below shows, and reports NotCompacted, just
        // like the summary return of a sub-agent.
        request.strategy = CompactionStrategy::compact_with_separate_model;
        request.is_root_agent = root;
        UserState state;
        auto turn = run(compact_history(std::move(request), state));
        if (root) {
            ASSERT_FALSE(turn);
            // Errors are compared by their text, with the expected one wrapped in an AgentError
            // the same way.
            EXPECT_EQ(turn.error().text(), framework::core::AgentError(loop).text());
        } else {
            ASSERT_TRUE(turn) << turn.error().text();
            EXPECT_EQ(turn->kind, CompactionKind::NotCompacted);
            EXPECT_EQ(turn->model.config_name, "chat-config");
            EXPECT_FALSE(turn->final_input);
            ASSERT_EQ(turn->messages.size(), 1u);
            EXPECT_EQ(text_of(turn->messages[0]), "summarise please");
        }
    }
}

// Each row breaks one collaborator and expects the step to fail with that error's text. The
// storage error comes through the same load call as the loop above, which shows that only
// StopDupToolCall is turned into a compaction.
TEST(CompactHistoryTest, CollaboratorErrorsEndTheStep) {
    struct Case {
        std::string label;
        std::function<void(World&)> arrange;
        std::string text;
    };
    const framework::core::HistoryError storage(framework::core::history_error::StorageError{"disk"});
    // The lambdas refer to storage by reference, which holds because they are called inside this
    // test only. The "agent run" row also fixes the text put in front of the store's own message,
    // "db gone".
    const std::vector<Case> cases = {
        {"decision", [&](World& w) { w.history->decide_error = storage; }, framework::core::AgentError(storage).text()},
        {"history", [&](World& w) { w.history->load_error = storage; }, framework::core::AgentError(storage).text()},
        {"agent run", [](World& w) { w.agent_run_id = "broken"; },
         framework::core::AgentError::internal("Failed to get agent run by id: db gone").text()},
        {"render",
         [](World& w) {
             w.formatter->error = framework::core::PromptProviderError(framework::core::prompt_provider_error::RenderFail{"x"});
         },
         framework::core::AgentError(framework::core::PromptProviderError(framework::core::prompt_provider_error::RenderFail{"x"}))
             .text()},
    };
    for (const auto& c : cases) {
        World w;
        // The world has to be changed before view() is taken, so that the view is built from the
        // broken parts.
        c.arrange(w);
        CompactRequest request;
        request.view = w.view();
        UserState state;
        auto turn = run(compact_history(std::move(request), state));
        ASSERT_FALSE(turn) << c.label;
        EXPECT_EQ(turn.error().text(), c.text) << c.label;
    }
}

// Hands the result out through a reference because the coroutine itself returns nothing. Both out
// and state belong to the caller and must outlive the run.
boost::asio::awaitable<void> prepare_into(std::optional<std::expected<TurnPreparation, framework::core::AgentError>>& out,
                                          CompactRequest request, UserState& state) {
    out = co_await compact_history(std::move(request), state);
}

// The points are expected on both paths that load a history, with compaction on or off, and must
// be missing on a compaction turn, where no user prompt is rendered as final input.
TEST(CompactHistoryTest, OrdinaryTurnsRecordTheRenderAndHistoryTimingPoints) {
    struct Case {
        std::string label;
        std::string user_input;
        bool compaction_enabled;
        bool timed;
    };
    const std::vector<Case> cases = {
        {"ordinary", "fix it", true, true},
        {"budgeted", "fix it", false, true},
        {"compaction turn", "`command:compact`", true, false},
    };
    for (const auto& c : cases) {
        World w;
        w.config.original_user_input = c.user_input;
        CompactRequest request;
        request.view = w.view();
        request.switches.compaction_enabled = c.compaction_enabled;
        UserState state;
        base::Span span("chat");
        // Recording has to be started for this trace and kind before the turn runs; the points are
        // looked up under the same pair afterwards.
        telemetry::start_timing_events(span.trace_id(), telemetry::TimingKind::chat);
        std::optional<std::expected<TurnPreparation, framework::core::AgentError>> turn;
        // Running inside the span ties the recorded points to its trace id. Without it the turn
        // would have no link to the record started above.
        run(base::in_trace(span, prepare_into(turn, std::move(request), state)));
        // The outer optional says whether the coroutine got as far as storing a result, the inner
        // expected whether that result is a success.
        ASSERT_TRUE(turn && *turn) << c.label;
        auto events = telemetry::timing_events_of(span.trace_id(), telemetry::TimingKind::chat);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->contains("rs_13_render_user_prompt"), c.timed) << c.label;
        EXPECT_EQ(events->contains("rs_14_get_history_plan"), c.timed) << c.label;
        if (c.timed) {
            // Rendering comes before loading, but two quick steps may get the same clock reading,
            // so equal values have to pass.
            EXPECT_LE(events->at("rs_13_render_user_prompt"), events->at("rs_14_get_history_plan"));
        }
        // The record is kept outside the test under the trace id, so each round removes its own.
        telemetry::remove_timing_events(span.trace_id(), telemetry::TimingKind::chat);
    }
}

}  // namespace
