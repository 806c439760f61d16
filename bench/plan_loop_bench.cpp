// The client-rendered loop reading a streamed reply: in text mode a 100 KB reply in 2,000 output
// events, beside 2,000 repair_json calls on the same prefixes; in native mode 2,000 events carrying
// argument deltas of five calls, beside decode_llm_stream_event on the same events.

#include "domain/adapter/model_event_stream.hpp"
#include "domain/plan/client_loop/client_loop.hpp"
#include "figure_table.hpp"
#include "infrastructure/json_repair/json_repair.hpp"
#include "support/chat_context_fake.hpp"
#include "support/model_service_fakes.hpp"

#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;
using namespace corvo::plan;

// Sets the length of both streams. The text reply is cut into this many chunks, and the native one
// splits it over five calls, so it has to stay a multiple of 5: 2,000 / 5 gives 400 deltas a call,
// with none lost to rounding.
constexpr int event_count = 2000;

// ---- fixtures ----

// A text-mode reply of about 100 KB, one write_to_file call, cut into 2,000 chunks.
const std::vector<std::string>& text_chunks() {
    // Built once on the first call and shared afterwards, so every caller sees the same chunks and
    // may keep references into them.
    static const std::vector<std::string> chunks = [] {
        // Each line carries the byte offset at which it starts, so no two lines are equal. The
        // doubled backslash puts a backslash and an n into the text, which is a valid JSON escape;
        // a real newline inside the string would break the reply's JSON.
        std::string content;
        while (content.size() < 100'000) content += "line " + std::to_string(content.size()) + " of the file\\n";
        // The JSON is joined by hand and nothing escapes the content here, so the content must
        // already be valid inside a JSON string. The tail closes the string, then params, toolcall
        // and the outer object.
        const std::string reply = R"({"toolcall":{"name":"write_to_file","thought":"write it","params":{"file_path":"a.txt","content":")" +
                                  content + R"("}}})";
        std::vector<std::string> out;
        // Integer division rounds down and leaves a remainder for the last chunk. A reply of
        // 100,123 bytes would give a step of 50: 1,999 chunks of 50 bytes and a last one of 173.
        const std::size_t step = reply.size() / event_count;
        for (int i = 0; i < event_count; ++i) {
            const std::size_t from = i * step;
            // The last chunk runs to the end of the reply, so the closing quote and braces are not
            // cut off.
            out.push_back(i + 1 == event_count ? reply.substr(from) : reply.substr(from, step));
        }
        return out;
    }();
    return chunks;
}

const std::vector<std::string>& text_prefixes() {
    // Entry i is the whole reply as it stands after chunk i, which is the text a reader would
    // repair at that event. All prefixes are held at once: with a step of 50 bytes they add up to
    // about 100 MB.
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> out;
        std::string acc;
        for (const auto& c : text_chunks()) {
            acc += c;
            out.push_back(acc);
        }
        return out;
    }();
    return prefixes;
}

// 2,000 "output" event data texts: five calls, each streamed as 400 argument deltas.
const std::vector<std::string>& native_event_texts() {
    // The calls follow one another and are not interleaved: events 0 to 399 belong to call 0, 400
    // to 799 to call 1, and so on.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        constexpr int per_call = event_count / 5;
        for (int call = 0; call < 5; ++call)
            for (int i = 0; i < per_call; ++i) {
                // Only the joined pieces are valid JSON. Delta 0 opens the array and a string,
                // deltas 1 to 398 add part1_ to part398_, and delta 399 closes both, so each call
                // ends with a single long file name.
                std::string args;
                if (i == 0)
                    args = R"({"files":[")";
                else if (i + 1 == per_call)
                    args = R"("]})";
                else
                    args = "part" + std::to_string(i) + "_";
                // Name and id are filled in the first delta alone and are empty after it, so the
                // index is what ties the later deltas to their call.
                bj::object fn{{"name", i == 0 ? "view_files" : ""}, {"arguments", args}};
                bj::object delta{{"index", call}, {"id", i == 0 ? "call_bench_" + std::to_string(call) + "_abcdef" : ""},
                                 {"type", "function"}, {"function_call", fn}};
                bj::object event{{"response", ""}, {"tool_calls", bj::array{delta}}};
                out.push_back(bj::serialize(event));
            }
        return out;
    }();
    return texts;
}

// ---- fakes ----

class ReplayModels final : public testing::UnusedModelService {
public:
    // One inner queue per model call, in the order in which the loop will ask for them.
    std::deque<std::deque<adapter::LLMStreamItem>> replies;
    asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                       model::LlmRawChatArgs) override {
        // A call beyond the queued replies gets an error instead of an empty stream, so a loop
        // that asks once too often does not go on quietly.
        if (replies.empty()) co_return std::unexpected(unused());
        // The items are moved out before the pop, which destroys the front entry.
        auto items = std::move(replies.front());
        replies.pop_front();
        co_return std::make_unique<testing::ScriptedStream>(std::move(items));
    }
};

// Keeps no messages: load() gives an empty history, save() drops what it gets and compress()
// reports false. Passes therefore cannot grow slower by piling up history.
class NullHistory final : public LoopHistory {
public:
    asio::awaitable<TurnResult<std::vector<LLMRawChatMessage>>> load(TurnScope) override {
        co_return std::vector<LLMRawChatMessage>();
    }
    asio::awaitable<TurnResult<void>> save(TurnScope, std::vector<LLMRawChatMessage>, std::optional<std::string>,
                                           std::string, std::optional<UserPromptSections>) override {
        co_return TurnResult<void>{};
    }
    asio::awaitable<TurnResult<bool>> compress(TurnScope) override { co_return false; }
};

// Tools that answer at once, so a pass spends its time on reading the replies and not on tool
// work. Both definition lists are empty.
class InstantTools final : public LoopTools {
public:
    // Knows the two names the streamed replies call. The closing text reply's "finish" is not
    // among them and resolves to nothing.
    std::optional<std::string> resolve(const std::string& name) override {
        if (name == "view_files" || name == "write_to_file") return name;
        return std::nullopt;
    }
    asio::awaitable<std::vector<adapter::LLMRawChatTool>> native_definitions(TurnScope) override {
        co_return std::vector<adapter::LLMRawChatTool>();
    }
    asio::awaitable<std::string> text_descriptions(TurnScope) override { co_return std::string(); }
    asio::awaitable<ToolRun> run(TurnScope, std::string id, std::string name, bj::value params, std::string) override {
        ToolRun r;
        r.toolcall_id = std::move(id);
        r.name = std::move(name);
        r.params = std::move(params);
        r.result = bj::object{{"status", "success"}};
        r.formatted = "ok";
        co_return r;
    }
    asio::awaitable<ToolRun> skip(TurnScope scope, std::string id, std::string name, bj::value params) override {
        // A skipped call goes through run() with an empty last argument, so it gives the same
        // successful result as an executed one.
        auto running = run(std::move(scope), std::move(id), std::move(name), std::move(params), "");
        co_return co_await std::move(running);
    }
};

// Answers with default-constructed values without waiting, so no pass stops for a user.
class NoConfirmation final : public LoopConfirmation {
public:
    asio::awaitable<ManualConfirmDecision> need_manual_confirm(bj::value, std::optional<bj::value>, TurnScope,
                                                               std::string, std::string, bool) override {
        co_return ManualConfirmDecision();
    }
    asio::awaitable<TurnResult<framework::core::UserAction>> next_decision(TurnScope, std::string) override {
        co_return framework::core::UserAction();
    }
};

class BenchChat final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType agent_type() const override { return agent_v3::AgentType::chat; }
};

// The closing text-mode reply arrives as one event with complete JSON, so it adds almost nothing
// beside the 2,000 events before it.
adapter::LLMStreamItem finish_reply_item() {
    adapter::OutputEvent e;
    e.response = R"({"toolcall":{"name":"finish","thought":"","params":{"summary":"done"}}})";
    return adapter::LLMStreamEvent(std::move(e));
}

// One pass: the streamed reply, then a finish.
void run_pass(std::deque<adapter::LLMStreamItem> first, bool native) {
    auto models = std::make_shared<ReplayModels>();
    models->replies.push_back(std::move(first));
    std::deque<adapter::LLMStreamItem> finish;
    // In native mode plain text without tool calls ends the run; in text mode the end is itself a
    // toolcall object.
    if (native) {
        adapter::OutputEvent e;
        e.response = "done";
        finish.push_back(adapter::LLMStreamEvent(std::move(e)));
    } else {
        finish.push_back(finish_reply_item());
    }
    finish.push_back(adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}));
    models->replies.push_back(std::move(finish));
    // The services are given by position, so a change to the order or number of fields in
    // ClientLoopServices has to be carried over here.
    ClientLoopServices services{models, std::make_shared<NullHistory>(), std::make_shared<InstantTools>(),
                                std::make_shared<NoConfirmation>(), nullptr, nullptr, {}, {}, nullptr, nullptr};
    ClientLoopPass pass(std::move(services));
    auto model = std::make_shared<model::CustomModel>();
    // Text mode leaves the model's extra_config as constructed; only native mode fills it to turn
    // the flag on.
    if (native) {
        model->extra_config = model::ModelExtraConfig{};
        model->extra_config->native_function_call = true;
    }
    PlanContext plan;
    plan.task_id = "bench";
    plan.agent_context = std::make_shared<const chat::AgentContext>();
    plan.current_model_info = model;
    auto chat = std::make_shared<BenchChat>();
    // The coroutine runs on the shared runtime while this thread waits in get(). That wait also
    // keeps pass, plan and chat alive until the coroutine has ended.
    auto done = asio::co_spawn(base::task_runtime().executor(),
                               pass.execute_all_guidelines(plan, chat, nullptr, nullptr, std::nullopt), asio::use_future);
    auto result = done.get();
    // A failed pass ends the program, so its short time can never end up in the table.
    if (!result) std::abort();
}

std::deque<adapter::LLMStreamItem> text_items() {
    std::deque<adapter::LLMStreamItem> items;
    for (const auto& c : text_chunks()) {
        adapter::OutputEvent e;
        e.response = c;
        items.push_back(adapter::LLMStreamEvent(std::move(e)));
    }
    items.push_back(adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}));
    return items;
}

// Decoding happens here, ahead of the pass, so run_pass() receives finished events just as in text
// mode.
std::deque<adapter::LLMStreamItem> native_items() {
    std::deque<adapter::LLMStreamItem> items;
    for (const auto& text : native_event_texts())
        items.push_back(adapter::decode_llm_stream_event(http::SseEvent{"output", text, "", std::nullopt}));
    items.push_back(adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}));
    return items;
}

// The work grows with the square of the reply length, because each of the 2,000 calls starts again
// from the first byte.
void BM_RepairJsonOnPrefixes(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& p : text_prefixes()) benchmark::DoNotOptimize(json_repair::repair_json(p));
}

void BM_TextModeReply(benchmark::State& state) {
    for (auto _ : state) {
        // run_pass() uses up its items, so they are rebuilt each time with the clock stopped.
        state.PauseTiming();
        auto items = text_items();
        state.ResumeTiming();
        run_pass(std::move(items), false);
    }
}

void BM_DecodeNativeEvents(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : native_event_texts())
            benchmark::DoNotOptimize(adapter::decode_llm_stream_event(http::SseEvent{"output", text, "", std::nullopt}));
}

// Decoding falls into the paused part, so this measures the loop alone, while the reference
// measures the decoding alone.
void BM_NativeModeReply(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto items = native_items();
        state.ResumeTiming();
        run_pass(std::move(items), true);
    }
}

// main() finds the results by these function names, and its "ms" label relies on the unit set
// here.
BENCHMARK(BM_RepairJsonOnPrefixes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextModeReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNativeEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeModeReply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Puts one benchmark beside its reference with the largest ratio allowed. With a target of
    // 1.5, a reference of 200 ms leaves room for 300 ms.
    auto figure = [&reporter](const char* name, const char* measured, const char* reference, double target) {
        return bench_table::beside(name, reporter.per_iteration[measured], reporter.per_iteration[reference], "ms", "",
                                   bench_table::ratio_at_most(target), 1);
    };
    bench_table::print({figure("text reply, 2,000 events", "BM_TextModeReply", "BM_RepairJsonOnPrefixes", 1.5),
                        figure("native reply, five calls", "BM_NativeModeReply", "BM_DecodeNativeEvents", 2.0)});
    benchmark::Shutdown();
}
