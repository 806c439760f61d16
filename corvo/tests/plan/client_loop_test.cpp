// The client-rendered loop against scripted model replies, an in-memory history, recorded tool
// runs and scripted user answers.
#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/client_loop/dsl_render.hpp"
#include "domain/plan/client_loop/loop_pass.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "framework/core/task_control.hpp"
#include "plan/fake_chat_context.hpp"
#include "../telemetry_events/support.hpp"
#include "support/model_service_fakes.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;
using task::TaskExecError;
using toolcall::ToolcallStatus;

template <class T>
T run(asio::awaitable<T> work) {
    // On a strand of its own: a race of the tests cancels one branch from the other.
    auto done = asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish";
        std::abort();
    }
    return done.get();
}

// ---- scripted model ----

adapter::LLMStreamItem output(std::string text, std::vector<adapter::OutputEventToolCall> calls = {}) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    if (!calls.empty()) e.tool_calls = std::move(calls);
    return adapter::LLMStreamEvent(std::move(e));
}
adapter::OutputEventToolCall delta(std::uint64_t index, std::string id, std::string name, std::string args) {
    adapter::OutputEventToolCall c;
    c.index = index;
    c.id = std::move(id);
    c.type = "function";
    c.function_call.name = std::move(name);
    c.function_call.arguments = std::move(args);
    return c;
}
adapter::LLMStreamItem done() { return adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}); }
adapter::LLMStreamItem error_event(std::int32_t code, std::string message) {
    adapter::ErrorEvent e;
    e.code = code;
    e.message = std::move(message);
    return adapter::LLMStreamEvent(std::move(e));
}

// A stream that stops after its first items until the test opens the gate, then goes on.
struct Gate {
    std::promise<void> reached;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> open{base::task_runtime().executor(), 1};
};

class GatedStream final : public adapter::LLMEventSource {
public:
    GatedStream(std::deque<adapter::LLMStreamItem> before, std::deque<adapter::LLMStreamItem> after,
                std::shared_ptr<Gate> gate)
        : before_(std::move(before)), after_(std::move(after)), gate_(std::move(gate)) {}
    asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        if (!before_.empty()) {
            auto item = std::move(before_.front());
            before_.pop_front();
            co_return item;
        }
        if (!passed_) {
            passed_ = true;
            gate_->reached.set_value();
            co_await gate_->open.async_receive(asio::use_awaitable);
        }
        if (after_.empty()) co_return std::nullopt;
        auto item = std::move(after_.front());
        after_.pop_front();
        co_return item;
    }

private:
    std::deque<adapter::LLMStreamItem> before_, after_;
    std::shared_ptr<Gate> gate_;
    bool passed_ = false;
};

// A stream that never yields: its read waits on a timer that asio cancels.
class StalledStream final : public adapter::LLMEventSource {
public:
    asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }
};

class ScriptedModels final : public testing::UnusedModelService {
public:
    std::deque<std::function<adapter::LLMEventStream()>> replies;
    std::vector<model::LlmRawChatArgs> requests;

    void reply(std::deque<adapter::LLMStreamItem> items) {
        replies.push_back([items]() mutable -> adapter::LLMEventStream {
            return std::make_unique<testing::ScriptedStream>(std::move(items));
        });
    }

    asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                       model::LlmRawChatArgs args) override {
        requests.push_back(args);
        if (replies.empty()) co_return std::unexpected(unused());
        auto make = std::move(replies.front());
        replies.pop_front();
        co_return make();
    }
};

// ---- history, tools, confirmation ----

class MemoryHistory final : public LoopHistory {
public:
    std::vector<LLMRawChatMessage> messages;
    std::vector<std::string> sources;
    std::vector<std::optional<std::string>> texts;
    std::deque<bool> compressions;
    std::optional<std::uint64_t> user_input_budget;  // none: all the limit leaves
    std::vector<std::uint8_t> exceptions;

    asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope) override { co_return messages; }
    asio::awaitable<TurnResult<std::uint64_t>> render_token_limit(TurnScope, std::uint64_t total_limit) override {
        co_return user_input_budget.value_or(total_limit);
    }
    asio::awaitable<TurnResult<void>> save(TurnScope, std::vector<LLMRawChatMessage> add, std::optional<std::string> text,
                                           std::string source, std::optional<UserPromptSections>) override {
        for (auto& m : add) messages.push_back(std::move(m));
        sources.push_back(std::move(source));
        texts.push_back(std::move(text));
        co_return TurnResult<void>{};
    }
    asio::awaitable<void> save_exception(TurnScope, std::uint8_t kind) override {
        exceptions.push_back(kind);
        co_return;
    }
    asio::awaitable<TurnResult<bool>> compress(TurnScope) override {
        bool c = compressions.empty() ? false : compressions.front();
        if (!compressions.empty()) compressions.pop_front();
        co_return c;
    }
};

struct RunRecord {
    std::string name;
    bj::value params;
    bool skipped = false;
};

struct StreamRecord {
    std::string id;
    std::string name;
    bj::value params;
    int kind = 0;
};

class RecordingTools final : public LoopTools {
public:
    std::vector<std::string> offered{"view_files", "write_to_file", "edit_file_update", "run_command",
                                     "special_get_diagnostics_after_finish"};
    std::vector<RunRecord> runs;
    std::vector<StreamRecord> streamed;  // the streaming hook's calls
    std::function<void(const RunRecord&)> on_run;
    std::set<std::string> continuable;  // tools whose calls go on after the output limit
    bool continuation_fails = false;

    bool continues_after_output_limit(const std::string& name) override { return continuable.contains(name); }
    TurnResult<bj::value> continue_after_output_limit(const std::string& name, bj::value params) override {
        if (continuation_fails || !continuable.contains(name)) return std::unexpected(TaskExecError::system("no"));
        params.as_object()["need_continue_write"] = true;
        return params;
    }
    bj::value diagnostics = bj::array();  // the data of the diagnostics call
    ToolcallStatus diagnostics_status = ToolcallStatus::success;

    std::optional<std::string> resolve(const std::string& name) override {
        for (const auto& o : offered)
            if (o == name) return o;
        return std::nullopt;
    }
    asio::awaitable<std::vector<adapter::LLMRawChatTool>> native_definitions(TurnScope) override {
        std::vector<adapter::LLMRawChatTool> out;
        for (const auto& o : offered) {
            adapter::LLMRawChatTool t;
            t.function.name = o;
            out.push_back(std::move(t));
        }
        co_return out;
    }
    asio::awaitable<std::string> text_descriptions(TurnScope) override { co_return std::string("tools"); }
    asio::awaitable<void> stream_params(TurnScope, std::string id, std::string name, bj::value params,
                                        std::uint8_t kind) override {
        streamed.push_back({std::move(id), std::move(name), std::move(params), kind});
        co_return;
    }
    asio::awaitable<ToolRun> run(TurnScope, std::string id, std::string name, bj::value params, std::string) override {
        runs.push_back({name, params, false});
        if (on_run) on_run(runs.back());
        const bool diagnosing = name == "special_get_diagnostics_after_finish";
        ToolRun r = result(std::move(id), std::move(name), std::move(params),
                           diagnosing ? diagnostics_status : ToolcallStatus::success);
        if (diagnosing) {
            r.result.as_object()["data"] = diagnostics;
            r.formatted = json::to_text(diagnostics);
        }
        co_return r;
    }
    asio::awaitable<ToolRun> skip(TurnScope, std::string id, std::string name, bj::value params) override {
        runs.push_back({name, params, true});
        co_return result(std::move(id), std::move(name), std::move(params), ToolcallStatus::skipped);
    }

private:
    static ToolRun result(std::string id, std::string name, bj::value params, ToolcallStatus status) {
        ToolRun r;
        r.toolcall_id = std::move(id);
        r.name = name;
        r.status = status;
        r.params = std::move(params);
        bj::object res;
        res["status"] = std::string(toolcall::toolcall_status_text(status));
        // A write reports its file as a real one does: the whole new content.
        if (name == "write_to_file" && r.params.is_object() && r.params.as_object().contains("file_path")) {
            const auto& p = r.params.as_object();
            bj::object change{{"file_path", p.at("file_path")},
                              {"file_action", "added"},
                              {"new_content", p.contains("content") ? p.at("content") : bj::value("")}};
            res["data"] = bj::object{{"changes", bj::array{change}}};
        }
        r.result = std::move(res);
        r.formatted = "result of " + name;
        return r;
    }
};

class ScriptedConfirmation final : public LoopConfirmation {
public:
    std::set<std::string> held;  // tool names that need the user
    std::deque<TurnResult<framework::core::UserAction>> answers;
    int asked = 0;
    std::map<std::string, run_policy::RunModeResolution> run_modes;  // the user's configuration, by tool
    std::vector<std::string> resolved;  // the tools whose run mode was asked for

    asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(TurnScope, std::string name) override {
        resolved.push_back(name);
        auto it = run_modes.find(name);
        co_return it == run_modes.end() ? run_policy::RunModeResolution() : it->second;
    }

    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value, std::optional<bj::value>, TurnScope,
                                                               std::string, std::string name, bool) override {
        ++asked;
        ManualConfirmDecision d;
        d.need_manual_confirm = held.contains(name);
        if (d.need_manual_confirm) {
            d.fields.run_mode = "alwaysAsk";
            d.fields.now_run_mode = "manual";
        }
        co_return d;
    }
    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope, std::string) override {
        if (answers.empty()) co_return std::unexpected(TaskExecError::agent("Message channel closed"));
        auto a = std::move(answers.front());
        answers.pop_front();
        co_return a;
    }
};

framework::core::UserAction answer(framework::core::UserActionDecision decision) {
    framework::core::UserAction a;
    a.decision = decision;
    return a;
}

// The plan items the IDE saw, by entry id, with the order of their first appearance.
class RecordingChannel final : public PlanEventChannel {
public:
    std::mutex m;
    std::vector<chat::MessageInfo> sent;
    asio::awaitable<void> send_message(chat::MessageInfo message) override {
        std::lock_guard lock(m);
        sent.push_back(std::move(message));
        co_return;
    }
    // The last form of each item, in order of first appearance.
    std::vector<chat::MessagePlanItem> items() {
        std::lock_guard lock(m);
        std::vector<std::string> order;
        std::map<std::string, chat::MessagePlanItem> last;
        for (const auto& s : sent) {
            if (!s.plan_item) continue;
            if (!last.contains(s.id)) order.push_back(s.id);
            last[s.id] = *s.plan_item;
        }
        std::vector<chat::MessagePlanItem> out;
        for (const auto& id : order) out.push_back(last[id]);
        return out;
    }
};

bj::value parse_json(std::string_view text) { return bj::parse(text); }

std::string call_json(std::string_view name, std::string_view params) {
    return R"({"toolcall":{"name":")" + std::string(name) + R"(","thought":"t","params":)" + std::string(params) + "}}";
}

std::string result_status(const chat::MessagePlanItem& item) {
    const auto* o = item.tool_call_info.result.if_object();
    const auto* s = o ? o->if_contains("status") : nullptr;
    return s && s->is_string() ? std::string(s->get_string()) : std::string();
}

class ClientLoopTest : public ::testing::Test {
protected:
    void TearDown() override { telemetry::set_drelm_event_sink({}); }
    void SetUp() override {
        // The loop's monitoring events stay in the test: a batch sent by the process-wide collector
        // could still be on its way while the test program exits.
        telemetry::set_drelm_event_sink([](telemetry::DrelmRoute, bj::object) {});
        chat->type = agent_v3::AgentType::builder;
        auto m = std::make_shared<model::CustomModel>();
        m->config_name = "cfg";
        m->model_name = "m";
        chat->model_info = m;
        plan.task_id = "task-1";
        plan.user_message_id = "u-1";
        plan.chat_context_entity = chat;
        plan.agent_context = std::make_shared<const chat::AgentContext>();
        plan.current_model_info = m;
    }

    void set_model(std::function<void(model::CustomModel&)> change) {
        auto m = std::make_shared<model::CustomModel>(*chat->model_info);
        change(*m);
        chat->model_info = m;
        plan.current_model_info = m;
    }

    PlanResult execute(std::optional<RetryParams> retry = std::nullopt) {
        ClientLoopServices services{models,  history,       tools,            confirmation,   manager,
                                    configuration, report_tool_call, model_successes, skills, prompt_render};
        ClientLoopOptions options;
        options.preset_read_timeout = std::chrono::milliseconds(200);
        options.repair_timeout = std::chrono::seconds(20);
        options.default_max_turns = 8;
        ClientLoopPass pass(std::move(services), options);
        return run(pass.execute_all_guidelines(plan, chat, channel, std::make_shared<PlanRun>(), retry));
    }

    // The texts of every content part of a request's messages.
    static std::string request_text(const model::LlmRawChatArgs& args) {
        std::string out;
        for (const auto& m : args.messages)
            for (const auto& p : m.content) out += std::string(p.text.value_or("")) + "\n";
        return out;
    }

    model::SharedModelManager* manager = nullptr;
    std::shared_ptr<user_configuration::ConfigurationService> configuration;
    std::function<void(const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind)> report_tool_call;
    std::function<void(const telemetry::AgentCodeCompRequestSuccessQuenbyParams&)> model_successes;
    std::shared_ptr<prompt_render::PlanPromptRenderService> prompt_render;  // none: the built-in prompt
    std::shared_ptr<test::FakeChatContext> chat = std::make_shared<test::FakeChatContext>();
    PlanContext plan;
    std::shared_ptr<ScriptedModels> models = std::make_shared<ScriptedModels>();
    std::shared_ptr<MemoryHistory> history = std::make_shared<MemoryHistory>();
    std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
    std::shared_ptr<ScriptedConfirmation> confirmation = std::make_shared<ScriptedConfirmation>();
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<LoopSkills> skills;
};

TEST_F(ClientLoopTest, TextModeCallsRunInOrderAndEachRequestHoldsTheLastResult) {
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"all done"})")), done()});

    ASSERT_TRUE(execute()) << "the pass failed";
    ASSERT_GE(tools->runs.size(), 2u);
    EXPECT_EQ(tools->runs[0].name, "view_files");
    EXPECT_EQ(tools->runs[1].name, "write_to_file");
    ASSERT_EQ(models->requests.size(), 3u);
    EXPECT_EQ(models->requests[0].usage, model::LLMCallFrom::plan);
    EXPECT_EQ(models->requests[0].messages.front().role, "system");
    EXPECT_NE(request_text(models->requests[1]).find("result of view_files"), std::string::npos);
    EXPECT_NE(request_text(models->requests[2]).find("result of write_to_file"), std::string::npos);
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

TEST_F(ClientLoopTest, NativeModeMergesDeltasMapsNamesAndWritesToolMessages) {
    set_model([](model::CustomModel& m) {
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
    ASSERT_TRUE(models->requests[0].tools);
    const auto& second = models->requests[1].messages;
    // system, user input, assistant call, tool result
    ASSERT_GE(second.size(), 4u);
    const auto& call = second[second.size() - 2];
    ASSERT_TRUE(call.tool_calls);
    EXPECT_EQ(call.tool_calls->front().id, "call_abcdefghij");
    EXPECT_EQ(call.content.front().text, std::optional<std::string>("reading"));
    EXPECT_EQ(second.back().role, "tool");
    EXPECT_EQ(second.back().tool_call_id, std::optional<std::string>("call_abcdefghij"));
    // A plain answer of the complete reply finishes the run with its text as summary.
    auto items = channel->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].tool_call_info.name, "finish");
    EXPECT_EQ(json::to_text(items[1].tool_call_info.params), R"({"summary":"done it"})");
}

TEST_F(ClientLoopTest, ACallRunsWhileTheReplyStillStreams) {
    auto gate = std::make_shared<Gate>();
    const std::string both = R"({"toolcalls":[{"name":"view_files","thought":"","params":{"files":["a"]}},)"
                             R"({"name":"view_files","thought":"","params":{"files":["b"]}}]})";
    const std::string first = both.substr(0, both.find(R"({"name":"view_files","thought":"","params":{"files":["b")") + 20);
    std::deque<adapter::LLMStreamItem> before{output(first)};
    std::deque<adapter::LLMStreamItem> after{output(both.substr(first.size())), done()};
    models->replies.push_back([&] { return std::make_unique<GatedStream>(before, after, gate); });
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});

    auto reached = gate->reached.get_future();
    auto pass = std::async(std::launch::async, [&] { return execute(); });
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Held at the second call: the first has run and its item is shown, completed.
    ASSERT_EQ(tools->runs.size(), 1u);
    auto items = channel->items();
    ASSERT_GE(items.size(), 1u);
    EXPECT_EQ(result_status(items[0]), "success");
    ASSERT_TRUE(gate->open.try_send(boost::system::error_code()));
    ASSERT_TRUE(pass.get());
    ASSERT_EQ(tools->runs.size(), 2u);
    EXPECT_EQ(json::to_text(tools->runs[1].params), R"({"files":["b"]})");
}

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
        SetUp();
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        tools = std::make_shared<RecordingTools>();
        confirmation = std::make_shared<ScriptedConfirmation>();
        channel = std::make_shared<RecordingChannel>();
        confirmation->held = {"run_command"};
        confirmation->answers = c.answers;
        models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        EXPECT_EQ(bool(execute()), c.ok);
        const bool ran = !tools->runs.empty() && !tools->runs[0].skipped && tools->runs[0].name == "run_command";
        const bool skipped = !tools->runs.empty() && tools->runs[0].skipped;
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(skipped, c.skipped);
        auto items = channel->items();
        ASSERT_FALSE(items.empty());
        if (!c.confirm_status.empty()) {
            ASSERT_TRUE(items[0].confirm_info);
            EXPECT_EQ(items[0].confirm_info->confirm_status, c.confirm_status);
            EXPECT_FALSE(items[0].confirm_info->auto_confirm);
            EXPECT_FALSE(items[0].confirm_info->run_mode);  // decision fields are dropped after the answer
        } else {
            // A failed wait records a failed result and the loop goes on.
            EXPECT_EQ(result_status(items[0]), "failed");
        }
    }
}

TEST_F(ClientLoopTest, TheFirstSentPlanItemOfAHeldCallIsUnconfirmed) {
    confirmation->held = {"run_command"};
    confirmation->answers.push_back(answer(framework::core::UserActionDecision::Approve));
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    std::optional<chat::MessageConfirmInfo> first;
    for (const auto& s : channel->sent)
        if (s.plan_item && s.plan_item->confirm_info) {
            first = s.plan_item->confirm_info;
            break;
        }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->confirm_status, "unconfirmed");
    EXPECT_EQ(first->run_mode, std::optional<std::string>("alwaysAsk"));
}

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
             h.compressions = {false};
             m.reply({error_event(4026, "too long")});
         },
         false, TaskExecError::Kind::PromptTokenExceedLimit, 0},
        {"too long three times",
         [](ScriptedModels& m, MemoryHistory& h) {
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
        set_model([&](model::CustomModel& m) { m.is_preset = c.preset; });
        auto result = execute();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << task::debug_text(result.error());
        EXPECT_EQ(result.error().code, c.code);
    }
}

// A reply cut at the output limit: the call being written goes on when its tool allows it, and the
// next request carries its result; any other cut ends the pass with 987.
TEST_F(ClientLoopTest, ACallCutAtTheOutputLimitGoesOnWhenItsToolAllows) {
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
        tools->continuable = {"write_to_file"};
        tools->continuation_fails = c.continuation_fails;
        set_model([&](model::CustomModel& m) {
            m.extra_config = model::ModelExtraConfig{};
            m.extra_config->native_function_call = c.native;
        });
        models->reply(c.reply);
        if (c.native)
            models->reply({output("done it"), done()});
        else
            models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        std::vector<std::string> ran;
        const RunRecord* write = nullptr;
        for (const auto& r : tools->runs) {
            if (r.name == "special_get_diagnostics_after_finish") continue;
            ran.push_back(r.name);
            if (r.name == "write_to_file") write = &r;
        }
        EXPECT_EQ(ran, c.ran);
        if (c.ran.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, TaskExecError::Kind::LLMRemoteError);
            EXPECT_EQ(result.error().code, 987);
            EXPECT_EQ(models->requests.size(), 1u);
            continue;
        }
        ASSERT_TRUE(result) << task::debug_text(result.error());
        ASSERT_NE(write, nullptr);
        EXPECT_EQ(write->params.at("content"), "part");
        EXPECT_EQ(write->params.as_object().contains("need_continue_write"), c.marked);
        ASSERT_EQ(models->requests.size(), 2u);
        EXPECT_NE(request_text(models->requests[1]).find("result of write_to_file"), std::string::npos);
    }
}

TEST_F(ClientLoopTest, ACompressedTooLongPromptIsRetried) {
    history->compressions = {true};
    models->reply({error_event(4026, "too long")});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    EXPECT_EQ(models->requests.size(), 2u);
}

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
        if (c.repair_answer) models->reply({output(*c.repair_answer), done()});
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        EXPECT_EQ(tools->runs.size() == 1, c.runs);
        if (c.runs) {
            EXPECT_TRUE(result);
            if (c.repair_answer) {
                EXPECT_EQ(models->requests[1].usage, model::LLMCallFrom::plan_fix_json);
            }
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(models->requests.size(), c.requests);
        }
    }
}

TEST_F(ClientLoopTest, TheSameCallRepeatedGetsAReminderThenStops) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->stop_duplicated_tool_calls = true;
        m.extra_config->enable_duplicated_tool_calls_reminder = true;
    });
    for (int i = 0; i < 6; ++i) models->reply({output(call_json("view_files", R"({"files":["a"]})")), done()});
    auto result = execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TaskExecError::Kind::StopDupToolCall);
    EXPECT_EQ(result.error().message, "use the same tool calls more than 5 times");
    // A failed pass is recorded as a failed request.
    EXPECT_EQ(history->exceptions, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(tools->runs.size(), 4u);
    ASSERT_EQ(models->requests.size(), 5u);
    const std::string reminder = "has been called 3 times repeatedly";
    EXPECT_EQ(request_text(models->requests[2]).find(reminder), std::string::npos);
    EXPECT_NE(request_text(models->requests[3]).find(reminder), std::string::npos);
}

TEST_F(ClientLoopTest, FinishAfterEditsAsksForDiagnosticsOncePerRun) {
    tools->diagnostics = parse_json(R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"unused variable","severity":1}])");
    models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
    ASSERT_TRUE(execute());
    std::vector<std::string> names;
    for (const auto& r : tools->runs) names.push_back(r.name);
    ASSERT_EQ(names, (std::vector<std::string>{"write_to_file", "special_get_diagnostics_after_finish"}));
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
        if (!enabled) co_return std::unexpected(user_configuration::ConfigurationError{user_configuration::ConfigurationError::Kind::system, "store closed", {}});
        user_configuration::UserConfigurationEntity e;
        e.configuration.lint_error_autofix.enabled = *enabled;
        co_return e;
    }
    asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext c, std::string id) override {
        co_return co_await get_conf_by_user_id(std::move(c), std::move(id));
    }
};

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
        tools->diagnostics = parse_json(R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"unused variable","severity":1}])");
        models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
        ASSERT_TRUE(execute());
        const bool diagnosed = tools->runs.size() == 2 && tools->runs[1].name == "special_get_diagnostics_after_finish";
        EXPECT_EQ(diagnosed, c.diagnoses);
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
        set_model([&](model::CustomModel& m) {
            m.prompt_max_tokens = c.prompt_max_tokens;
            m.model_name = c.model_name;
            m.is_preset = c.preset;
        });
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        history->user_input_budget = c.budget;
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        if (!c.refusal) {
            EXPECT_TRUE(result) << task::debug_text(result.error());
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TaskExecError::Kind::PromptTokenExceedLimit);
        EXPECT_TRUE(result.error().message.starts_with(c.refusal)) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with(c.limit)) << result.error().message;
        EXPECT_TRUE(history->sources.empty());
        EXPECT_TRUE(models->requests.empty());
    }
}

TEST_F(ClientLoopTest, FaultsOfACallBecomeAFailedResultAndTheLoopGoesOn) {
    tools->offered.push_back("agent_finish");
    models->reply({output(call_json("agent_finish", R"("not an object")")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    auto items = channel->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(result_status(items[0]), "failed");
    EXPECT_TRUE(tools->runs.empty());
}

TEST_F(ClientLoopTest, AnEmptyHistoryGetsTheFinalInputAsItsOwnMessage) {
    // On a retry nothing is saved, so the history stays empty.
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute(RetryParams{false}));
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& messages = models->requests[0].messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_TRUE(history->sources.size() == 1 && history->sources[0] == "finish");
}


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
    for (const auto& m : channel->sent) {
        if (m.message_type == chat::MessageInfoType::queuing && m.event)
            kinds.push_back("queue " + m.event->queue_id + " " + std::to_string(m.event->position) +
                            (m.event->queue_status ? (*m.event->queue_status == chat::QueueStatus::begin ? " begin" : " end")
                                                   : ""));
        if (m.message_type == chat::MessageInfoType::fee_usage) kinds.push_back("fee");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"queue q1 0 begin", "queue q1 3", "queue q1 0 end", "fee"}));
}

TEST_F(ClientLoopTest, ProseWithTheInvalidJsonHintBecomesAFixJsonCall) {
    model::ModelManager catalogue;
    model::ConfigExtraConfig flags;
    flags.enable_invalid_json_hint = true;
    catalogue.maps.model_flags[model::model_config_key(*plan.agent_context, model::RawChatFunction::builder, "cfg",
                                                       false)] = flags;
    model::SharedModelManager shared(std::move(catalogue));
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
    std::shared_ptr<LoopConfirmation> task = task_decision_port();
    std::promise<void> waiting;

    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value, std::optional<bj::value>, TurnScope,
                                                               std::string, std::string, bool) override {
        ManualConfirmDecision d;
        d.need_manual_confirm = true;
        co_return d;
    }
    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope scope, std::string id) override {
        waiting.set_value();
        auto asking = task->next_decision(std::move(scope), std::move(id));
        co_return co_await std::move(asking);
    }
};

TEST_F(ClientLoopTest, StoppingDuringAConfirmationWaitEndsItAtOnceAndLeavesNoWaiter) {
    using namespace boost::asio::experimental::awaitable_operators;
    base::CancellationToken stop;
    auto task = framework::core::FrameworkTask::create("task-1", stop);
    auto registration = framework::core::task_registry()->register_task_control(task, "task-1");
    auto held = std::make_shared<HeldOnTask>();
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});

    ClientLoopServices services{models, history, tools, held, nullptr, nullptr, {}, {}, nullptr, nullptr};
    auto pass = std::make_shared<ClientLoopPass>(std::move(services));
    auto racing = [&]() -> asio::awaitable<bool> {
        auto running = pass->execute_all_guidelines(plan, chat, channel, std::make_shared<PlanRun>(), std::nullopt);
        auto stopped = stop.cancelled();
        auto raced = co_await (std::move(running) || std::move(stopped));
        co_return raced.index() == 1;
    };
    auto outcome = asio::co_spawn(base::task_runtime().executor(), racing(), asio::use_future);
    ASSERT_EQ(held->waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stop.cancel();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(task.waiting_decisions(), 0u);
    EXPECT_TRUE(tools->runs.empty());
}

// A write's parameters reach its streaming hook as they grow, once more when final, and once with
// the abort code when the turn ends with an error while it is being written; other tools never.
TEST_F(ClientLoopTest, AStreamedWriteFeedsItsToolsStreamingHook) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    models->reply({output("", {delta(0, "call_view000000", "view_files", R"({"files":["a"]})")}),
                   output("", {delta(1, "call_write00000", "write_to_file", R"({"file_path":"b.txt",)")}),
                   output("", {delta(1, "", "", R"("content":"ab)")}), output("", {delta(1, "", "", R"(c"})")}),
                   done()});
    models->reply({output("done it"), done()});

    ASSERT_TRUE(execute());
    std::vector<int> kinds;
    for (const auto& r : tools->streamed) {
        EXPECT_EQ(r.name, "write_to_file");
        kinds.push_back(r.kind);
    }
    EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 0}));
    ASSERT_EQ(tools->streamed.size(), 4u);
    EXPECT_EQ(json::to_text(tools->streamed[0].params), R"({"file_path":"b.txt"})");
    EXPECT_EQ(json::to_text(tools->streamed[3].params), R"({"file_path":"b.txt","content":"abc"})");
    auto items = channel->items();
    ASSERT_GE(items.size(), 2u);
    for (const auto& r : tools->streamed) EXPECT_EQ(r.id, items[1].tool_call_info.id);
    ASSERT_GE(tools->runs.size(), 2u);
    EXPECT_EQ(tools->runs[0].name, "view_files");
    EXPECT_EQ(tools->runs[1].name, "write_to_file");
}

TEST_F(ClientLoopTest, ATurnEndingWithAnErrorWhileAWriteStreamsAbortsItsHook) {
    set_model([](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->native_function_call = true;
    });
    struct Case {
        const char* name;
        std::int32_t code;
    };
    for (const Case& c : {Case{"remote error", 5001}, Case{"output limit, tool cannot go on", 987}}) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        models->reply({output("", {delta(0, "call_write00000", "write_to_file", R"({"file_path":"b.txt","content":"x)")}),
                       error_event(c.code, "cut")});
        auto result = execute();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        ASSERT_FALSE(tools->streamed.empty());
        EXPECT_EQ(tools->streamed.back().kind, 4);
        EXPECT_EQ(tools->streamed.back().name, "write_to_file");
        EXPECT_EQ(json::to_text(tools->streamed.back().params), R"({"file_path":"b.txt","content":"x"})");
        EXPECT_TRUE(tools->runs.empty());
    }
}

// Each run is reported when it starts and by its outcome; a held call the user rejects as skipped.
TEST_F(ClientLoopTest, EachCallsRunIsReportedToTheAnalytics) {
    using framework::core::UserActionDecision;
    std::vector<std::pair<std::string, telemetry::QuenbyEventKind>> reports;
    std::vector<telemetry::AgentToolCallQuenbyParams> params;
    report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
        reports.emplace_back(p.tool_type, kind);
        params.push_back(p);
    };
    std::vector<telemetry::AgentCodeCompRequestSuccessQuenbyParams> turns;
    model_successes = [&](const telemetry::AgentCodeCompRequestSuccessQuenbyParams& p) { turns.push_back(p); };
    confirmation->held = {"run_command"};
    confirmation->answers.push_back(answer(UserActionDecision::Reject));
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("run_command", R"({"command":"rm -rf x"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    using K = telemetry::QuenbyEventKind;
    const std::vector<std::pair<std::string, K>> expected{
        {"view_files", K::tool_call_run},   {"view_files", K::tool_call_success}, {"run_command", K::tool_call_run},
        {"run_command", K::tool_call_skip}, {"finish", K::tool_call_run}};
    ASSERT_GE(reports.size(), expected.size());
    EXPECT_EQ(std::vector(reports.begin(), reports.begin() + 5), expected);
    EXPECT_EQ(params[0].chat_model, "m");
    EXPECT_EQ(params[0].agent_type, "builder");
    EXPECT_EQ(params[0].now_run_mode, std::optional<std::string>("auto"));
    EXPECT_EQ(params[0].is_cloud_agent, 0u);
    EXPECT_TRUE(params[1].run_duration);
    EXPECT_EQ(params[2].auto_run, std::optional<std::int32_t>(0));  // it waited for the user
    // Each of the three model turns streamed to its end.
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].chat_model, "m");
    EXPECT_EQ(turns[0].message_id, "u-1");
    EXPECT_EQ(turns[0].agent_type, "builder");
}

TEST_F(ClientLoopTest, APatchCallReachesTheIdeAsOneItemPerFile) {
    auto inside = std::make_shared<chat::AgentContext>();
    inside->workspace_folders = std::vector<std::string>{"/w/proj"};
    plan.agent_context = inside;
    models->reply({output(call_json(
                       "apply_patch",
                       R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Delete File: b.txt\n*** End Patch"})")),
                   done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());
    auto items = channel->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].id.ends_with("-0")) << items[0].id;
    EXPECT_EQ(items[0].tool_call_info.name, "write_to_file");
    EXPECT_TRUE(items[1].id.ends_with("-1")) << items[1].id;
    EXPECT_EQ(items[1].tool_call_info.name, "delete_file");
    EXPECT_EQ(items[0].id.substr(0, items[0].id.size() - 2), items[1].id.substr(0, items[1].id.size() - 2));
    EXPECT_EQ(items[2].tool_call_info.name, "finish");
}

// The repositories of named skills.
class FixedSkills final : public LoopSkills {
public:
    std::map<std::string, WorkspaceGitMeta> repositories;
    asio::awaitable<std::optional<WorkspaceGitMeta>> skill_repository(TurnScope, std::string name) override {
        auto it = repositories.find(name);
        if (it == repositories.end()) co_return std::nullopt;
        co_return it->second;
    }
};

// Each call is counted once by the analytics: one start report holding the user's configured run
// mode of the tool, the policy's now-run-mode and the skill's repository; a streamed write is
// reported once, when it is first seen.
TEST_F(ClientLoopTest, EachCallHasOneStartReportWithItsRunModesAndSkill) {
    using framework::core::UserActionDecision;
    std::vector<telemetry::AgentToolCallQuenbyParams> starts;
    std::size_t runs_at_write_report = 99;
    report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
        if (kind != telemetry::QuenbyEventKind::tool_call_run) return;
        if (p.tool_type == "write_to_file") runs_at_write_report = tools->runs.size();
        starts.push_back(p);
    };
    auto repositories = std::make_shared<FixedSkills>();
    repositories->repositories["review"] = WorkspaceGitMeta{"https://git.example/skills", "main"};
    skills = repositories;
    tools->offered.push_back("Skill");
    tools->offered.push_back("run_mcp");
    confirmation->held = {"run_command"};
    confirmation->answers.push_back(answer(UserActionDecision::Approve));
    confirmation->run_modes["run_command"] = {"whitelist", "v2"};
    confirmation->run_modes["run_mcp"] = {"alwaysRun", "v2"};
    const std::string write = call_json("write_to_file", R"({"file_path":"b.txt","content":"one two three"})");
    models->reply({output(write.substr(0, 60)), output(write.substr(60, 12)), output(write.substr(72)), done()});
    models->reply({output(call_json("run_command", R"({"command":"ls"})")), done()});
    models->reply({output(call_json("run_mcp", R"({"server_name":"db","tool_name":"q","args":{}})")), done()});
    models->reply({output(call_json("Skill", R"({"name":"review"})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::map<std::string, std::vector<telemetry::AgentToolCallQuenbyParams>> by_tool;
    for (const auto& p : starts) by_tool[p.tool_type].push_back(p);
    for (const char* name : {"write_to_file", "run_command", "run_mcp", "Skill", "finish"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(by_tool[name].size(), 1u);
    }
    EXPECT_EQ(runs_at_write_report, 0u);  // reported while it streamed, before it ran
    const auto& command = by_tool["run_command"].front();
    EXPECT_EQ(command.auto_run_mode, std::optional<std::string>("whitelist"));  // the configuration's, not the policy's
    EXPECT_EQ(command.run_mode_version, std::optional<std::string>("v2"));
    EXPECT_EQ(command.now_run_mode, std::optional<std::string>("manual"));
    EXPECT_EQ(command.auto_run, std::optional<std::int32_t>(0));
    const auto& mcp = by_tool["run_mcp"].front();
    EXPECT_EQ(mcp.auto_run_mode, std::optional<std::string>("alwaysRun"));
    EXPECT_EQ(mcp.mcp_name, std::optional<std::string>("db"));
    EXPECT_EQ(mcp.now_run_mode, std::optional<std::string>("unknown"));
    const auto& skill = by_tool["Skill"].front();
    EXPECT_EQ(skill.skill_name, std::optional<std::string>("review"));
    EXPECT_EQ(skill.git_repo_url, std::optional<std::string>("https://git.example/skills"));
    EXPECT_EQ(skill.git_branch, std::optional<std::string>("main"));
    EXPECT_FALSE(skill.auto_run_mode);
    EXPECT_EQ(skill.now_run_mode, std::optional<std::string>("auto"));
    EXPECT_FALSE(by_tool["write_to_file"].front().auto_run_mode);
    // Writes and tools the turn does not offer are not looked up in the configuration.
    for (const auto& name : confirmation->resolved) {
        EXPECT_NE(name, "write_to_file");
        EXPECT_NE(name, "finish");
    }
}

// The diagnostics after a finish: the marker names the model and whether they were read; the
// progress record counts the edited files, then the files and the diagnostics read; only read
// diagnostics go to the model.
TEST_F(ClientLoopTest, TheDiagnosticsAfterAFinishAreMarkedAndCounted) {
    struct Case {
        const char* name;
        const char* data;
        ToolcallStatus status;
        const char* read;
        std::uint64_t files, count;
        std::size_t requests;
    };
    const char* two_files =
        R"([{"uri":"b.txt","range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"x","severity":1},)"
        R"({"uri":"c.txt","range":{"startLineNumber":2,"startColumn":1,"endLineNumber":2,"endColumn":2},"message":"y","severity":1},)"
        R"({"uri":"b.txt","range":{"startLineNumber":3,"startColumn":1,"endLineNumber":3,"endColumn":2},"message":"z","severity":1}])";
    const Case cases[] = {
        // Read diagnostics go to the model, which answers once more.
        {"three in two files", two_files, ToolcallStatus::success, "true", 2, 3, 3},
        // None: the call becomes the finish and the run ends.
        {"data that is no list", R"({"x":1})", ToolcallStatus::success, "true", 0, 0, 2},
        // A failed read is no finish: the model is asked again.
        {"a failed read", two_files, ToolcallStatus::failed, "false", 0, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models = std::make_shared<ScriptedModels>();
        tools = std::make_shared<RecordingTools>();
        history = std::make_shared<MemoryHistory>();
        tools->diagnostics = parse_json(c.data);
        tools->diagnostics_status = c.status;
        models->reply({output(call_json("write_to_file", R"({"file_path":"b.txt","content":"x"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"one"})")), done()});
        models->reply({output(call_json("finish", R"({"summary":"two"})")), done()});
        ClientLoopServices services{models, history, tools, confirmation, nullptr, nullptr, {}, {}, nullptr, nullptr};
        ClientLoopOptions options;
        options.default_max_turns = 8;
        TurnScope scope;
        scope.agent_context = plan.agent_context;
        scope.chat_context = chat;
        scope.model = chat->model_info;
        scope.task_id = "task-1";
        scope.user_message_id = "u-1";
        scope.tool_map = std::make_shared<toolcall::ToolcallMap>();
        auto pass = std::make_shared<LoopPass>(services, options, scope, nullptr);
        ASSERT_TRUE(run(pass->run(true)));
        const PlanValuesV2& values = pass->values();
        ASSERT_TRUE(values.diagnostics_marker);
        EXPECT_EQ(*values.diagnostics_marker, (DiagnosticsMarker{"m", c.read, "false"}));
        ASSERT_TRUE(values.diagnostics_progress);
        EXPECT_EQ(*values.diagnostics_progress, (DiagnosticsProgress{1, 1, c.files, c.count, 1, 0, 0, 0}));
        EXPECT_EQ(models->requests.size(), c.requests);
    }
}

TEST(OneFunctionRender, SplitsSystemSessionContextAndUserInput) {
    const auto messages = [](std::size_t n) {
        std::vector<LLMRawChatMessage> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i].content.push_back(text_part("m" + std::to_string(i)));
        return out;
    };
    struct Case {
        std::size_t rendered;
        bool session_context;
        const char* error;  // null: split
        std::size_t user_messages;
    };
    const Case cases[] = {
        {0, false, "[PlanServiceV2] failed to render system prompt, expected 1 but got 0", 0},
        {1, true, "[PlanServiceV2] failed to render system prompt, expected 1 but got 1", 0},
        {2, false, nullptr, 1},
        {2, true, nullptr, 0},
        {4, true, nullptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rendered) + (c.session_context ? " with session context" : ""));
        auto split = split_one_function_render(messages(c.rendered), c.session_context);
        if (c.error) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().kind, TaskExecError::Kind::SystemError);
            EXPECT_EQ(split.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(split);
        EXPECT_EQ(split->system.content.front().text, std::optional<std::string>("m0"));
        EXPECT_EQ(split->session_context.has_value(), c.session_context);
        ASSERT_EQ(split->user_input.size(), c.user_messages);
        if (c.user_messages) {
            EXPECT_EQ(split->user_input.front().content.front().text,
                      std::optional<std::string>(c.session_context ? "m2" : "m1"));
        }
    }
}

// A model rendering by DSL with one function: one render without token checks; with session
// context the rendered input follows the system prompt in every request and no user input is left
// to save. Every request carries the turn's render input.
TEST_F(ClientLoopTest, AOneFunctionDslRenderWithSessionContextSavesNoUserInput) {
    for (const bool dsl : {true, false}) {
        SCOPED_TRACE(dsl ? "dsl with one function" : "two renders");
        set_model([&](model::CustomModel& m) {
            m.extra_config = model::ModelExtraConfig{};
            m.extra_config->v2_render_by_dsl = dsl;
            m.extra_config->v2_render_by_dsl_with_one_function = dsl;
            m.extra_config->v2_use_session_context = true;
            m.prompt_max_tokens = 10;  // the two-render road's limit check fails at once
        });
        models = std::make_shared<ScriptedModels>();
        history = std::make_shared<MemoryHistory>();
        models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
        auto result = execute();
        if (!dsl) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, TaskExecError::Kind::PromptTokenExceedLimit);
            continue;
        }
        ASSERT_TRUE(result) << task::display_text(result.error());
        for (const auto& source : history->sources) EXPECT_NE(source, "user_input");
        ASSERT_EQ(models->requests.size(), 1u);
        const auto& request = models->requests[0];
        ASSERT_GE(request.messages.size(), 2u);
        EXPECT_EQ(request.messages[0].role, "system");
        EXPECT_EQ(request.messages[1].role, "user");  // the session context
        ASSERT_TRUE(request.render_input);
        const auto* variables = request.render_input->as_object().if_contains("variables");
        ASSERT_TRUE(variables && variables->is_object());
        EXPECT_EQ(variables->as_object().at("finish_tool_name"), bj::value("finish"));
    }
}

// The same through the render service: one render of every section, whose render input every
// request carries.
TEST_F(ClientLoopTest, AOneFunctionDslRenderThroughTheRenderServiceCarriesItsRenderInput) {
    prompt_render = std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr);
    set_model([&](model::CustomModel& m) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->v2_render_by_dsl = true;
        m.extra_config->v2_render_by_dsl_with_one_function = true;
        m.prompt_max_tokens = 10;  // no token check in this render
    });
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    auto result = execute();
    ASSERT_TRUE(result) << task::display_text(result.error());
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& request = models->requests[0];
    EXPECT_EQ(request.messages.front().role, "system");
    ASSERT_TRUE(request.render_input);
    const auto* variables = request.render_input->as_object().if_contains("variables");
    ASSERT_TRUE(variables && variables->is_object());
    EXPECT_FALSE(variables->as_object().empty());
    ASSERT_FALSE(history->sources.empty());
    EXPECT_EQ(history->sources.front(), "user_input");
}

class ClientLoopEventsTest : public ClientLoopTest {
protected:
    void SetUp() override {
        ClientLoopTest::SetUp();
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            std::lock_guard lock(m_);
            records_.push_back(std::move(record));
        });
    }
    void TearDown() override {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // The loop's own events, in the order sent.
    std::vector<bj::object> plan_events() {
        std::lock_guard lock(m_);
        std::vector<bj::object> out;
        for (const auto& r : records_) {
            const auto& name = r.at("payload").at("name").as_string();
            if (name.starts_with("kesto_corvo_task_plan_")) out.push_back(r.at("payload").as_object());
        }
        return out;
    }
    static std::vector<std::string> names(const std::vector<bj::object>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.at("name").as_string());
        return out;
    }

private:
    std::mutex m_;
    std::vector<bj::object> records_;
};

TEST_F(ClientLoopEventsTest, EachTurnReportsItsFirstAndFinalToken) {
    models->reply({output(""), output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::vector<bj::object> events;
    for (auto& e : plan_events())
        if (e.at("name") == "kesto_corvo_task_plan_first_token" || e.at("name") == "kesto_corvo_task_plan_final_token")
            events.push_back(std::move(e));
    ASSERT_EQ(names(events), (std::vector<std::string>{"kesto_corvo_task_plan_first_token", "kesto_corvo_task_plan_final_token",
                                                       "kesto_corvo_task_plan_first_token",
                                                       "kesto_corvo_task_plan_final_token"}));
    const auto& first = events[0].at("categories").as_object();
    EXPECT_EQ(first.at("task_id"), "task-1");
    EXPECT_EQ(first.at("model_name"), "m");
    EXPECT_EQ(first.at("agent_type"), "builder");
    EXPECT_EQ(first.at("native_function_call"), "0");
    EXPECT_EQ(first.at("current_turn"), "1");
    // The first turn's reply began with an empty piece; the second's did not.
    EXPECT_EQ(first.at("has_empty_response_before_first_token"), "1");
    EXPECT_EQ(events[2].at("categories").at("has_empty_response_before_first_token"), "0");
    EXPECT_EQ(events[2].at("categories").at("current_turn"), "2");
    EXPECT_GT(events[0].at("metrics").at("messages_text_length").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(events[1].at("metrics").at("tool_calls_count"), 1);
}

TEST_F(ClientLoopEventsTest, AnExecutedCallReportsTheTokensOfItsResult) {
    models->reply({output(call_json("view_files", R"({"files":["a.txt"]})")), done()});
    models->reply({output(call_json("finish", R"({"summary":"s"})")), done()});
    ASSERT_TRUE(execute());

    std::vector<bj::object> usage;
    for (const auto& e : plan_events())
        if (e.at("name") == "kesto_corvo_task_plan_tool_token_usage") usage.push_back(e);
    ASSERT_GE(usage.size(), 1u);
    EXPECT_EQ(usage[0].at("categories").at("tool_name"), "view_files");
    EXPECT_EQ(usage[0].at("categories").at("model_name"), "m");
    // "result of view_files" (20 bytes) and {"files":["a.txt"]} (19 bytes), each over 3.3 rounded up.
    EXPECT_EQ(usage[0].at("metrics").at("result_token"), 7 + 6);
}

TEST_F(ClientLoopEventsTest, AReplyCutAtTheOutputLimitIsReportedWithItsTool) {
    tools->continuable = {"write_to_file"};
    const std::string cut = R"({"toolcall":{"name":"view_files","thought":"t","params":{"files":["a)";
    auto session = std::make_shared<chat::AgentContext>();
    session->chat_session_id = "s-9";
    plan.agent_context = session;
    models->reply({output(cut), error_event(987, "length")});
    auto result = execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 987);
    EXPECT_EQ(history->exceptions, (std::vector<std::uint8_t>{1}));

    auto events = plan_events();
    std::vector<bj::object> cut_events;
    for (const auto& e : events)
        if (e.at("name") == "kesto_corvo_task_plan_llm_output_exceed_limit") cut_events.push_back(e);
    ASSERT_EQ(cut_events.size(), 1u);
    const auto& fields = cut_events[0].at("categories").as_object();
    EXPECT_EQ(fields.at("model_name"), "m");
    EXPECT_EQ(fields.at("toolcall_name"), "view_files");
    EXPECT_EQ(fields.at("session_id"), "s-9");
}

// Through the render service the pass's system prompt is the rendered system part (the tools and
// the loop's answer form in text mode) and the saved user input carries no final input.
TEST_F(ClientLoopTest, ThePromptRendersThroughTheRenderServiceWithoutAFinalInputOnTheFirstPass) {
    prompt_render = std::make_shared<prompt_render::PlanPromptRenderServiceImpl>(nullptr);
    models->reply({output(call_json("finish", R"({"summary":"ok"})")), done()});
    ASSERT_TRUE(execute());
    ASSERT_EQ(models->requests.size(), 1u);
    const auto& system = models->requests[0].messages.front();
    ASSERT_EQ(system.role, "system");
    const std::string system_text = system.content.front().text.value_or("");
    EXPECT_NE(system_text.find("\"toolcall\""), std::string::npos) << system_text;
    EXPECT_NE(system_text.find("<tools>\ntools\n</tools>"), std::string::npos) << system_text;
    ASSERT_FALSE(history->sources.empty());
    EXPECT_EQ(history->sources[0], "user_input");
    std::string saved;
    for (const auto& p : history->messages.front().content) saved += p.text.value_or("");
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(saved.find("All steps are done"), std::string::npos) << saved;
}

}  // namespace
}  // namespace corvo::plan
