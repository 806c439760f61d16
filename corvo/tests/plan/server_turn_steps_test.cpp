// The server-driven turn, its later steps: the stoppable run, context asks and resumes, history
// ids reported missing, the compact command, chat memory, content filtering and side-by-side tool
// calls.

#include "server_turn_support.hpp"
#include "domain/ckg/ckg_service.hpp"

namespace corvo::plan {
namespace {

// ---- the stoppable run ----

class WaitingPlans final : public SimplePlanService {
public:
    // Atomic because the service runs on the runtime's executor while the test reads the counters
    // from its own thread.
    std::atomic<int> interrupts{0};
    std::atomic<int> notices{0};
    // No test cancels this token, so start_loop stays suspended on it and a stop from outside is
    // what ends the run.
    base::CancellationToken never;
    boost::asio::awaitable<LoopResult> do_create_cloud_agent_task(PlanContext, chat::SharedChatContextEntity,
                                                                  TurnMessageSender, SharedTaskEntity) override {
        co_return LoopResult{};
    }
    boost::asio::awaitable<LoopResult> start_loop(PlanContext, chat::SharedChatContextEntity, TurnMessageSender,
                                                  SharedTaskEntity) override {
        // Keeps the loop open. If it returned at once, the run could end normally before the stop
        // arrives.
        co_await never.cancelled();
        co_return LoopResult{};
    }
    boost::asio::awaitable<std::expected<AgentInboxPollingResult, task::TaskExecError>> handle_agent_inbox_stream(
        PlanContext, chat::SharedChatContextEntity, TurnMessageSender, SharedTaskEntity, adapter::LLMEventStream,
        std::string) override {
        co_return AgentInboxPollingResult{};
    }
    // Only counts, so the test can tell one interrupt from a repeated one.
    boost::asio::awaitable<void> interrupt_task(chat::SharedChatContextEntity, SharedTaskEntity) override {
        ++interrupts;
        co_return;
    }
    boost::asio::awaitable<void> notify_turn_history_change(chat::SharedChatContextEntity, SharedTaskEntity) override {
        ++notices;
        co_return;
    }
    boost::asio::awaitable<OpenedStream> start_agent_gen_plan(PlanContext, chat::SharedChatContextEntity,
                                                              TurnStepRequest, SharedTaskEntity) override {
        // The stop test does not expect a plan stream; if one were opened, it would fail with this
        // text.
        co_return std::unexpected(task::TaskExecError::system("unused"));
    }
    http::HTTPClient agent_client(const chat::AgentContext& context) const override {
        return adapter::new_gateway_client(context);
    }
};

// The loop runs in the background while the test cancels its token. The stop has to end the run as
// an error of kind UserStopped, interrupt the task and announce the changed history, each once.
TEST(ServerTurn, AStopInterruptsTheTaskOnceAndEndsUserStopped) {
    auto plans = std::make_shared<WaitingPlans>();
    auto entity = std::make_shared<Entity>();
    auto task = task_for(plans);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    base::CancellationToken stop;
    // Spawned with a future instead of run(), which would block this thread before it could give
    // the stop.
    auto running = boost::asio::co_spawn(base::task_runtime().executor(),
                                         stoppable_start_loop(plan_context_for(entity), entity, sender, task, nullptr, stop),
                                         boost::asio::use_future);
    // Nothing waits for the loop to have started, so the stop may arrive before or during it. The
    // result has to be the same in both cases.
    stop.cancel();
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, task::TaskExecError::Kind::UserStopped);
    // The state is kept on the task, and the second call below meets the same task in it.
    EXPECT_EQ(task->state(), 1);
    EXPECT_EQ(plans->interrupts.load(), 1);
    EXPECT_EQ(plans->notices.load(), 1);

    // Already stopped: no second interrupt.
    auto again = run(stoppable_start_loop(plan_context_for(entity), entity, sender, task, nullptr, stop));
    ASSERT_FALSE(again);
    // The same task and the same cancelled token give an error again, but the counter stays at 1.
    EXPECT_EQ(plans->interrupts.load(), 1);
}

// ---- the request each step sends ----

class Sources final : public ContextObtainerService {
public:
    // Holds the names of the latest ask, as each ask overwrites the one before.
    std::vector<std::string> asked;
    bj::value input;
    // Answers in the order of the names with a value made from the name, for example "ctx of
    // rule", so a request body shows which answer it carries.
    boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names, bj::value in) override {
        // Copied, not moved, because the loop below still reads the names.
        asked = names;
        input = std::move(in);
        ObtainedContexts out;
        for (const auto& name : names) out.emplace_back(name, bj::value(bj::string("ctx of " + name)));
        co_return out;
    }
};

std::shared_ptr<SimplePlanServiceImpl> service_with_sources(const std::string& url, std::shared_ptr<Sources> sources) {
    SimplePlanServiceHooks hooks;
    // The address is captured by value, since the hook lives on in the service after this function
    // has returned.
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    hooks.context_obtainer = std::move(sources);
    // No services are passed for the first two arguments; the compact test below relies on there
    // being no history service.
    return std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
}

// Two steps share one StreamLoopInfo. The first stores the context that the server asked for, the
// second sends it in a resume of the task that the server named in the first reply.
TEST(ServerTurn, AContextAskIsAnsweredByTheSourcesAndTheNextStepResumesTheServerTaskWithIt) {
    MockBackend backend;
    // The replies are used in order: the first stream answers the create request, the second the
    // resume.
    backend.script(
        {http_test::sse({sse_event("task_created", R"({"agent_run_id":"r","task_id":"srv-9"})"),
                         sse_event("required_context", R"({"contexts":["todo_list","bogus","todo_list"]})"),
                         sse_event("obtain_context", R"({"contexts":["rule","core_memory"]})"), completion}),
         http_test::sse({completion})});
    auto sources = std::make_shared<Sources>();
    auto service = service_with_sources(backend.url(), sources);
    auto entity = std::make_shared<Entity>();
    // Set before the plan context is built, and expected again in the input that the sources
    // receive.
    entity->context.workspace_folder = "/w";
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;

    // A completion that follows an ask for context continues the loop.
    auto first = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(first) << task::debug_text(first.error());
    EXPECT_TRUE(first->need_continue);
    EXPECT_FALSE(first->task_completion);
    // Only the names of obtain_context go to the sources. Those of required_context are noted on
    // the task instead, as checked below.
    EXPECT_EQ(sources->asked, (std::vector<std::string>{"rule", "core_memory"}));
    EXPECT_EQ(sources->input.at("agent_context").at("workspace_folder"), "/w");
    // This id comes from the task_created event. The second step sends it back as the task to
    // resume.
    EXPECT_EQ(task->server_task_id(), "srv-9");
    EXPECT_EQ(task->main_agent_run_id(), std::optional<std::string>("r"));
    EXPECT_EQ(task->required_contexts(),
              (std::vector<adapter::ContextKind>{adapter::ContextKind::todo_list, adapter::ContextKind::todo_list}));

    auto second = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(second) << task::debug_text(second.error());
    EXPECT_TRUE(second->task_completion);
    // The context was used up by the resume, so a third step would not send it again.
    EXPECT_FALSE(loop_info.obtained_context);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
    EXPECT_EQ(requests[1].target, "/api/agent/v3/resume_agent_task");
    auto body = bj::parse(requests[1].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-9");
    EXPECT_EQ(body.at("agent_run_id"), "r");
    // No history id arrived in the first stream, so the resume has none to name.
    EXPECT_TRUE(body.at("last_history_id").is_null());
    const auto& extra = body.at("extra_context").as_object();
    // The keys keep the order in which the server asked for them.
    EXPECT_EQ(keys_of(extra), (std::vector<std::string>{"rule", "core_memory"}));
    EXPECT_EQ(extra.at("rule"), "ctx of rule");
}

// Both sources of a resume are set at once. The pending one is sent and cleared, while the
// obtained context has to survive the step untouched.
TEST(ServerTurn, APendingResumeWinsOverObtainedContextAndIsTakenOnce) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    // The server's task id, the agent run id and the last history id, in that order. The values
    // differ from anything the stream sends, so the body shows where they came from.
    loop_info.pending_resume = PendingResume{"srv-1", "run-7", std::string("h-3")};
    loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    // Obtained context before a completion continues the loop; it waits for the next step.
    EXPECT_TRUE(step->need_continue);
    // Still there for the next step, which is also why a plain completion does not end the loop
    // here.
    ASSERT_TRUE(loop_info.obtained_context);
    EXPECT_EQ(task->server_task_id(), "srv-1");
    // Cleared once taken, or the next step would resume the same task a second time.
    EXPECT_FALSE(loop_info.pending_resume);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/resume_agent_task");
    auto body = bj::parse(requests[0].body).as_object();
    EXPECT_EQ(body.at("task_id"), "srv-1");
    EXPECT_EQ(body.at("agent_run_id"), "run-7");
    EXPECT_EQ(body.at("last_history_id"), "h-3");
    // The waiting "rule" must not slip into this request.
    EXPECT_TRUE(body.at("extra_context").is_null());
}

// Two reasons for the next request compete here: missing history ids and a pending commit of tool
// results. The missing ids win and lead to a new generation.
TEST(ServerTurn, HistoryIdsReportedMissingGoWithOneNewGenerationInPlaceOfTheToolResults) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    loop_info.missing_history_ids = {"h1", "h2"};
    // Without the pending commit the test could not show that the missing ids go first.
    loop_info.tool_state->commit_pending = true;

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    // Cleared after one request, so the following step does not report them again.
    EXPECT_TRUE(loop_info.missing_history_ids.empty());
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A new generation, and not a commit of the tool results.
    EXPECT_EQ(requests[0].target, "/api/agent/v3/create_agent_task");
}

// The marker is 17 bytes long with its back quotes and must begin at byte 0. From
// "`command:compact`\nkeep the tests" the rest is "\nkeep the tests", which is trimmed to "keep
// the tests". A rest of white space alone gives no instruction.
TEST(ServerTurn, TheCompactCommandIsTheSeventeenBytesAtTheStartAndItsInstructionTheTrimmedRest) {
    struct Case {
        std::string text;
        bool command;
        // Absent both for a bare command and for a text that is no command, so is_compact_command
        // is needed to tell the two apart.
        std::optional<std::string> instruction;
    };
    const std::vector<Case> cases{{"`command:compact`", true, std::nullopt},
                                  {"`command:compact` \n \t", true, std::nullopt},
                                  {"`command:compact` keep the API notes", true, "keep the API notes"},
                                  {"`command:compact`\nkeep the tests", true, "keep the tests"},
                                  {" `command:compact`", false, std::nullopt},
                                  {"please `command:compact`", false, std::nullopt},
                                  {"command:compact", false, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_compact_command(c.text), c.command) << c.text;
        EXPECT_EQ(parse_compact_command(c.text), c.instruction) << c.text;
    }
    // Text parts only, joined with a line feed.
    std::vector<chat::ContentPart> parts{{0, std::string("`command:compact`")}, {1, std::string("image")},
                                         {0, std::string("only the plan")}};
    // The image part of kind 1 leaves no empty line behind. The join puts the command at the
    // start, so a following text part becomes its instruction.
    EXPECT_EQ(user_message_text(parts), "`command:compact`\nonly the plan");
}

// A compact command in the request changes where the step is sent and what it carries. The names
// in the body are derived from the model and the turn, not copied as they stand.
TEST(ServerTurn, ACompactCommandStepSendsTheCompactRequestWithItsInstruction) {
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::builder;
    entity->context.user_info.user_id = "u-1";
    // Joined and trimmed, the two parts give the instruction "keep the API notes" without the
    // spaces around it.
    entity->request_parts = {{0, std::string("`command:compact`")}, {0, std::string("  keep the API notes ")}};
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    model::CustomModel model;
    // The body gets what follows the "//", so "team//fast-model" is sent as "fast-model".
    model.config_name = "team//fast-model";
    // Split at the version ending: "fast-model" goes out as the model name and "v2" as the agent
    // version.
    model.model_name = "fast-model-v2";
    auto plan_context = plan_context_for(entity, model);
    StreamLoopInfo loop_info;
    // Set to show that the compact request also uses up the missing ids instead of leaving them
    // for the next step.
    loop_info.missing_history_ids = {"h1"};

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    EXPECT_TRUE(step->task_completion);
    EXPECT_TRUE(loop_info.missing_history_ids.empty());
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/v3/compact");
    // The compact request has to go out without this header.
    EXPECT_FALSE(requests[0].header("x-ide-dsl"));
    auto body = bj::parse(requests[0].body).as_object();
    // Counts the keys of the whole body, so a key added to or taken from the request has to be
    // reflected here.
    EXPECT_EQ(keys_of(body).size(), 25u);  // the decoupling key left out
    // The key order is part of the check, and a key without a value is still written, as null.
    EXPECT_EQ(keys_of(body).front(), "agent_id");
    EXPECT_TRUE(body.at("agent_id").is_null());
    EXPECT_EQ(body.at("additional_instruction"), "keep the API notes");
    EXPECT_EQ(body.at("config_name"), "fast-model");
    EXPECT_EQ(body.at("model_name"), "fast-model");
    EXPECT_EQ(body.at("agent_version"), "v2");
    EXPECT_EQ(body.at("conversation_id"), "s1");
    // The session id is the turn's "u1". The user id below differs from it by a hyphen, so a
    // mix-up of the two would show.
    EXPECT_EQ(body.at("session_id"), "u1");
    EXPECT_EQ(body.at("user_id"), "u-1");
    EXPECT_TRUE(body.at("missing_history").is_null());  // no history service to load them from
}

// ---- the new generation's prompt variables and the step's chat memory switches ----

TEST(ServerTurn, ANewGenerationSendsTheTurnsFilledPromptVariablesAndLogsTheChatMemorySwitches) {
    // One reply is enough, as the test makes a single generation request and ends with its
    // completion.
    MockBackend backend;
    backend.script({http_test::sse({completion})});
    auto service = service_for(backend.url());
    auto entity = std::make_shared<Entity>();
    entity->type = AgentType::chat;
    // Given as a list, but sent as the single variable workspace_folder.
    entity->context.workspace_folders = std::vector<std::string>{"/w/project"};
    entity->request_parts = {{0, std::string("explain this")}};
    entity->input->user_query =
        std::vector<chat::StandardChatMessagePart>{chat::TextPart{base::SharedValue<std::string>("explain this")}};
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    plan_context.user_query = *entity->input->user_query;
    // A copy of the context, so it has to be made after the workspace folders are set.
    plan_context.agent_context = std::make_shared<const chat::AgentContext>(entity->context);

    // Starts before the step, because it has to catch a line that is logged while the request is
    // being built.
    http_test::LogCapture log;
    StreamLoopInfo loop_info;
    PromptInputsRequest inputs;
    // The variables are prepared from the same context, entity and query as the plan, so they
    // describe the turn that is sent.
    inputs.agent_context = entity->context;
    inputs.chat_context = entity;
    inputs.user_query = plan_context.user_query;
    auto prepared = run(prompt_render::prepare_system_prompt(nullptr, {}, prepare_request_of(std::move(inputs))));
    ASSERT_TRUE(prepared);
    // The step takes the variables from the loop state; they have to be in place before the call.
    loop_info.prompt_variables = std::move(*prepared);
    // Calls the generation step directly, without run_plan_item, so the variables prepared above
    // are the ones in use.
    auto outcome = run(call_server_generate_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(outcome) << task::debug_text(outcome.error());
    // The text stops at "Some(" because the switch itself depends on the configuration the test
    // runs with.
    EXPECT_TRUE(log.contains("[run_plan_item] caller=simple_service_v2::call_server_generate_plan_item, "
                             "enable_chat_memory_user_config=Some("))
        << log.text();

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = bj::parse(requests[0].body).as_object();
    // The variables travel as JSON text inside the JSON body, so they have to be parsed a second
    // time.
    const auto& text = body.at("render_context").at("variables").as_string();
    auto variables = bj::parse(text).as_object();
    EXPECT_EQ(variables.at("agent_type"), "chat");
    EXPECT_EQ(variables.at("is_in_chat_mode"), true);
    EXPECT_EQ(variables.at("workspace_folder"), "/w/project");
    EXPECT_EQ(variables.at("is_in_plan_v2"), true);
}

// With chat memory on (here: the IDE's configuration cannot be read, which leaves it on), a resume
// carries the user's memory files beside the obtained context.
TEST(ServerTurn, AResumeCarriesTheChatMemoryContextWhenChatMemoryApplies) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name over the X characters, so it needs a string of its own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "corvo-plan-memory-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "memory");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first step reads it.
    std::ofstream(root / "memory" / "user_profile.md") << "prefers short answers";
    ::setenv("KESTO_USER_DATA_DIR", root.c_str(), 1);

    MockBackend backend;
    backend.script({http_test::sse({completion}), http_test::sse({completion})});
    auto service = service_with_sources(backend.url(), std::make_shared<Sources>());
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    // The first step resumes with obtained context and the second with a pending resume, to cover
    // both ways into the same request.
    loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};
    auto obtained = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    // Set after the first step has finished, as it would otherwise win over the obtained context.
    loop_info.pending_resume = PendingResume{"srv-1", "run-7", std::nullopt};
    auto pending = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ::unsetenv("KESTO_USER_DATA_DIR");
    // The variable and the directory are removed before the assertions. A failed assertion leaves
    // the test at once and would pass both on to later tests.
    fs::remove_all(root);
    ASSERT_TRUE(obtained) << task::debug_text(obtained.error());
    ASSERT_TRUE(pending) << task::debug_text(pending.error());

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/api/agent/v3/resume_agent_task");
        auto extra = bj::parse(request.body).as_object().at("extra_context");
        ASSERT_TRUE(extra.is_object()) << request.body;
        EXPECT_EQ(extra.at("chat_memory_context").at("user_profile").at("memory_content"), "prefers short answers")
            << request.body;
    }
    // The memory is added beside the obtained context and does not replace it.
    EXPECT_EQ(bj::parse(requests[0].body).at("extra_context").at("rule"), "kept");
    // A pending resume brings no context of its own, so the memory is the single entry.
    EXPECT_EQ(bj::parse(requests[1].body).at("extra_context").as_object().size(), 1u);
}

// Every refusal of the content filter ends the step with code 4410 and its own text.
TEST(ServerTurn, AContentFilterRefusalIsCode4410WithItsText) {
    namespace ce = context_enricher;
    // One row for each kind of refusal, and one more with an empty rule and detail: the quotes
    // stay, so the text keeps its shape.
    const std::pair<ce::ContentFilterError, std::string> cases[] = {
        {ce::RuleSyncFailed{"tenant rules unreachable"}, "Rule sync failed: tenant rules unreachable"},
        {ce::ContentBlocked{"secrets", "an API key"}, "Content blocked by rule 'secrets', detail: 'an API key'"},
        {ce::ContentDesensitized{"pii"}, "Content desensitized by rule 'pii'"},
        {ce::FilterTimeout{"slow rule"}, "Filter timeout for rule 'slow rule'"},
        {ce::FilterError{"bad pattern"}, "Filter error: bad pattern"},
        {ce::NoSecurityRules{}, "No security rules found"},
        {ce::ContentBlocked{"", ""}, "Content blocked by rule '', detail: ''"},
    };
    for (const auto& [refusal, text] : cases) {
        // The refusal is reported as a remote model error, so code that handles such errors sees
        // it with this code and text.
        auto error = content_filter_error(refusal);
        EXPECT_EQ(error.kind, task::TaskExecError::Kind::LLMRemoteError) << text;
        EXPECT_EQ(error.code, 4410) << text;
        EXPECT_EQ(error.message, text);
    }
}

// ---- chat memory ----

class RecordingLongMemory final : public AgentLongMemoryService {
public:
    // One record serves both operations. An overview leaves force_update false and user_input_id
    // empty.
    struct Call {
        std::string operation;
        std::string id;
        std::string chat_session_id;
        std::vector<std::string> history_ids;
        bool force_update = false;
        std::string user_input_id;
    };
    std::vector<Call> calls;
    // Records and returns at once, so the step under test does not wait for any memory work.
    void fetch_message_overview(std::string message_id, const PlanContext& plan_context,
                                std::vector<std::string> history_ids) override {
        calls.push_back({"overview", std::move(message_id), plan_context.chat_session_id, std::move(history_ids), false,
                         ""});
    }
    void fetch_topics_memory(std::string session_id, const PlanContext& plan_context,
                             std::vector<std::string> history_ids, bool force_update,
                             std::string user_input_id) override {
        // The plan context is passed by reference, so the session id is copied out of it during
        // the call.
        calls.push_back({"topics", std::move(session_id), plan_context.chat_session_id, std::move(history_ids),
                         force_update, std::move(user_input_id)});
    }
};

// Three triggers arrive in one stream before the completion. Two start an operation, the third
// names an unknown scene and is logged, and in no case does the step stop reading.
TEST(ServerTurn, AChatMemoryTriggerStartsTheOperationOfItsSceneAndTheStepReadsOn) {
    MockBackend backend;
    backend.script({http_test::sse(
        {sse_event("chat_memory_trigger", R"({"chat_memory_scene":"summarize_message","force_update":false})"),
         sse_event("chat_memory_trigger", R"({"chat_memory_scene":"extract_topics_and_update_memory","force_update":true})"),
         sse_event("chat_memory_trigger", R"({"chat_memory_scene":"SUMMARIZE_MESSAGE"})"), completion})});
    auto memory = std::make_shared<RecordingLongMemory>();
    SimplePlanServiceHooks hooks;
    const std::string url = backend.url();
    hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
    hooks.long_memory = memory;
    std::vector<std::string> asked_sessions;
    // Holds a reference to the local list, so the list has to outlive the service's use of the
    // hook.
    hooks.history_ids = [&asked_sessions](chat::AgentContext,
                                          std::string session) -> boost::asio::awaitable<std::vector<std::string>> {
        asked_sessions.push_back(session);
        co_return std::vector<std::string>{"srv-1", "srv-2"};
    };
    // Default switches keep the test independent of the configuration on the machine.
    hooks.chat_memory_switches = [](std::optional<model::ApplicationConfig>, chat::AgentContext,
                                    bool) -> boost::asio::awaitable<ChatMemorySwitches> { co_return ChatMemorySwitches{}; };
    auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
    auto entity = std::make_shared<Entity>();
    auto task = task_for(service);
    std::vector<std::string> task_ids;
    // More than the 200 ids that are passed on, so that the cut can be seen.
    for (int i = 0; i < 250; ++i) {
        task_ids.push_back("h" + std::to_string(i));
        task->append_history_id(task_ids.back());
    }
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    auto plan_context = plan_context_for(entity);
    StreamLoopInfo loop_info;
    http_test::LogCapture log;

    auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
    ASSERT_TRUE(step) << task::debug_text(step.error());
    EXPECT_TRUE(step->task_completion);
    // The scene in capitals starts nothing, since scene names are matched by case.
    ASSERT_EQ(memory->calls.size(), 2u);
    const auto& overview = memory->calls[0];
    EXPECT_EQ(overview.operation, "overview");
    EXPECT_EQ(overview.id, "m1");
    EXPECT_EQ(overview.chat_session_id, "s1");
    // Of 250 ids the last 200 go out, h50 to h249: 250 - 200 = 50 is where the range starts, and
    // the order is kept.
    EXPECT_EQ(overview.history_ids, std::vector<std::string>(task_ids.begin() + 50, task_ids.end()));
    const auto& topics = memory->calls[1];
    EXPECT_EQ(topics.operation, "topics");
    EXPECT_EQ(topics.id, "m1");
    // The topics use the ids from the history hook and not the ids collected on the task, which
    // the overview uses.
    EXPECT_EQ(topics.history_ids, (std::vector<std::string>{"srv-1", "srv-2"}));
    EXPECT_TRUE(topics.force_update);
    EXPECT_EQ(topics.user_input_id, "u1");
    // Once for the new generation's request, once for the topics.
    EXPECT_EQ(asked_sessions, (std::vector<std::string>{"s1", "s1"}));
    EXPECT_TRUE(log.contains("handle_chat_memory_trigger_event: scene=extract_topics_and_update_memory, force_update=true"));
    EXPECT_TRUE(log.contains("Unknown chat_memory_scene: SUMMARIZE_MESSAGE"));

    // Fewer ids than the limit are returned whole, and an empty list stays empty.
    EXPECT_EQ(last_history_ids({"a", "b"}, 200), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(last_history_ids({}, 200).empty());
}

// The memory is loaded only when the switch is known to be on. Off and unknown give the same
// request, but the log line tells them apart.
TEST(ServerTurn, WithChatMemoryOnAResumeCarriesTheChatMemoryBesideWhatItCarriesAlready) {
    const bj::value memory_context = bj::parse(R"({"user_profile":{"memory_content":"p","memory_file_path":"/m/u","updated_at":1}})");
    struct Case {
        const char* name;
        // Absent means that the user's setting is unknown, which must not count as on.
        std::optional<bool> switch_on;
        bool pending;
        bj::value extra;  // the resume's extra_context
        // Separate from the body check, so a load whose result is thrown away would be noticed
        // too.
        int loads;
    };
    const std::vector<Case> cases{
        {"pending, on", true, true, bj::object{{"chat_memory_context", memory_context}}, 1},
        {"obtained, on", true, false, bj::object{{"rule", "kept"}, {"chat_memory_context", memory_context}}, 1},
        {"pending, off", false, true, nullptr, 0},
        {"pending, unknown", std::nullopt, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        MockBackend backend;
        backend.script({http_test::sse({completion})});
        SimplePlanServiceHooks hooks;
        const std::string url = backend.url();
        hooks.client = [url](const chat::AgentContext&) { return agent_client(url); };
        std::vector<bool> upgrades;
        // The switch is captured by value and the list by reference: the hook reads the one and
        // reports into the other.
        hooks.chat_memory_switches = [&upgrades, on = c.switch_on](std::optional<model::ApplicationConfig>,
                                                                   chat::AgentContext, bool upgrade)
            -> boost::asio::awaitable<ChatMemorySwitches> {
            upgrades.push_back(upgrade);
            co_return ChatMemorySwitches{on, false};
        };
        int loads = 0;
        // Returns a fixed context, so the body can be compared as a whole.
        hooks.chat_memory_load = [&loads, memory_context](chat::AgentContext, std::string)
            -> boost::asio::awaitable<std::optional<bj::value>> {
            ++loads;
            co_return memory_context;
        };
        auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
        auto entity = std::make_shared<Entity>();
        auto task = task_for(service);
        StreamLoopInfo loop_info;
        // One of the two is set, never both, so each row shows what its own kind of resume
        // carries.
        if (c.pending)
            loop_info.pending_resume = PendingResume{"srv-1", "run-7", std::nullopt};
        else
            loop_info.obtained_context = ObtainedContexts{{"rule", bj::value("kept")}};
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto plan_context = plan_context_for(entity);
        http_test::LogCapture log;
        auto step = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(step) << c.name << ": " << task::debug_text(step.error());
        EXPECT_EQ(loads, c.loads) << c.name;
        // The switches are asked for once in the step, with the upgrade flag set.
        EXPECT_EQ(upgrades, std::vector<bool>{true}) << c.name;
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].target, "/api/agent/v3/resume_agent_task");
        EXPECT_EQ(bj::parse(requests[0].body).at("extra_context"), c.extra) << c.name;
        // The same spelling as in the log: None for unknown, otherwise Some around the value.
        const std::string shown = !c.switch_on ? "None" : *c.switch_on ? "Some(true)" : "Some(false)";
        EXPECT_TRUE(log.contains("[run_plan_item] caller=simple_service_v2::call_server_generate_plan_item, "
                                 "enable_chat_memory_user_config=" + shown + ", enable_chat_memory_with_history=false"))
            << c.name;
    }
}


// ---- results of calls that run side by side ----

// A local tool that succeeds at once.
class LocalTool final : public toolcall::BaseTool {
public:
    // Registered under the name Glob, which dsl_call gives to the local calls. value() throws if
    // the definition cannot be made.
    LocalTool() : BaseTool(toolcall::new_tool_definition(toolcall::ToolName::Glob, "", true, 0).value()) {}
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                    std::string, bj::value) override {
        // The shape of a successful tool result: a status, an empty error message and an empty
        // data object.
        co_return bj::value(bj::object{{"status", "success"}, {"error_message", ""}, {"data", bj::object()}});
    }
};

// Builds a dispatch in which the tool is the only part that does real work. The other services are
// bare or unavailable ones, and the reports go nowhere.
ToolDispatchServices local_tools() {
    auto service = std::make_shared<toolcall::ToolcallServiceImpl>(
        std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
        std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
        std::make_shared<ckg::CKGService>(), std::make_shared<toolcall::UnavailableTodoListService>(),
        std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
        std::make_shared<web_search::UnavailableSearchService>());
    // A new tool object is made on each request for the list, so no state passes between calls.
    service->set_wrapped_tools([]() -> std::vector<toolcall::SharedTool> { return {std::make_shared<LocalTool>()}; });
    ToolDispatchServices tools;
    tools.toolcalls = std::move(service);
    // Answers at once with default information, so no call waits for a person.
    tools.manual_confirm = [](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>, std::string,
                              std::string, bool) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
        co_return run_policy::ManualConfirmInfo{};
    };
    tools.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
    tools.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
    tools.report_manual_confirm = [](const chat::AgentContext&, const telemetry::AgentToolcallManualConfirmQuenbyParams&) {};
    tools.evaluation_enabled = [](chat::AgentContext) -> boost::asio::awaitable<bool> { co_return false; };
    return tools;
}

// The flag decides two fields that have to agree: the tool name and whether the call must run
// here. The arguments are JSON text inside the JSON object.
std::string dsl_call(const std::string& id, bool local) {
    bj::object o{{"agent_type", "dsl_agent"}, {"agent_id", "a"},  {"agent_name", "a"}, {"agent_run_id", "r"},
                 {"toolcall_id", id},         {"tool_name", local ? "Glob" : "search_web"},
                 {"arguments", R"({"q":"x"})"}, {"first_data", true}, {"require_local_execution", local}};
    return sse_event("tool_call", bj::serialize(o));
}

// Works on commit bodies only: at() throws for a body without toolcall_results. The ids keep the
// order in which the results were sent.
std::vector<std::string> committed_ids(const http_test::RecordedRequest& r) {
    std::vector<std::string> out;
    const auto body = bj::parse(r.body);
    for (const auto& result : body.at("toolcall_results").as_array()) out.emplace_back(result.at("toolcall_id").as_string());
    return out;
}

// Calls running side by side (a DSL agent, a coder with parallel agents): each of the server's own
// calls goes back at once by itself, the local results with the next step's commit, and every
// result reaches the server once; the step goes on and the commit's answer continues the turn.
// A job the server refuses is only logged.
TEST(ServerTurn, SideBySideCallsCommitEachResultOnceAndTheTurnGoesOnWithTheAnswer) {
    struct Row {
        const char* what;
        AgentType type;
        std::vector<std::pair<std::string, bool>> calls;  // id, run here
        // The first list is compared after sorting and must be written in sorted order; the second
        // is compared in the order of the calls.
        std::vector<std::string> on_their_own, direct;
        bool jobs_refused = false;
    };
    const std::vector<Row> rows{
        {"only local calls", AgentType::dsl_agent, {{"c1", true}, {"c2", true}}, {}, {"c1", "c2"}},
        {"local and server calls", AgentType::dsl_agent, {{"c1", true}, {"s1", false}, {"c2", true}, {"s2", false}},
         {"s1", "s2"}, {"c1", "c2"}},
        {"only server calls", AgentType::dsl_agent, {{"s1", false}}, {"s1"}, {}},
        {"a coder with parallel agents", AgentType::vond_coder, {{"c1", true}, {"s1", false}}, {"s1"}, {"c1"}},
        {"a refused job", AgentType::dsl_agent, {{"c1", true}, {"s1", false}}, {"s1"}, {"c1"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MockBackend backend;
        std::vector<std::string> events;
        // The stream carries the calls in the row's order and ends with still_idle in place of a
        // completion, so the turn has to go on.
        for (const auto& [id, local] : row.calls) events.push_back(dsl_call(id, local));
        events.push_back(still_idle);
        const bool refuse = row.jobs_refused;
        // Answers by target and content, not by order, because the separate commits may arrive in
        // any order.
        backend.route([events, refuse](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
            // Has to come first, since a create request has no results for committed_ids to read.
            if (r.target == "/api/agent/v3/create_agent_task") return http_test::sse(events);
            // Refuses only the commit that holds s1 alone; the commit of the local results is
            // still answered normally.
            if (refuse && committed_ids(r) == std::vector<std::string>{"s1"}) return http_test::json_reply(500, R"({"code":7})");
            return http_test::sse({completion});
        });
        SimplePlanServiceHooks hooks;
        hooks.client = [url = backend.url()](const chat::AgentContext&) { return agent_client(url); };
        hooks.tools = local_tools();
        auto service = std::make_shared<SimplePlanServiceImpl>(nullptr, nullptr, std::move(hooks));
        auto entity = std::make_shared<Entity>();
        entity->type = row.type;
        auto task = task_for(service);
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        auto plan_context = plan_context_for(entity);
        StreamLoopInfo loop_info;
        http_test::LogCapture log;

        auto first = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(first) << task::debug_text(first.error());
        EXPECT_TRUE(first->need_continue);
        EXPECT_FALSE(first->task_completion);
        // The task's end waits for the jobs; a refused one does not fail it.
        EXPECT_TRUE(run(task->jobs().drain()));
        const auto before = backend.requests().size();
        // One create request and one commit for each server call. In the row with c1, s1, c2 and
        // s2 that is 1 + 2 = 3, and the next step then sends the fourth with c1 and c2.
        EXPECT_EQ(before, 1 + row.on_their_own.size());

        auto second = run(run_plan_item(*service, plan_context, entity, loop_info, sender, task));
        ASSERT_TRUE(second) << task::debug_text(second.error());
        EXPECT_TRUE(second->task_completion);

        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // With server calls alone this list is empty, yet the commit is still sent, as its answer
        // is what continues the turn.
        EXPECT_EQ(committed_ids(requests.back()), row.direct);
        std::vector<std::string> alone;
        // Leaves out the first request, which created the task, and the last, which is the commit
        // of the second step.
        for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
            auto ids = committed_ids(requests[i]);
            // A separate commit holds exactly one result, so no server call is bundled with
            // another.
            ASSERT_EQ(ids.size(), 1u);
            alone.push_back(ids[0]);
        }
        // The jobs run side by side and may finish in any order.
        std::sort(alone.begin(), alone.end());
        EXPECT_EQ(alone, row.on_their_own);
        for (const auto& id : row.on_their_own)
            EXPECT_TRUE(log.contains("[execute_tool_call] spawning parallel toolcall commit, toolcall_id=" + id +
                                     ", background_agent_info=None"))
                << log.text();
        if (row.jobs_refused) {
            // The refusal is seen in the log alone: the drain succeeded, the second step
            // completed, and s1 was not sent again with the local results.
            EXPECT_TRUE(log.contains("[parallel_toolcall_commit] commit of toolcall s1")) << log.text();
        }
    }
}

}  // namespace
}  // namespace corvo::plan
