/*
 * Lets a test drive the client loop with no real model, tools or user behind it. A test fills the
 * queues of the doubles, calls execute, and then looks at what the doubles wrote down: model
 * requests, saved messages, tool runs, confirmations and plan items. A queue gives up its front
 * entry per call, and an empty one falls back to a fixed answer or error, so a script that is too
 * short doesn't block. The doubles live as long as the fixture, so a second execute in one test
 * goes on from the history and queues the first one left.
 */
#pragma once
// The client loop under test: a scripted model, history, tools, confirmation and IDE channel, and
// the fixture that runs one pass of the loop over them.

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/client_loop/dsl_render.hpp"
#include "domain/plan/client_loop/loop_pass.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "framework/core/task_control.hpp"
#include "plan/fake_chat_context.hpp"
#include "support/model_service_fakes.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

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

namespace corvo::plan::loop_test {

namespace bj = boost::json;
namespace asio = boost::asio;
using task::TaskExecError;
using toolcall::ToolcallStatus;

template <class T>
T run(asio::awaitable<T> work) {
    // On a strand of its own: a race of the tests cancels one branch from the other.
    return corvo::test_support::run_on_own_strand(std::move(work));
}

// ---- scripted model ----

inline adapter::LLMStreamItem output(std::string text, std::vector<adapter::OutputEventToolCall> calls = {}) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    // The field is left unset when there are no calls, so a plain text event doesn't carry an
    // empty list.
    if (!calls.empty()) e.tool_calls = std::move(calls);
    return adapter::LLMStreamEvent(std::move(e));
}
// One piece of a streamed tool call. Every string is assigned, so a piece without an id or a name
// carries an empty string and not an unset field.
inline adapter::OutputEventToolCall delta(std::uint64_t index, std::string id, std::string name, std::string args) {
    adapter::OutputEventToolCall c;
    c.index = index;
    c.id = std::move(id);
    c.type = "function";
    c.function_call.name = std::move(name);
    c.function_call.arguments = std::move(args);
    return c;
}
inline adapter::LLMStreamItem done() { return adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}); }
// The failure travels as an event inside the stream: the model call itself has succeeded by then,
// unlike the error ScriptedModels gives when its replies run out.
inline adapter::LLMStreamItem error_event(std::int32_t code, std::string message) {
    adapter::ErrorEvent e;
    e.code = code;
    e.message = std::move(message);
    return adapter::LLMStreamEvent(std::move(e));
}

// A stream that stops after its first items until the test opens the gate, then goes on.
struct Gate {
    // Fulfilled when the stream arrives at the gate, so the test can wait for that moment. A
    // promise can be set once, so a gate serves one stream.
    std::promise<void> reached;
    // With room for one message, an opening sent before the stream gets here is kept and not lost.
    // The channel is the concurrent kind because test and stream may be on different threads.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> open{base::task_runtime().executor(), 1};
};

// With before = {a, b} and after = {c}, the first two reads give a and b, the third reports the
// gate and waits before giving c, and the fourth ends the stream with nullopt.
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
            // Set before the wait, so later reads go straight to the second list and the promise
            // isn't set twice, even if the wait was cancelled.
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
        // The hour is far longer than the 200 ms read timeout the fixture sets, so in practice the
        // wait ends by cancellation. That makes async_wait throw, and the nullopt below isn't
        // reached.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }
};

class ScriptedModels final : public testing::UnusedModelService {
public:
    // Holds functions and not finished streams, so a test can also run code of its own at the
    // moment the model is called.
    std::deque<std::function<adapter::LLMEventStream()>> replies;
    std::vector<model::LlmRawChatArgs> requests;

    void reply(std::deque<adapter::LLMStreamItem> items) {
        // The items are captured, not the stream, because std::function needs a callable it can
        // copy and a unique_ptr can't be copied. The lambda is mutable so that it can move the
        // items out; it is good for one call.
        replies.push_back([items]() mutable -> adapter::LLMEventStream {
            return std::make_unique<testing::ScriptedStream>(std::move(items));
        });
    }

    asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                       model::LlmRawChatArgs args) override {
        // Noted before the script is looked at, so a call that finds no reply left still counts in
        // requests.
        requests.push_back(args);
        if (replies.empty()) co_return std::unexpected(unused());
        auto make = std::move(replies.front());
        // The reply is taken off the queue before it is called, so a function that adds further
        // replies doesn't disturb it.
        replies.pop_front();
        co_return make();
    }
};

// ---- history, tools, confirmation ----

class MemoryHistory final : public LoopHistory {
public:
    // Serves load and save alike: what one turn saves, the next load gives back. A test can fill
    // it beforehand to start from an earlier conversation.
    std::vector<LLMRawChatMessage> messages;
    // Grows together with texts, one entry for each save, so the same index in both belongs to the
    // same call.
    std::vector<std::string> sources;
    std::vector<std::optional<std::string>> texts;
    std::deque<bool> compressions;
    std::optional<std::uint64_t> user_input_budget;  // none: all the limit leaves
    std::vector<std::uint8_t> exceptions;

    asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope) override { co_return messages; }
    asio::awaitable<TurnResult<std::uint64_t>> render_token_limit(TurnScope, std::uint64_t total_limit) override {
        // Without a budget the limit passed in is returned unchanged; with one, the budget is
        // returned even if it is above the limit.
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
        // An empty queue means that nothing was compressed. With {true}, the first call answers
        // true and the later ones false.
        bool c = compressions.empty() ? false : compressions.front();
        if (!compressions.empty()) compressions.pop_front();
        co_return c;
    }
};

struct RunRecord {
    std::string name;
    bj::value params;
    // Tells the entries made by skip from those made by run, as both go into the same list in the
    // order of the calls.
    bool skipped = false;
};

struct StreamRecord {
    std::string id;
    std::string name;
    bj::value params;
    // Wider than the std::uint8_t it is filled from, so a failed check prints a number and not a
    // character.
    int kind = 0;
};

class RecordingTools final : public LoopTools {
public:
    // Both the tools offered to the model and the names that resolve, so removing one here makes
    // it unknown to the loop as well.
    std::vector<std::string> offered{"view_files", "write_to_file", "edit_file_update", "run_command",
                                     "special_get_diagnostics_after_finish"};
    std::vector<RunRecord> runs;
    std::vector<StreamRecord> streamed;  // the streaming hook's calls
    // Called in the middle of run, after the call is recorded and before its result is built, so a
    // test can act while a tool is under way. It isn't called for skipped tools.
    std::function<void(const RunRecord&)> on_run;
    std::set<std::string> continuable;  // tools whose calls go on after the output limit
    bool continuation_fails = false;

    bool continues_after_output_limit(const std::string& name) override { return continuable.contains(name); }
    // Marks the cut-off parameters so that a test can recognise them later. The parameters must be
    // a JSON object, as as_object throws otherwise. With continuation_fails set, even a tool in
    // continuable gives an error, which reaches the failure after a positive answer from the
    // method above.
    TurnResult<bj::value> continue_after_output_limit(const std::string& name, bj::value params) override {
        if (continuation_fails || !continuable.contains(name)) return std::unexpected(TaskExecError::system("no"));
        params.as_object()["need_continue_write"] = true;
        return params;
    }
    bj::value diagnostics = bj::array();  // the data of the diagnostics call
    ToolcallStatus diagnostics_status = ToolcallStatus::success;
    // Per run of another tool, in order: the value of its result's request to be confirmed again.
    std::deque<std::optional<bj::value>> retry_confirms;

    std::optional<std::string> resolve(const std::string& name) override {
        for (const auto& o : offered)
            if (o == name) return o;
        return std::nullopt;
    }
    asio::awaitable<std::vector<adapter::LLMRawChatTool>> native_definitions(TurnScope) override {
        std::vector<adapter::LLMRawChatTool> out;
        for (const auto& o : offered) {
            adapter::LLMRawChatTool t;
            // The name alone is filled in; description and parameters keep their defaults.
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
        // Copies, because name and params are moved into the result further down.
        runs.push_back({name, params, false});
        if (on_run) on_run(runs.back());
        // Worked out before the call below, which moves name away in the same argument list.
        const bool diagnosing = name == "special_get_diagnostics_after_finish";
        ToolRun r = result(std::move(id), std::move(name), std::move(params),
                           diagnosing ? diagnostics_status : ToolcallStatus::success);
        if (diagnosing) {
            // The prepared diagnostics go into both the structured result and the formatted text,
            // so the two agree.
            r.result.as_object()["data"] = diagnostics;
            r.formatted = json::to_text(diagnostics);
        } else if (!retry_confirms.empty()) {
            // Reached only for other tools, so a diagnostics run between two calls doesn't use up
            // an entry. An empty entry holds the place of a run that asks for nothing.
            r.retry_confirm = std::move(retry_confirms.front());
            retry_confirms.pop_front();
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
        // Copied and not moved, as name is read again below.
        r.name = name;
        r.status = status;
        r.params = std::move(params);
        bj::object res;
        res["status"] = std::string(toolcall::toolcall_status_text(status));
        // A write reports its file as a real one does: the whole new content.
        if (name == "write_to_file" && r.params.is_object() && r.params.as_object().contains("file_path")) {
            const auto& p = r.params.as_object();
            // The action is "added" for every write, even to a file written before, and a call
            // without content reports an empty text. Without a file_path there is no data at all.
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

// Plays the user and the user's settings. Whether a call is held is decided by
// need_manual_confirm, and the user's answer to a held call then comes from answers.
class ScriptedConfirmation final : public LoopConfirmation {
public:
    std::set<std::string> held;  // tool names that need the user
    std::deque<TurnResult<framework::core::UserAction>> answers;
    int asked = 0;
    std::map<std::string, run_policy::RunModeResolution> run_modes;  // the user's configuration, by tool
    std::vector<std::string> resolved;  // the tools whose run mode was asked for
    // When set, the decision for a call (its tool and the prior value); else by `held`.
    std::function<ManualConfirmDecision(const std::string&, const std::optional<bj::value>&)> decide;
    std::vector<std::optional<bj::value>> priors;  // the prior value of each decision asked for

    asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(TurnScope, std::string name) override {
        resolved.push_back(name);
        auto it = run_modes.find(name);
        // A tool without an entry gets a default-constructed resolution, as if the user had
        // configured nothing for it.
        co_return it == run_modes.end() ? run_policy::RunModeResolution() : it->second;
    }

    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value, std::optional<bj::value> prior, TurnScope,
                                                               std::string, std::string name, bool) override {
        // Count and prior value are noted before decide runs, so they also cover the calls a test
        // decides for itself.
        ++asked;
        priors.push_back(prior);
        if (decide) co_return decide(name, prior);
        ManualConfirmDecision d;
        d.need_manual_confirm = held.contains(name);
        if (d.need_manual_confirm) {
            // The run modes are filled in only for a held call; otherwise the fields keep their
            // defaults.
            d.fields.run_mode = "alwaysAsk";
            d.fields.now_run_mode = "manual";
        }
        co_return d;
    }
    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope, std::string) override {
        // Running out of answers ends in an error, not in a wait, so a loop that asks more often
        // than the test expects fails at once. It also lets a test play a closed channel by giving
        // no answers.
        if (answers.empty()) co_return std::unexpected(TaskExecError::agent("Message channel closed"));
        auto a = std::move(answers.front());
        answers.pop_front();
        co_return a;
    }
};

inline framework::core::UserAction answer(framework::core::UserActionDecision decision) {
    framework::core::UserAction a;
    a.decision = decision;
    return a;
}

// The plan items the IDE saw, by entry id, with the order of their first appearance.
class RecordingChannel final : public PlanEventChannel {
public:
    // Guards sent, which the loop fills while a test may be reading items(). A test that reads
    // sent directly during a run has to take it too.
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
            // Checked before the assignment below, which would itself add the id. With messages a,
            // b, a the result is two items: the second form of a, then b.
            if (!last.contains(s.id)) order.push_back(s.id);
            last[s.id] = *s.plan_item;
        }
        std::vector<chat::MessagePlanItem> out;
        for (const auto& id : order) out.push_back(last[id]);
        return out;
    }
};

// Throws on text that isn't valid JSON, so a typo in a test ends it there.
inline bj::value parse_json(std::string_view text) { return bj::parse(text); }

// Name and params are put in as they are, without escaping, so params must already be JSON:
// call_json("run_command", "{}") gives
// {"toolcall":{"name":"run_command","thought":"t","params":{}}}.
inline std::string call_json(std::string_view name, std::string_view params) {
    return R"({"toolcall":{"name":")" + std::string(name) + R"(","thought":"t","params":)" + std::string(params) + "}}";
}

// Gives an empty string when the result isn't an object, has no status or has one that isn't a
// string, so a check on an unfinished item fails without a crash.
inline std::string result_status(const chat::MessagePlanItem& item) {
    const auto* o = item.tool_call_info.result.if_object();
    const auto* s = o ? o->if_contains("status") : nullptr;
    return s && s->is_string() ? std::string(s->get_string()) : std::string();
}

class ClientLoopTest : public ::testing::Test {
protected:
    // The sink is global to the process, so the one set below is taken out again before the next
    // test.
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
        // The model is held in two places, the chat context and the plan, and both must point to
        // the same object. set_model keeps it that way.
        plan.current_model_info = m;
    }

    void set_model(std::function<void(model::CustomModel&)> change) {
        // Changes a copy and swaps the pointers, so whoever still holds the old model sees no
        // change. Call it before execute.
        auto m = std::make_shared<model::CustomModel>(*chat->model_info);
        change(*m);
        chat->model_info = m;
        plan.current_model_info = m;
    }

    // Runs one pass to its end and returns its result. The services are gathered anew on each
    // call, so a member that a test replaces, such as skills or configuration, takes effect from
    // the next execute on. The pass and its PlanRun are new each time as well.
    PlanResult execute(std::optional<RetryParams> retry = std::nullopt) {
        ClientLoopServices services{models,  history,       tools,            confirmation,   manager,
                                    configuration, report_tool_call, model_successes, skills, prompt_render};
        ClientLoopOptions options;
        // Short enough for a test with a stalled stream to finish quickly.
        options.preset_read_timeout = std::chrono::milliseconds(200);
        options.repair_timeout = std::chrono::seconds(20);
        options.default_max_turns = 8;
        ClientLoopPass pass(std::move(services), options);
        return run(pass.execute_all_guidelines(plan, chat, channel, std::make_shared<PlanRun>(), retry));
    }

    // The texts of every content part of a request's messages.
    static std::string request_text(const model::LlmRawChatArgs& args) {
        std::string out;
        // Each part is followed by a line break, and a part without text leaves an empty line, so
        // a search for a phrase can't match across two parts.
        for (const auto& m : args.messages)
            for (const auto& p : m.content) out += std::string(p.text.value_or("")) + "\n";
        return out;
    }

    // This pointer and the shared ones below that have no initial value are null, and the two
    // callbacks are empty. A test that needs one sets it before execute.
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

}  // namespace corvo::plan::loop_test
