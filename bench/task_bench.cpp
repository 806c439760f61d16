// The task cycle's hot paths, each beside a plain reference measured in the same run:
// - plan items upserted twice through a task's message store into a chat context entity that
//   writes each plan item event and keeps the newest content update, as the real one's throttle
//   does: the cost of an upsert with 10 and with 2,000 items in the list (target: at most 2x
//   apart), and the 2,000 items beside the encoding alone (each plan item event written as often);
// - one plan item streamed through the store, 2,000 events: an event of a growing reasoning beside
//   one of a growing thought (target: at most 1.5x);
// - a create-agent-task request of 200 tools, 50 MCP groups and 100 rules written as JSON
//   (target: within 2x of a plain Boost.JSON write of the same values);
// - 1,000 idle inbox pollers of one task between two cycles: the thread wake-ups (context
//   switches) of the process over an idle second, beside the same second without pollers (target:
//   no more than the reference), and the time the 1,000 take to end once the task completes.
//
//   corvo_task_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/task/task_messages.hpp"
#include "support/chat_context_fake.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace corvo;
namespace bj = boost::json;

constexpr int plan_items = 2000;

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// Writes every plan item event, as the IDE notification carries it, and keeps the newest content
// update unmade, as the real entity's throttle keeps its pending one; the round's end writes it.
class SinkEntity final : public corvo::testing::ChatContextEntityFake {
public:
    std::size_t bytes = 0;
    std::optional<chat::ContentSource> newest;
    boost::asio::awaitable<void> send_plan_item_from(std::string payload, chat::ContentSource update) override {
        bytes += payload.size();
        newest = std::move(update);
        co_return;
    }
    void flush() {
        if (!newest) return;
        const auto content = (*newest)();
        if (const auto* task = std::get_if<chat::TaskContent>(&content)) bytes += bj::serialize(task->content).size();
        newest.reset();
    }
};

std::vector<chat::MessageInfo> items(int count) {
    std::vector<chat::MessageInfo> out;
    for (int i = 0; i < count; ++i) {
        chat::MessagePlanItem item;
        item.id = "item-" + std::to_string(i);
        item.thought = "thinking about step " + std::to_string(i);
        item.tool_call_info.name = "view_files";
        item.tool_call_info.params = bj::object{{"path", "/src/file_" + std::to_string(i) + ".cpp"}};
        auto m = chat::make_message_info(std::move(item));
        m.id = "m-" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

double store_us = 0, store_reference_us = 0, request_us = 0, request_reference_us = 0;
std::map<int, double> upsert_us;  // by list length: the mean time of one upsert

template <class F>
double timed(benchmark::State& state, F f) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    return total / double(state.iterations());
}

// Two passes over a fresh store per round, in one task: the first appends and sends every item, the
// second changes each thought once more. One round runs first, untimed: the short lists' rounds
// reuse the memory their first round touched, so the long list's one timed round must not be the one
// that pays the first touches. Returns the microseconds of the timed rounds.
boost::asio::awaitable<double> upsert_rounds(const std::vector<chat::MessageInfo>& list, int rounds) {
    std::chrono::steady_clock::time_point start;
    for (int round = 0; round <= rounds; ++round) {
        if (round == 1) start = std::chrono::steady_clock::now();
        auto entity = std::make_shared<SinkEntity>();
        task::TaskMessages store("bench-task", entity);
        for (int pass = 0; pass < 2; ++pass)
            for (auto m : list) {
                if (pass == 1) m.plan_item->thought += " (done)";
                benchmark::DoNotOptimize(co_await store.upsert_message(std::move(m)));
            }
        entity->flush();
        benchmark::DoNotOptimize(entity->bytes);
    }
    co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The store over 10 and over 2,000 items, taking turns (each first in every other turn, so a change
// in the machine's load moves both alike); each figure is its turns' median. The short list is run
// as often as it takes to make as many upserts as the long one.
void BM_TaskMessagesUpsertTwice(benchmark::State& state) {
    const auto short_list = items(10), long_list = items(plan_items);
    const int short_rounds = plan_items / 10;
    std::vector<double> short_us, long_us;
    bool long_first = true;
    for (auto _ : state) {
        if (long_first) long_us.push_back(run(upsert_rounds(long_list, 1)));
        short_us.push_back(run(upsert_rounds(short_list, short_rounds)));
        if (!long_first) long_us.push_back(run(upsert_rounds(long_list, 1)));
        long_first = !long_first;
    }
    store_us = median(long_us);
    upsert_us[plan_items] = store_us / (2.0 * plan_items);
    upsert_us[10] = median(short_us) / (2.0 * plan_items);
}
BENCHMARK(BM_TaskMessagesUpsertTwice)->Unit(benchmark::kMillisecond)->Iterations(7);

// The encoding alone: each plan item event written as often as the store sends it.
void BM_EventEncodingReference(benchmark::State& state) {
    const auto list = items(plan_items);
    store_reference_us = timed(state, [&] {
        std::size_t bytes = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (auto m : list) {
                if (pass == 1) m.plan_item->thought += " (done)";
                bytes += bj::serialize(json::encode(task::plan_item_event(*m.plan_item, "bench-task"))).size();
            }
        benchmark::DoNotOptimize(bytes);
    });
}
BENCHMARK(BM_EventEncodingReference)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int streamed_tokens = 2000;
std::map<bool, double> streamed_event_us;  // by whether the reasoning grows (else the thought)

// One plan item streamed through the store: its reasoning, or its thought, grows by a token an
// event, the other text staying as it is.
void BM_StreamedItemEvents(benchmark::State& state) {
    const bool reasoning = state.range(0) == 1;
    const double us = timed(state, [&] {
        run([&]() -> boost::asio::awaitable<void> {
            auto entity = std::make_shared<SinkEntity>();
            task::TaskMessages store("bench-task", entity);
            auto message = items(1).front();
            std::string& text = reasoning ? message.plan_item->reasoning_content : message.plan_item->thought;
            text.clear();
            for (int i = 0; i < streamed_tokens; ++i) {
                text += "word ";
                benchmark::DoNotOptimize(co_await store.upsert_message(message));
            }
            benchmark::DoNotOptimize(entity->bytes);
        }());
    });
    streamed_event_us[reasoning] = us / streamed_tokens;
}
BENCHMARK(BM_StreamedItemEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

adapter::CreateAgentTaskRequest big_request() {
    adapter::CreateAgentTaskRequest r;
    r.conversation_id = "conv";
    r.session_id = "session";
    r.user_id = "user";
    r.config_name = "model-a";
    r.model_name = "model-a";
    for (int i = 0; i < 200; ++i) r.available_tool_list.push_back("tool_" + std::to_string(i));
    for (int g = 0; g < 50; ++g) {
        adapter::McpInfo info;
        info.server_name = "server_" + std::to_string(g);
        for (int t = 0; t < 4; ++t)
            info.tools.push_back({"t" + std::to_string(t), "server_" + std::to_string(g) + "/t" + std::to_string(t),
                                  "does thing " + std::to_string(t),
                                  R"({"type":"object","properties":{}})"});
        r.mcp_tool_list.push_back(std::move(info));
    }
    r.raw_rules = std::vector<adapter::RawRule>{};
    for (int i = 0; i < 100; ++i)
        r.raw_rules->push_back({"/rules/r" + std::to_string(i) + ".md", std::string(200, 'r'), "AlwaysApply", std::nullopt});
    return r;
}

void BM_CreateAgentTaskRequestWrite(benchmark::State& state) {
    const auto request = big_request();
    request_us = timed(state, [&] { benchmark::DoNotOptimize(bj::serialize(json::encode(request))); });
}
BENCHMARK(BM_CreateAgentTaskRequestWrite)->Unit(benchmark::kMicrosecond);

bj::value text_or_null(const std::optional<std::string>& text) { return text ? bj::value(*text) : bj::value(nullptr); }

// The same values built as a Boost.JSON object by hand and written.
void BM_PlainJsonWriteReference(benchmark::State& state) {
    const auto request = big_request();
    request_reference_us = timed(state, [&] {
        bj::object o;
        o["conversation_id"] = request.conversation_id;
        o["session_id"] = request.session_id;
        o["user_id"] = request.user_id;
        o["config_name"] = request.config_name;
        o["model_name"] = request.model_name;
        bj::array tools;
        for (const auto& t : request.available_tool_list) tools.emplace_back(t);
        o["available_tool_list"] = std::move(tools);
        bj::array groups;
        for (const auto& g : request.mcp_tool_list) {
            bj::array gt;
            for (const auto& t : g.tools)
                gt.push_back(bj::object{{"name", t.name}, {"full_label", t.full_label},
                                        {"description", t.description}, {"input_schema", t.input_schema}});
            groups.push_back(bj::object{{"server_name", g.server_name},
                                        {"defer_loading_server_name", g.defer_loading_server_name},
                                        {"description", g.description}, {"tools", std::move(gt)}});
        }
        o["mcp_tool_list"] = std::move(groups);
        bj::array rules;
        for (const auto& r : *request.raw_rules)
            rules.push_back(bj::object{{"file_path", text_or_null(r.file_path)}, {"content", text_or_null(r.content)},
                                       {"rule_type", text_or_null(r.rule_type)}, {"description", nullptr}});
        o["raw_rules"] = std::move(rules);
        benchmark::DoNotOptimize(bj::serialize(o));
    });
}
BENCHMARK(BM_PlainJsonWriteReference)->Unit(benchmark::kMicrosecond);

// ---- idle pollers ----

constexpr int idle_pollers = 1000;
long idle_switches = -1, idle_reference_switches = -1;
double pollers_end_ms = 0;

long context_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The process's context switches over one idle second.
long switches_over_idle_second() {
    const long before = context_switches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return context_switches() - before;
}

void BM_IdlePollersBetweenCycles(benchmark::State& state) {
    for (auto _ : state) {
        plan::TaskEntity::Ids ids;
        ids.task_id = "bench-task";
        auto task = std::make_shared<plan::TaskEntity>(std::move(ids), nullptr, base::task_runtime().executor());
        auto entity = std::make_shared<corvo::testing::ChatContextEntityFake>();
        auto [sender, receiver] = plan::TurnOutputQueue::make(base::task_runtime().executor());
        plan::PlanContext context;
        context.chat_context_entity = entity;
        // A cycle every 30 s: the measured second lies between two cycles.
        for (int i = 0; i < idle_pollers; ++i)
            plan::spawn_agent_inbox_polling(context, 30000, entity, "run-" + std::to_string(i), task, sender);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idle_switches = switches_over_idle_second();
        const auto start = std::chrono::steady_clock::now();
        task->mark_completed();
        benchmark::DoNotOptimize(run(task->jobs().drain()));
        pollers_end_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
}
BENCHMARK(BM_IdlePollersBetweenCycles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IdleSecondReference(benchmark::State& state) {
    for (auto _ : state) idle_reference_switches = switches_over_idle_second();
}
BENCHMARK(BM_IdleSecondReference)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::vector<bench_table::Figure> rows;
    const double upsert_long = upsert_us.count(plan_items) ? upsert_us[plan_items] : 0;
    const double upsert_short = upsert_us.count(10) ? upsert_us[10] : 0;
    rows.push_back(bench_table::beside("one plan item upsert with 2,000 items in the list", upsert_long, upsert_short,
                                       "us", "(with 10 items)", bench_table::ratio_at_most(2), 2));
    rows.push_back(bench_table::beside("2,000 plan items upserted twice through the task message store", store_us / 1000,
                                       store_reference_us / 1000, "ms", "(the plan item events encoded alone)",
                                       bench_table::no_target(), 1));
    rows.push_back(bench_table::beside("one event of a plan item whose reasoning grows to 10 KB",
                                       streamed_event_us[true], streamed_event_us[false], "us",
                                       "(its thought growing instead)", bench_table::ratio_at_most(1.5), 2));
    rows.push_back(bench_table::beside("create-agent-task request: 200 tools, 50 MCP groups, 100 rules", request_us,
                                       request_reference_us, "us", "(plain Boost.JSON write)", bench_table::ratio_below(2),
                                       1));
    const bool idle_measured = idle_switches >= 0;
    rows.push_back({"1,000 idle inbox pollers: context switches over an idle second",
                    idle_measured ? std::to_string(idle_switches) : "-",
                    idle_measured ? std::to_string(idle_reference_switches) + " (the same second without pollers)" : "-",
                    idle_measured ? std::to_string(idle_switches - idle_reference_switches) + " more" : "-",
                    bench_table::at_most(0, "more"),
                    idle_measured ? static_cast<double>(idle_switches - idle_reference_switches) : bench_table::not_measured});
    rows.push_back(bench_table::beside("1,000 idle inbox pollers: ended once the task completes",
                                       idle_measured ? pollers_end_ms : 0, 0, "ms", "", bench_table::no_target(), 1));
    bench_table::print(rows);
    std::fflush(stdout);
    return 0;
}
