// The client-rendered loop against scripted model replies, an in-memory history, recorded tool
// runs and scripted user answers.
#include "plan/client_loop_fixture.hpp"

#include "domain/records/task/task_error_status.hpp"

namespace corvo::plan {
namespace {

using namespace loop_test;

TEST_F(ClientLoopTest, TextModeCallsRunInOrderAndEachRequestHoldsTheLastResult) {
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"all done"})")), done()});

    ASSERT_TRUE(execute()) << "the pass failed";
    ASSERT_GE(tools->runs.size(), 2u);
    EXPECT_EQ(tools->runs[0].name, "view_files");
    EXPECT_EQ(tools->runs[1].name, "write_to_file");
    // Three replies mean three turns. A result shows up in the request after its call, so the
    // request at index 1 holds the view's result and the one at index 2 the write's.
    ASSERT_EQ(models->requests.size(), 3u);
    EXPECT_EQ(models->requests[0].usage, model::LLMCallFrom::plan);
    EXPECT_EQ(models->requests[0].messages.front().role, "system");
    EXPECT_NE(request_text(models->requests[1]).find("result of view_files"), std::string::npos);
    EXPECT_NE(request_text(models->requests[2]).find("result of write_to_file"), std::string::npos);
    // The request at index 1 was built before the write was even asked for, so the write's result
    // cannot be in it.
    EXPECT_EQ(request_text(models->requests[1]).find("result of write_to_file"), std::string::npos);

    auto items = channel->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].tool_call_info.name, "view_files");
    EXPECT_EQ(items[1].tool_call_info.name, "write_to_file");
    EXPECT_EQ(items[2].tool_call_info.name, "finish");
    for (const auto& item : items) EXPECT_EQ(result_status(item), "success") << item.tool_call_info.name;
    // The diagnostics after the edit found nothing: the run ends with the finish, and the
    // diagnostics call writes nothing.
    ASSERT_EQ(tools->runs.size(), 3u);
    EXPECT_EQ(tools->runs[2].name, "special_get_diagnostics_after_finish");
    // The user input first, then one entry per call; finish saves only its call, with its summary.
    ASSERT_EQ(history->sources.size(), 4u);
    EXPECT_EQ(history->sources[0], "user_input");
    EXPECT_EQ(history->texts[3], std::optional<std::string>("all done"));
}

// Without tool calls in the text, the loop must put the call together from deltas and answer it
// with a tool message. The two pieces for index 0 join to {"files":["a"]}; the second has neither
// id nor name, as only the first piece carries them.
TEST_F(ClientLoopTest, NativeModeMergesDeltasMapsNamesAndWritesToolMessages) {
    set_model([](model::CustomModel& m) {
        // The extra configuration must hold a value before a flag can be set in it. This flag
        // switches the loop from calls written as JSON text to native function calls.
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    models->reply({output("reading", {delta(0, "call_abcdefghij", "view_files", R"({"files":)")}),
                   output("", {delta(0, "", "", R"(["a"]})")}), done()});
    models->reply({output("done it"), done()});

    ASSERT_TRUE(execute());
    ASSERT_EQ(tools->runs.size(), 1u);
    EXPECT_EQ(json::to_text(tools->runs[0].params), R"({"files":["a"]})");
    ASSERT_EQ(models->requests.size(), 2u);
    // The tools are offered in the request itself, which is what lets the model answer with native
    // calls.
    ASSERT_TRUE(models->requests[0].tools);
    const auto& second = models->requests[1].messages;
    // system, user input, assistant call, tool result
    ASSERT_GE(second.size(), 4u);
    // Counted from the end, because only the last two messages are fixed: the assistant's call and
    // then its result.
    const auto& call = second[second.size() - 2];
    ASSERT_TRUE(call.tool_calls);
    EXPECT_EQ(call.tool_calls->front().id, "call_abcdefghij");
    EXPECT_EQ(call.content.front().text, std::optional<std::string>("reading"));
    EXPECT_EQ(second.back().role, "tool");
    // The result carries the id of the call above; that id is what ties the two messages together.
    EXPECT_EQ(second.back().tool_call_id, std::optional<std::string>("call_abcdefghij"));
    // A plain answer of the complete reply finishes the run with its text as summary.
    auto items = channel->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].tool_call_info.name, "finish");
    EXPECT_EQ(json::to_text(items[1].tool_call_info.params), R"({"summary":"done it"})");
}

// Arguments streamed in many pieces: each call runs once, whole, in order; the call that writes
// while it streams sees its growing parameters; the IDE ends up with every call whole, the first
// with the text that had come when it ran as its thought.
TEST_F(ClientLoopTest, NativeCallsStreamedInManyPiecesRunWholeAndInOrder) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    // This event carries reasoning and a piece of the arguments at once. If the loop took only the
    // reasoning, the file name "a" would be missing from the first call.
    adapter::OutputEvent reasoning;
    reasoning.reasoning_content = "thinking";
    reasoning.tool_calls = std::vector<adapter::OutputEventToolCall>{delta(0, "", "", R"("a")")};
    // The pieces of call 0 are {"fi, les":[, "a", ] and }, which join to {"files":["a"]}. Calls 1
    // and 2 are cut in the same way, call 1 even inside the string "abcd".
    models->reply({output("", {delta(0, "call_aaaaaaaaaa", "view_files", R"({"fi)")}),
                   output("", {delta(0, "", "", R"(les":[)")}), adapter::LLMStreamEvent(std::move(reasoning)),
                   output("reading ", {delta(0, "", "", "]")}), output("", {delta(0, "", "", "}")}),
                   output("", {delta(1, "call_bbbbbbbbbb", "write_to_file", R"({"file_path":"x.txt",)")}),
                   output("", {delta(1, "", "", R"("content":"ab)")}), output("", {delta(1, "", "", R"(cd"})")}),
                   output("", {delta(2, "call_cccccccccc", "view_files", R"({"files":)")}),
                   output("now", {delta(2, "", "", R"(["c"]})")}), done()});
    models->reply({output("done it"), done()});

    ASSERT_TRUE(execute());
    // The write is followed by the diagnostics its finish asks for.
    ASSERT_EQ(tools->runs.size(), 4u);
    EXPECT_EQ(tools->runs[3].name, "special_get_diagnostics_after_finish");
    EXPECT_EQ(tools->runs[0].name, "view_files");
    EXPECT_EQ(json::to_text(tools->runs[0].params), R"({"files":["a"]})");
    EXPECT_EQ(tools->runs[1].name, "write_to_file");
    EXPECT_EQ(json::to_text(tools->runs[1].params), R"({"file_path":"x.txt","content":"abcd"})");
    EXPECT_EQ(json::to_text(tools->runs[2].params), R"({"files":["c"]})");
    // The recording also holds the calls shown while they stream, so the write's states are picked
    // out by name. At least two are needed to prove growth, and the last must be the whole call.
    std::vector<std::string> writes;
    for (const auto& s : tools->streamed)
        if (s.name == "write_to_file") writes.push_back(json::to_text(s.params));
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.back(), R"({"file_path":"x.txt","content":"abcd"})");
    auto items = channel->items();
    // Four items for four runs is a coincidence: the diagnostics run has no item, while the finish
    // has an item but no run.
    ASSERT_EQ(items.size(), 4u);
    // The word "now" arrives with the last call, after the first has run, and so is not part of
    // the first call's thought.
    EXPECT_EQ(items[0].thought, "reading ");
    EXPECT_EQ(json::to_text(items[0].tool_call_info.params), R"({"files":["a"]})");
    EXPECT_EQ(json::to_text(items[1].tool_call_info.params), R"({"file_path":"x.txt","content":"abcd"})");
    EXPECT_EQ(json::to_text(items[2].tool_call_info.params), R"({"files":["c"]})");
    EXPECT_EQ(items[3].tool_call_info.name, "finish");
}

// A reasoning streamed in pieces between pieces of the text: each sent item holds the reasoning
// come so far, and the last holds it whole.
TEST_F(ClientLoopTest, AStreamedReasoningIsSentAsItGrows) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    // Makes an event that carries reasoning only, so that reasoning and text really alternate in
    // the stream.
    auto thinking = [](std::string text) {
        adapter::OutputEvent event;
        event.reasoning_content = std::move(text);
        return adapter::LLMStreamEvent(std::move(event));
    };
    // The second piece contains quotes, which must reach the IDE as they are, without escapes.
    models->reply({thinking("one "), output("a"), thinking("two \"q\" "), output("b"), thinking("three"),
                   output("c"), done()});

    ASSERT_TRUE(execute());
    std::vector<std::string> reasonings;
    {
        // The list of sent messages is guarded by the channel's mutex. The texts are copied under
        // it and checked after it is released.
        std::lock_guard lock(channel->m);
        for (const auto& s : channel->sent)
            if (s.plan_item && !s.plan_item->reasoning_content.empty())
                reasonings.push_back(s.plan_item->reasoning_content);
    }
    ASSERT_FALSE(reasonings.empty());
    EXPECT_EQ(reasonings.back(), "one two \"q\" three");
    // Each text must begin with the one before it: pieces are only added at the end, never
    // replaced or reordered. Equal neighbours are allowed, as an item is also sent when only the
    // text grew.
    for (std::size_t i = 1; i < reasonings.size(); ++i)
        EXPECT_TRUE(reasonings[i].starts_with(reasonings[i - 1])) << reasonings[i - 1] << " / " << reasonings[i];
    // There are three pieces of reasoning, so fewer than three sent items would mean that they
    // were collected rather than streamed.
    EXPECT_GE(reasonings.size(), 3u);
}

// Invocation markers are cut from the reply as their ends arrive, also when a marker is split
// across pieces; the IDE never sees a whole one.
TEST_F(ClientLoopTest, InvocationMarkersAreCutFromTheReplyAsItStreams) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    // Joined, the reply has two closed markers and one that never closes. Cutting the closed ones
    // leaves "a ", " b " and "c", hence the two spaces after the a; the open one stays as plain
    // text.
    models->reply({output("a <invoked_"), output("by>x</invok"), output("ed_by> b <invo"),
                   output("ked_by>y</invoked_by>c"), output(" <invoked_by>open"), done()});

    ASSERT_TRUE(execute());
    std::vector<std::string> thoughts;
    {
        std::lock_guard lock(channel->m);
        for (const auto& s : channel->sent)
            if (s.plan_item && !s.plan_item->thought.empty()) thoughts.push_back(s.plan_item->thought);
    }
    // Only the closing marker is looked for: an opening one may be shown for a while, because its
    // end may not have arrived yet.
    for (const auto& t : thoughts) EXPECT_EQ(t.find("</invoked_by>"), std::string::npos) << t;
    ASSERT_FALSE(thoughts.empty());
    EXPECT_EQ(thoughts.back(), "a  b c <invoked_by>open");
    auto items = channel->items();
    ASSERT_FALSE(items.empty());
    // The finish made from the plain answer uses the cut text too, so markers do not come back
    // through the summary.
    EXPECT_EQ(json::to_text(items.back().tool_call_info.params), R"({"summary":"a  b c <invoked_by>open"})");
}

// A call must run as soon as it is complete in the stream, not when the reply ends. The stream
// gives the first part, signals that it is held, and gives the rest once the gate opens.
TEST_F(ClientLoopTest, ACallRunsWhileTheReplyStillStreams) {
    auto gate = std::make_shared<Gate>();
    const std::string both = R"({"toolcalls":[{"name":"view_files","thought":"","params":{"files":["a"]}},)"
                             R"({"name":"view_files","thought":"","params":{"files":["b"]}}]})";
    // The search finds the second call by its file "b", and the 20 bytes added are just
    // {"name":"view_files". The first part thus ends with a second call that has a name but no
    // parameters yet.
    const std::string first = both.substr(0, both.find(R"({"name":"view_files","thought":"","params":{"files":["b")") + 20);
    std::deque<adapter::LLMStreamItem> before{output(first)};
    std::deque<adapter::LLMStreamItem> after{output(both.substr(first.size())), done()};
    // The stream is made only when the model is asked, and the factory holds references, so both
    // queues and the gate must live until the pass has ended.
    models->replies.push_back([&] { return std::make_unique<GatedStream>(before, after, gate); });
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});

    auto reached = gate->reached.get_future();
    // execute() blocks until the pass is over, so it runs on another thread while this one looks
    // at the state in between.
    auto pass = std::async(std::launch::async, [&] { return execute(); });
    // The records may be read only after this signal, when the loop has used up the first part and
    // waits for more.
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Held at the second call: the first has run and its item is shown, completed.
    ASSERT_EQ(tools->runs.size(), 1u);
    auto items = channel->items();
    ASSERT_GE(items.size(), 1u);
    EXPECT_EQ(result_status(items[0]), "success");
    // Opening the gate sends the rest of the second call and the end of the reply.
    ASSERT_TRUE(gate->open.try_send(boost::system::error_code()));
    ASSERT_TRUE(pass.get());
    // Two runs in all: the first call is not run again when the whole reply has been read.
    ASSERT_EQ(tools->runs.size(), 2u);
    EXPECT_EQ(json::to_text(tools->runs[1].params), R"({"files":["b"]})");
}

// A held call has three ways to go on: approved it runs, rejected it is recorded as skipped, and
// when the wait itself fails it gets a failed result. The pass succeeds in all three, and the
// model is asked again.
TEST_F(ClientLoopTest, HeldCallsWaitForTheUsersAnswer) {
    using framework::core::UserActionDecision;
    struct Case {
        const char* name;
        std::deque<TurnResult<framework::core::UserAction>> answers;
        bool ok;
        bool ran;
        bool skipped;
        std::string confirm_status;
    };
    Case cases[] = {
        {"approve", {answer(UserActionDecision::Approve)}, true, true, false, "confirmed"},
        {"reject", {answer(UserActionDecision::Reject)}, true, false, true, "skipped"},
        {"channel closed", {std::unexpected(TaskExecError::agent("Message channel closed"))}, true, false, false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, not per row, so each row calls it again to
        // start from the fixture's basic state.
        SetUp();
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        tools = std::make_shared<RecordingTools>();
        confirmation = std::make_shared<ScriptedConfirmation>();
        channel = std::make_shared<RecordingChannel>();
        // Names the tools whose calls the scripted policy holds for an answer.
        confirmation->held = {"run_command"};
        confirmation->answers = c.answers;
        models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        EXPECT_EQ(bool(execute()), c.ok);
        // A rejected call still reaches the tool runner, marked as skipped, so a recorded run
        // alone does not prove that the command ran. After a failed wait there is no record, and
        // both values are false.
        const bool ran = !tools->runs.empty() && !tools->runs[0].skipped && tools->runs[0].name == "run_command";
        const bool skipped = !tools->runs.empty() && tools->runs[0].skipped;
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(skipped, c.skipped);
        auto items = channel->items();
        ASSERT_FALSE(items.empty());
        if (!c.confirm_status.empty()) {
            ASSERT_TRUE(items[0].confirm_info);
            EXPECT_EQ(items[0].confirm_info->confirm_status, c.confirm_status);
            // The user gave the answer, so the confirmation must not look like an automatic one.
            EXPECT_FALSE(items[0].confirm_info->auto_confirm);
            EXPECT_FALSE(items[0].confirm_info->run_mode_info.run_mode);  // decision fields are dropped after the answer
        } else {
            // A failed wait records a failed result and the loop goes on.
            EXPECT_EQ(result_status(items[0]), "failed");
        }
    }
}

// A command sent into the sandbox runs there first; when the sandbox refused it, the policy is asked
// again with the refusal and the user always decides: approved, the command runs again (outside);
// declined, the sandbox's result stands and the call keeps the confirmation it had.
TEST_F(ClientLoopTest, ACommandTheSandboxRefusedWaitsForTheUserBeforeItRunsOutside) {
    using framework::core::UserActionDecision;
    struct Case {
        const char* name;
        UserActionDecision decision;
        std::size_t runs;
        std::string now_run_mode;  // of the call's confirmation in the end
    };
    const Case cases[] = {
        {"approve", UserActionDecision::Approve, 2, "out_sandbox"},
        {"reject", UserActionDecision::Reject, 1, "in_sandbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        confirmation = std::make_shared<ScriptedConfirmation>();
        channel = std::make_shared<RecordingChannel>();
        auto context = std::make_shared<chat::AgentContext>();
        context->kv_store->values["toolcall_run_command_in_sandbox_"] = "1";
        plan.agent_context = context;
        // The policy is asked twice. Without a prior refusal it lets the command into the sandbox
        // unasked; with one it demands the user's answer and names the run outside the sandbox.
        confirmation->decide = [](const std::string&, const std::optional<bj::value>& prior) {
            ManualConfirmDecision d;
            d.need_manual_confirm = prior.has_value();
            d.fields.now_run_mode = prior ? "out_sandbox" : "in_sandbox";
            if (prior) d.fields.block_level = "sandbox_execute_failure";
            return d;
        };
        confirmation->answers.push_back(answer(c.decision));
        // The first run returns this refusal. The loop must hand the same value to the policy's
        // second question, which is checked below.
        tools->retry_confirms.push_back(bj::value(bj::object{{"refused", true}}));
        models->reply({output(call_json("run_command", R"({"command":"touch /x"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        ASSERT_TRUE(execute());
        std::size_t runs = 0;
        // Only real runs of the command count. Approval gives two, one in the sandbox and one
        // outside; a rejection leaves the first alone.
        for (const auto& r : tools->runs) runs += r.name == "run_command" && !r.skipped;
        EXPECT_EQ(runs, c.runs);
        ASSERT_EQ(confirmation->priors.size(), 2u);
        EXPECT_FALSE(confirmation->priors[0]);
        EXPECT_EQ(confirmation->priors[1], std::optional<bj::value>(bj::object{{"refused", true}}));
        // The one scripted answer has been used, so the user was really asked in both rows.
        EXPECT_TRUE(confirmation->answers.empty());
        // The refusal went to the IDE unconfirmed; the call ends confirmed either way.
        bool asked_outside = false;
        // Each match overwrites the flag, so the last item with this block level decides. No item
        // sent after the answer may therefore show that level as confirmed.
        for (const auto& sent : channel->sent)
            if (sent.plan_item && sent.plan_item->confirm_info &&
                sent.plan_item->confirm_info->run_mode_info.block_level == std::optional<std::string>("sandbox_execute_failure"))
                asked_outside = sent.plan_item->confirm_info->confirm_status == "unconfirmed";
        EXPECT_TRUE(asked_outside);
        auto items = channel->items();
        ASSERT_FALSE(items.empty());
        ASSERT_TRUE(items[0].confirm_info);
        EXPECT_EQ(items[0].confirm_info->confirm_status, "confirmed");
        // After approval the confirmation tells of the run outside. After a rejection it goes back
        // to the policy's first decision, as that is the run whose result stands.
        EXPECT_EQ(items[0].confirm_info->run_mode_info.now_run_mode, std::optional<std::string>(c.now_run_mode));
    }
}

// The IDE must learn that a call is held with the first item that has a confirmation. If an
// earlier item left this out, the command would look free to run until the question arrived.
TEST_F(ClientLoopTest, TheFirstSentPlanItemOfAHeldCallIsUnconfirmed) {
    confirmation->held = {"run_command"};
    confirmation->answers.push_back(answer(framework::core::UserActionDecision::Approve));
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    std::optional<chat::MessageConfirmInfo> first;
    // The messages are searched in the order they were sent, since the final state of the item
    // would show only the confirmed call.
    for (const auto& s : channel->sent)
        if (s.plan_item && s.plan_item->confirm_info) {
            first = s.plan_item->confirm_info;
            break;
        }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->confirm_status, "unconfirmed");
    // Before the answer the item still has the policy's run mode, which the IDE needs for its
    // question; afterwards it is dropped.
    EXPECT_EQ(first->run_mode_info.run_mode, std::optional<std::string>("alwaysAsk"));
}

// Each row ends the model's stream in another way and names the error that must come out. The loop
// gives its own codes for a missing end (992), an empty reply (991) and a stall (993), while an
// output limit keeps the code 987 of its event.
TEST_F(ClientLoopTest, StreamEndingsAndErrorEvents) {
    struct Case {
        const char* name;
        std::function<void(ScriptedModels&, MemoryHistory&)> script;
        bool preset;
        TaskExecError::Kind kind;
        std::int32_t code;
    };
    Case cases[] = {
        {"no done", [](ScriptedModels& m, MemoryHistory&) { m.reply({output(call_json("view_files", "{}"))}); }, false,
         TaskExecError::Kind::LLMRemoteError, 992},
        {"empty text", [](ScriptedModels& m, MemoryHistory&) { m.reply({output(""), done()}); }, false,
         TaskExecError::Kind::LLMRemoteError, 991},
        {"stalled preset",
         [](ScriptedModels& m, MemoryHistory&) {
             m.replies.push_back([] { return std::make_unique<StalledStream>(); });
         },
         true, TaskExecError::Kind::LLMRemoteError, 993},
        {"output limit", [](ScriptedModels& m, MemoryHistory&) { m.reply({output("{"), error_event(987, "length")}); },
         false, TaskExecError::Kind::LLMRemoteError, 987},
        {"too long, not compressed",
         [](ScriptedModels& m, MemoryHistory& h) {
             // The event 4026 means that the prompt is too long. The loop asks the history to
             // compress itself, and when that reports no success the pass ends without a second
             // request.
             h.compressions = {false};
             m.reply({error_event(4026, "too long")});
         },
         false, TaskExecError::Kind::PromptTokenExceedLimit, 0},
        {"too long three times",
         [](ScriptedModels& m, MemoryHistory& h) {
             // Every compression succeeds here, yet the third refusal in a row ends the pass, so a
             // prompt that stays too long cannot keep it going for ever.
             h.compressions = {true, true, true};
             for (int i = 0; i < 3; ++i) m.reply({error_event(4026, "too long")});
         },
         false, TaskExecError::Kind::PromptTokenExceedLimit, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        c.script(*models, *history);
        // Set in both directions for each row, or the preset flag of the stalled row would stay on
        // for the rows after it.
        set_model([&](model::CustomModel& m) { m.is_preset = c.preset; });
        auto result = execute();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << task::debug_text(result.error());
        // The code counts for remote errors; a prompt over the limit is told by its kind alone and
        // leaves the code at 0.
        EXPECT_EQ(result.error().code, c.code);
    }
}

// A failure item of the model's stream keeps the code it carries, as on the v3 road; one without a
// code is the system's own failure.
TEST_F(ClientLoopTest, AStreamFailureKeepsItsCode) {
    struct Case {
        const char* name;
        std::int32_t code;
        std::int32_t status;
    };
    const Case cases[] = {{"coded", 985, 985}, {"without a code", 0, 8000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        // This failure takes the place of a stream item, unlike the error events above, which are
        // ordinary events that carry a code.
        http::HTTPRequestError failure;
        failure.code = c.code;
        failure.message = "Custom model returns failure Transport error: cut";
        // Text has already arrived when the stream fails. The partial reply must not be taken for
        // an answer.
        models->reply({output("part"), adapter::LLMStreamItem(std::unexpected(failure))});
        auto result = execute();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TaskExecError::Kind::ModelError) << task::debug_text(result.error());
        // The kind is the same in both rows, so the status code is what tells them apart: 985 is
        // kept, and 0 becomes 8000000. The message passes through unchanged.
        auto status = task::serialize_task_error(result.error());
        EXPECT_EQ(status.code, c.status);
        EXPECT_EQ(status.message, "Custom model returns failure Transport error: cut");
    }
}

// A reply cut at the output limit: the call being written goes on when its tool allows it, and the
// next request carries its result; any other cut ends the pass with 987.
TEST_F(ClientLoopTest, ACallCutAtTheOutputLimitGoesOnWhenItsToolAllows) {
    // The text stops inside the content string, with no closing quote or brace, just as a reply
    // cut at the limit would.
    const std::string cut_write = R"({"toolcall":{"name":"write_to_file","thought":"t","params":{"file_path":"b.txt","content":"part)";
    struct Case {
        const char* name;
        bool native;
        std::deque<adapter::LLMStreamItem> reply;
        bool continuation_fails;
        std::vector<std::string> ran;  // the runs before the diagnostics; empty: the pass fails with 987
        bool marked;                   // the cut write carries the continuation's mark
    };
    Case cases[] = {
        {"text, continuable", false, {output(cut_write), error_event(987, "length")}, false,
         {"write_to_file"}, true},
        {"native, continuable after a whole call", true,
         {output("", {delta(0, "call_view_01", "view_files", R"({"files":["a.txt"]})")}),
          output("", {delta(1, "call_write_01", "write_to_file", R"({"file_path":"b.txt","content":"part)")}),
          error_event(987, "length")},
         false, {"view_files", "write_to_file"}, true},
        {"continuation fails", false, {output(cut_write), error_event(987, "length")}, true,
         {"write_to_file"}, false},
        {"native, not continuable", true,
         {output("", {delta(0, "call_view_01", "view_files", R"({"files":["a.t)")}), error_event(987, "length")},
         false, {}, false},
        {"text without a call", false, {output(R"({"toolcall":{"na)"), error_event(987, "length")}, false, {}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        tools = std::make_shared<RecordingTools>();
        // Only a tool listed here may go on with a cut call. In the row that cuts view_files the
        // same ending is therefore an error.
        tools->continuable = {"write_to_file"};
        tools->continuation_fails = c.continuation_fails;
        set_model([&](model::CustomModel& m) {
            m.extra_config = model::ModelExtraConfig{};
            m.extra_config->native_function_call = c.native;
        });
        models->reply(c.reply);
        // The closing reply must fit the mode: plain text ends a native run, while text mode needs
        // a finish call in JSON.
        if (c.native)
            models->reply({output("done it"), done()});
        else
            models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        std::vector<std::string> ran;
        // Points into the list of runs, which no longer changes once execute() has returned.
        const RunRecord* write = nullptr;
        for (const auto& r : tools->runs) {
            // The finish after a write asks for diagnostics. That run follows from the edit and
            // not from the cut, so it is left out of the comparison.
            if (r.name == "special_get_diagnostics_after_finish") continue;
            ran.push_back(r.name);
            if (r.name == "write_to_file") write = &r;
        }
        EXPECT_EQ(ran, c.ran);
        // An empty list stands for the rows that must fail. The error then comes straight after
        // the cut, without another request.
        if (c.ran.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, TaskExecError::Kind::LLMRemoteError);
            EXPECT_EQ(result.error().code, 987);
            EXPECT_EQ(models->requests.size(), 1u);
            continue;
        }
        ASSERT_TRUE(result) << task::debug_text(result.error());
        ASSERT_NE(write, nullptr);
        // The write runs with the text received before the cut, also in the row where the
        // continuation fails.
        EXPECT_EQ(write->params.at("content"), "part");
        // The mark tells that the content is unfinished. When the continuation fails the call runs
        // without it, as an ordinary write.
        EXPECT_EQ(write->params.as_object().contains("need_continue_write"), c.marked);
        ASSERT_EQ(models->requests.size(), 2u);
        EXPECT_NE(request_text(models->requests[1]).find("result of write_to_file"), std::string::npos);
    }
}

// A prompt refused as too long is no failure if the history can shrink: the loop compresses it and
// asks again within the same pass. The two requests are the refused one and the retry.
TEST_F(ClientLoopTest, ACompressedTooLongPromptIsRetried) {
    history->compressions = {true};
    models->reply({error_event(4026, "too long")});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    EXPECT_EQ(models->requests.size(), 2u);
}

// A complete reply with broken JSON goes through up to two repairs. Missing ends are closed
// locally at no cost; JSON of the wrong shape costs one extra request, but only if the text begins
// like JSON. Prose does not, so it fails after a single request.
TEST_F(ClientLoopTest, BrokenJsonOfACompleteReply) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> repair_answer;
        std::size_t requests;  // model requests of the first turn
        bool runs;
        TaskExecError::Kind kind;
    };
    Case cases[] = {
        {"truncated, locally repaired", R"({"toolcall":{"name":"view_files","thought":"","params":{"files":["a"])", {},
         1, true, TaskExecError::Kind::SystemError},
        {"undecodable, the model fixes it", R"({"toolcall":{"name":3}})", call_json("view_files", R"({"files":["a"]})"), 2, true,
         TaskExecError::Kind::SystemError},
        {"undecodable, the model fails", R"({"toolcall":{"name":3}})", std::string("still {"), 2, false,
         TaskExecError::Kind::LLMInvalidJSONShouldFixError},
        {"prose", "I will look at the files.", {}, 1, false, TaskExecError::Kind::LLMInvalidJSONShouldFixError},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        models->reply({output(c.reply), done()});
        // The repair answer must be queued between the broken reply and the finish, because the
        // loop asks for it before it goes on to the next turn.
        if (c.repair_answer) models->reply({output(*c.repair_answer), done()});
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        // Viewing a file edits nothing, so no diagnostics run follows and a single record means
        // that the repaired call ran.
        EXPECT_EQ(tools->runs.size() == 1, c.runs);
        if (c.runs) {
            EXPECT_TRUE(result);
            if (c.repair_answer) {
                // The usage tells a repair request from a normal turn.
                EXPECT_EQ(models->requests[1].usage, model::LLMCallFrom::plan_fix_json);
            }
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
            // Checked only for failing rows. When the call runs, the finish takes another request
            // on top of this number.
            EXPECT_EQ(models->requests.size(), c.requests);
        }
    }
}

// With both flags set, equal calls first bring a warning to the model and then end the pass. The
// third repeat still runs, with the reminder added; the fifth is refused.
TEST_F(ClientLoopTest, TheSameCallRepeatedGetsAReminderThenStops) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->stop_duplicated_tool_calls = true;
        m.extra_config->enable_duplicated_tool_calls_reminder = true;
    });
    // One reply more than needed is queued, so the pass ends because of the guard and not for lack
    // of replies.
    for (int i = 0; i < 6; ++i) models->reply({output(call_json("view_files", R"({"files":["a"]})")), done()});
    auto result = execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::StopDupToolCall);
    EXPECT_EQ(result.error().message, "use the same tool calls more than 5 times");
    // A failed pass is recorded as a failed request.
    EXPECT_EQ(history->exceptions, (std::vector<std::uint8_t>{0}));
    // The fifth call is stopped before it reaches the tool runner, hence five requests but only
    // four runs.
    EXPECT_EQ(tools->runs.size(), 4u);
    ASSERT_EQ(models->requests.size(), 5u);
    const std::string reminder = "has been called 3 times repeatedly";
    // The request at index 2 follows two runs and has no reminder yet; the one at index 3 follows
    // the third call and is the first to hold it.
    EXPECT_EQ(request_text(models->requests[2]).find(reminder), std::string::npos);
    EXPECT_NE(request_text(models->requests[3]).find(reminder), std::string::npos);
}

// The first finish does not end the run here: diagnostics are taken, and their problem goes to the
// model in a third request. The second finish ends the run without asking again, or a problem that
// stays could hold the loop for ever.
TEST_F(ClientLoopTest, FinishAfterEditsAsksForDiagnosticsOncePerRun) {
    tools->diagnostics = parse_json(R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"unused variable","severity":1}])");
    models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
    ASSERT_TRUE(execute());
    std::vector<std::string> names;
    for (const auto& r : tools->runs) names.push_back(r.name);
    ASSERT_EQ(names, (std::vector<std::string>{"write_to_file", "special_get_diagnostics_after_finish"}));
    // The call is recorded with place and range only. The message and severity belong to its
    // result, which is how "unused variable" gets into the last request.
    EXPECT_EQ(json::to_text(tools->runs[1].params),
              R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2}}])");
    // The diagnostics call's item is never shown.
    for (const auto& item : channel->items())
        EXPECT_NE(item.tool_call_info.name, "special_get_diagnostics_after_finish");
    ASSERT_EQ(models->requests.size(), 3u);
    EXPECT_NE(request_text(models->requests[2]).find("unused variable"), std::string::npos);
}

// The user's lint setting and the model's switch decide the diagnostics after a finish; the
// environment's force switch overrides the model's, compared exactly.
class UserLintSetting final : public user_configuration::ConfigurationService {
public:
    std::optional<bool> enabled;  // none: the read fails
    asio::awaitable<user_configuration::EntityResult> update(chat::AgentContext,
                                                             user_configuration::UserConfigurationEntity e) override {
        co_return e;
    }
    asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id(chat::AgentContext, std::string) override {
        // An unset value makes the read itself fail, which is different from a setting that was
        // read and is off.
        if (!enabled) co_return std::unexpected(user_configuration::ConfigurationError{user_configuration::ConfigurationError::Kind::system, "store closed", {}});
        user_configuration::UserConfigurationEntity e;
        e.configuration.lint_error_autofix.enabled = *enabled;
        co_return e;
    }
    asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext c, std::string id) override {
        // Both ways of reading give the same setting, so it does not matter which one the loop
        // uses.
        co_return co_await get_conf_by_user_id(std::move(c), std::move(id));
    }
};

// The user's setting comes first: switched off, it stops the diagnostics even when they are
// forced. The force switch only overrides the model's flag and works with the exact text "true",
// so "TRUE" has no effect. A setting that cannot be read counts as on.
TEST_F(ClientLoopTest, TheDiagnosticsAfterAFinishFollowTheUserAndTheModel) {
    struct Case {
        const char* name;
        std::optional<bool> user_lint;
        bool model_disables;
        const char* force;  // the environment's switch; null: unset
        bool diagnoses;
    };
    const Case cases[] = {
        {"user on", true, false, nullptr, true},
        {"user off", false, false, nullptr, false},
        {"setting unreadable counts as on", std::nullopt, false, nullptr, true},
        {"model disables", true, true, nullptr, false},
        {"model disables, forced", true, true, "true", true},
        {"model disables, force not exactly true", true, true, "TRUE", false},
        {"user off, forced", false, false, "true", false},
    };
    const char* force_name = "VEMO_FORCE_LINT_ERROR_FIX_ONCE_AFTER_FINISH";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Environment variables belong to the whole process, so each row sets or clears the switch
        // itself and does not rely on the row before. The last line clears it for the tests that
        // follow.
        if (c.force) setenv(force_name, c.force, 1);
        else unsetenv(force_name);
        auto setting = std::make_shared<UserLintSetting>();
        setting->enabled = c.user_lint;
        configuration = setting;
        set_model([&](model::CustomModel& m) {
            m.extra_config = model::ModelExtraConfig{};
            m.extra_config->v2_disable_lint_error_after_finish = c.model_disables;
        });
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        // The tools always report a problem, so a missing third request can only mean that the
        // diagnostics were not asked for.
        tools->diagnostics = parse_json(R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"unused variable","severity":1}])");
        models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
        ASSERT_TRUE(execute());
        const bool diagnosed = tools->runs.size() == 2 && tools->runs[1].name == "special_get_diagnostics_after_finish";
        EXPECT_EQ(diagnosed, c.diagnoses);
        // With diagnostics the first finish is followed by another turn, which makes three
        // requests. Without them it ends the run after two, and the last reply stays unused.
        EXPECT_EQ(models->requests.size(), c.diagnoses ? 3u : 2u);
    }
    unsetenv(force_name);
}

// The prompt's top must stay below the model's limit; a user input over the history's budget is
// refused only for the one preset model that enforces it. Nothing is saved or asked then.
TEST_F(ClientLoopTest, ThePromptsTokenChecksComeBeforeAnythingIsSaved) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> prompt_max_tokens;
        const char* model_name;
        bool preset;
        std::optional<std::uint64_t> budget;
        const char* refusal;  // the start and end of the error text; null: the pass runs
        const char* limit;
    };
    const Case cases[] = {
        {"top at the limit", 5, "m", false, std::nullopt, "System prompt token count ", " exceed limit 5"},
        {"enforcing model over budget", std::nullopt, "tarnel_m8", true, 1, "User input token count ",
         " exceed limit 1"},
        {"the same model not preset", std::nullopt, "tarnel_m8", false, 1, nullptr, nullptr},
        {"any other model over budget", std::nullopt, "m", true, 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three fields are set for every row, so the limit of 5 from the first row does not
        // reach the others.
        set_model([&](model::CustomModel& m) {
            m.prompt_max_tokens = c.prompt_max_tokens;
            m.model_name = c.model_name;
            m.is_preset = c.preset;
        });
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        // A budget of 1 is exceeded by the fixture's input, so rows that still run show that the
        // budget was not enforced.
        history->user_input_budget = c.budget;
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        if (!c.refusal) {
            EXPECT_TRUE(result) << task::debug_text(result.error());
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TaskExecError::Kind::PromptTokenExceedLimit);
        // Only the text around the token count is compared. The count itself depends on the prompt
        // and the tokenizer and may change.
        EXPECT_TRUE(result.error().message.starts_with(c.refusal)) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with(c.limit)) << result.error().message;
        // A refused input must leave no trace: an entry saved here would come back as part of the
        // history in a later pass.
        EXPECT_TRUE(history->sources.empty());
        EXPECT_TRUE(models->requests.empty());
    }
}

// A fault in a single call must not end the pass. It becomes that call's failed result, and the
// model gets another turn.
TEST_F(ClientLoopTest, FaultsOfACallBecomeAFailedResultAndTheLoopGoesOn) {
    tools->offered.push_back("agent_finish");
    // The parameters are a JSON string where an object is needed. The reply as a whole is valid
    // JSON, so no repair starts and the fault appears only when the call is handled.
    models->reply({output(call_json("agent_finish", R"("not an object")")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    auto items = channel->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(result_status(items[0]), "failed");
    // The call failed before it was handed to the tool runner, so no run is recorded.
    EXPECT_TRUE(tools->runs.empty());
}

TEST_F(ClientLoopTest, AnEmptyHistoryGetsTheFinalInputAsItsOwnMessage) {
    // On a retry nothing is saved, so the history stays empty.
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute(RetryParams{false}));
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& messages = models->requests[0].messages;
    // Without the input as a message of its own, the request would hold only the system prompt and
    // the model would have nothing to answer.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[1].role, "user");
    // A normal pass saves "user_input" first. Here the finish is the only entry, so the retry did
    // not store the input a second time.
    EXPECT_TRUE(history->sources.size() == 1 && history->sources[0] == "finish");
}


// Events about waiting and usage are passed on while the reply is read. Their order matters to the
// IDE: an end that overtook its begin would leave a queue shown as open.
TEST_F(ClientLoopTest, QueueAndUsageEventsReachTheIdeInStreamOrder) {
    adapter::QueueBeginEvent begin;
    begin.queue_id = "q1";
    begin.queue_type = 2;
    adapter::RequestWaitInQueueEvent waiting;
    waiting.queue_id = "q1";
    waiting.position = 3;
    adapter::QueueEndEvent end;
    end.queue_id = "q1";
    adapter::FeeUsageEvent fee;
    fee.contact_type = 1;
    models->reply({adapter::LLMStreamEvent(begin), adapter::LLMStreamEvent(waiting), adapter::LLMStreamEvent(end),
                   adapter::LLMStreamEvent(fee), output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    std::vector<std::string> kinds;
    // The messages are flattened to short texts so that kind, order and content are compared at
    // once. Begin and end carry a status and position 0; the event in between has position 3 and
    // no status.
    for (const auto& m : channel->sent) {
        if (m.message_type == chat::MessageInfoType::queuing && m.event)
            kinds.push_back("queue " + m.event->queue_id + " " + std::to_string(m.event->position) +
                            (m.event->queue_status ? (*m.event->queue_status == chat::QueueStatus::begin ? " begin" : " end")
                                                   : ""));
        if (m.message_type == chat::MessageInfoType::fee_usage) kinds.push_back("fee");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"queue q1 0 begin", "queue q1 3", "queue q1 0 end", "fee"}));
}

// Prose normally ends the pass with an error. With this hint switched on it becomes a call named
// "unknown" that asks for proper JSON in the next round and carries the prose along, so the model
// gets another chance.
TEST_F(ClientLoopTest, ProseWithTheInvalidJsonHintBecomesAFixJsonCall) {
    model::ModelManager catalogue;
    model::ConfigExtraConfig flags;
    flags.enable_invalid_json_hint = true;
    // The flag is found only under the same key that the loop builds from the plan's context, the
    // function and the configuration name. With any other key the pass would fail as for ordinary
    // prose.
    catalogue.maps.model_flags[model::model_config_key(*plan.agent_context, model::RawChatFunction::builder, "cfg",
                                                       false)] = flags;
    model::SharedModelManager shared(std::move(catalogue));
    // The fixture keeps only a pointer, so the local catalogue must outlive execute().
    manager = &shared;
    models->reply({output("I will look at the files first."), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    ASSERT_EQ(models->requests.size(), 2u);  // no repair request for prose
    ASSERT_FALSE(tools->runs.empty());
    EXPECT_EQ(tools->runs[0].name, "unknown");
    EXPECT_EQ(json::to_text(tools->runs[0].params),
              R"({"intent":"FixJsonNextRound","content":"I will look at the files first."})");
}

// Holds every call of the listed tools and waits for the answer on the task's own channel.
class HeldOnTask final : public LoopConfirmation {
public:
    // The real port for decisions does the waiting, since the test is about what a stop leaves
    // behind in the task itself.
    std::shared_ptr<LoopConfirmation> task = task_decision_port();
    // A promise can be fulfilled only once, so an object of this class serves a single wait.
    std::promise<void> waiting;

    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value, std::optional<bj::value>, TurnScope,
                                                               std::string, std::string, bool) override {
        ManualConfirmDecision d;
        d.need_manual_confirm = true;
        co_return d;
    }
    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope scope, std::string id) override {
        // The signal comes just before the wait begins. The stop may therefore arrive shortly
        // before or after its start, and both must end in the same way.
        waiting.set_value();
        auto asking = task->next_decision(std::move(scope), std::move(id));
        co_return co_await std::move(asking);
    }
};

// Races a pass that waits for the user against the stop of its task. The stop must win, the wait
// must end without an answer, and the task must not keep a waiter that nobody will serve.
TEST_F(ClientLoopTest, StoppingDuringAConfirmationWaitEndsItAtOnceAndLeavesNoWaiter) {
    using namespace boost::asio::experimental::awaitable_operators;
    base::CancellationToken stop;
    // The task gets the same token that the test cancels, so the stop reaches the task as well as
    // the race below.
    auto task = framework::core::FrameworkTask::create("task-1", stop);
    auto registration = framework::core::task_registry()->register_task_control(task, "task-1");
    auto held = std::make_shared<HeldOnTask>();
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});

    ClientLoopServices services{models, history, tools, held, nullptr, nullptr, {}, {}, nullptr, nullptr};
    // Built by hand because the pass must be a coroutine that can be raced; the fixture's
    // execute() returns only when the pass is over.
    auto pass = std::make_shared<ClientLoopPass>(std::move(services));
    // The coroutine reads its captures through the lambda object. That object and the locals it
    // refers to must live until the outcome is ready, so the lambda has a name and is not called
    // as a temporary.
    auto racing = [&]() -> asio::awaitable<bool> {
        auto running = pass->execute_all_guidelines(plan, chat, channel, std::make_shared<PlanRun>(), std::nullopt);
        auto stopped = stop.cancelled();
        // The operator cancels the side that loses and resumes only when both have ended. A pass
        // that ignored the cancellation would keep the outcome from becoming ready. Index 1 means
        // that the stop came first.
        auto raced = co_await (std::move(running) || std::move(stopped));
        co_return raced.index() == 1;
    };
    auto outcome = asio::co_spawn(base::task_runtime().executor(), racing(), asio::use_future);
    // Cancelling before this signal could end the pass while it still reads the reply, and the
    // wait would not be tested at all.
    ASSERT_EQ(held->waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stop.cancel();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    // The cancelled wait must have removed itself from the task, or a later answer would go to a
    // coroutine that is gone.
    EXPECT_EQ(task.waiting_decisions(), 0u);
    // Being stopped is not an approval: the held command must not have run.
    EXPECT_TRUE(tools->runs.empty());
}

}  // namespace
}  // namespace corvo::plan
