// Agent state on the encrypted database. The todo lookup by agent types over 5,000 message ids and
// 10,000 link rows (target: under 50 ms), beside one plain SELECT of those rows; a checkpoint of
// about 1 MB saved and read back (target: within 2x), beside a JSON round trip of the same
// document plus one upsert of its text; the save of a state of 30 tool calls of about 200 KB after
// one of them changed (target: under a fifth), beside the same save with the state written out whole;
// the save of a run whose messages hold 30 long tool exchanges after a step (target: under a fifth),
// beside the same save with every long value of the messages new.
//
//   corvo_state_bench [Google Benchmark options]

#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/todo_list/todo_list_repository.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using namespace corvo;

// With 10,000 link rows each message id gets two of them. Row 7 and row 5007 both belong to m-7,
// and the second carries the later created_at.
constexpr int message_count = 5000;
constexpr int link_rows = 10000;

using bench_store::run;

struct Store : bench_store::TempDatabase {
    std::vector<std::string> message_ids;
    framework::agent::checkpoint::CheckPoint document;

    Store() : TempDatabase("state") {
        for (int i = 0; i < message_count; ++i) message_ids.push_back("m-" + std::to_string(i));
        auto list = todo_list::encode_merged_todo_list({todo_list::TodoItem{"t", todo_list::TodoStatus::pending,
                                                                            "write the fix", todo_list::TodoPriority::high, 0}});
        (void)run(db.execute_sql("BEGIN"));
        (void)run(db.execute_statement({"INSERT INTO todo_list (merged_todo_list, hash) VALUES (?, ?)",
                                        {list.merged_todo_list, list.hash}}));
        // All of these inserts run between one BEGIN and one COMMIT; otherwise each statement
        // would be a transaction of its own and the seeding far slower.
        for (int i = 0; i < link_rows; ++i) {
            const std::string& m = message_ids[i % message_count];
            (void)run(db.execute_statement({"INSERT INTO history_todo_list (session_id, message_id, history_v2_id, "
                                            "todo_list_id, created_at, updated_at, agent_type) VALUES ('s', ?, 'h', 1, ?, ?, "
                                            "'builder_v3')",
                                            {m, std::int64_t{1000 + i}, std::int64_t{1000 + i}}}));
            // Every second row also gets a history record. As message_count is even, even rows
            // fall on even message ids: m-0 gets h-0 and h-5000, while m-1 gets none. The lookup
            // therefore meets links with and without a history row for their message.
            if (i % 2 == 0)
                (void)run(db.execute_statement({"INSERT INTO history_v2 (history_v2_id, session_id, message_id, "
                                                "messages, token_usage, agent_type) VALUES (?, 's', ?, '[]', 0, 'builder_v3')",
                                                {"h-" + std::to_string(i), m}}));
        }
        (void)run(db.execute_sql("COMMIT"));

        agent_v3::UserState user;
        // 1 << 20 is 1,048,576 characters, and this one string makes up nearly all of the
        // document's size.
        user.pending_generation = std::string(1 << 20, 'x');
        document.session_id = "s";
        document.message_id = "m";
        document.user_message_id = "u";
        // The document is saved under this task id, and BM_CheckpointSaveAndRead loads it back by
        // the same text.
        document.task_id = "t-bench";
        document.state.state = framework::DynData::of(std::move(user));
        document.state.messages.push_back(framework::Message::human("hello"));
        document.graph_state = {"a", "b", nullptr};
        document.config = std::make_shared<const framework::DynData>(framework::DynData::of(agent_v3::V2RunTaskConfig{}));
        // Empty objects rather than null pointers, so the document is complete in its parts though
        // it has no pending work.
        document.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
        document.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
        document.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_TodoLookupByAgentTypes(benchmark::State& state) {
    auto& s = store();
    // Created outside the loop, so the figure covers the lookup and not the making of the
    // repository.
    todo_list::TodoListRepositoryImpl repo(s.db);
    for (auto _ : state) {
        // Passes all 5,000 message ids in a single call, which is the size the target speaks of.
        auto found = run(repo.get_last_todo_list_snapshot_by_agent_types({agent_v3::AgentType::builder_v3}, s.message_ids, 0));
        if (!found) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_TodoLookupByAgentTypes)->Unit(benchmark::kMillisecond);

void BM_TodoPlainSelectBaseline(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        // Fetches the link rows by agent type alone, with no message ids and no further work on
        // the result. That makes it the least that reading them can cost.
        auto rows = run(s.db.query_rows({"SELECT * FROM history_todo_list WHERE agent_type = 'builder_v3' AND is_clear = 0 "
                                         "ORDER BY created_at DESC, id DESC",
                                         {}}));
        // The seeding leaves is_clear to the table's default, so fewer than 10,000 rows here would
        // also show that the filter no longer matches them.
        if (!rows || rows->size() < link_rows) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_TodoPlainSelectBaseline)->Unit(benchmark::kMillisecond);

void BM_CheckpointSaveAndRead(benchmark::State& state) {
    auto& s = store();
    auto service = checkpoint::make_checkpoint_service(s.db, agent_v3::checkpoint_document_codec());
    checkpoint::DatabaseCheckpointStore cps(service);
    for (auto _ : state) {
        // The same document is saved in each pass under one task id, so passes after the first
        // save over a checkpoint that exists.
        auto saved = run(cps.save(s.document));
        auto loaded = run(cps.load("t-bench"));
        if (!saved || !loaded) state.SkipWithError("checkpoint failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_CheckpointSaveAndRead)->Unit(benchmark::kMillisecond);

void BM_JsonRoundTripPlusUpsertBaseline(benchmark::State& state) {
    auto& s = store();
    const auto codec = agent_v3::checkpoint_document_codec();
    for (auto _ : state) {
        // The parts of a save and a load done by hand: document to text, text back to document,
        // then one write of the text.
        auto text = framework::agent::checkpoint::write_document(s.document, codec);
        auto value = framework::agent::checkpoint::read_document(*text, codec);
        // The row has a task id of its own, t-base, so it stays apart from the checkpoint of the
        // benchmark above. The first pass inserts it; the conflict on task_id makes later passes
        // replace its content, and the table does not grow.
        auto done = run(s.db.execute_statement(
            {"INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version, created_at, updated_at) "
             "VALUES ('c-base', ?, 's', 't-base', 'v1', 0, 0) ON CONFLICT(task_id) DO UPDATE SET content = excluded.content",
             {*text}}));
        if (!done) state.SkipWithError("upsert failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_JsonRoundTripPlusUpsertBaseline)->Unit(benchmark::kMillisecond);

// 30 tool calls of about 200 KB each, the checkpoint that holds them, and the call the next save
// changes.
struct LongCalls {
    static constexpr int count = 30;
    // The user state inside document is given this same store, so an edit made through it shows up
    // in the next save without the document being rebuilt.
    agent_v3::ToolCallStore store = agent_v3::make_toolcall_store();
    framework::agent::checkpoint::CheckPoint document;
    int step = 0;

    // Builds a call whose content is at least 204,800 bytes long. The quotes, tabs and newlines in
    // each line have to be escaped in JSON, so writing the text out costs more than a plain copy
    // would.
    static agent_v3::ToolCallModel call(int i, int version) {
        std::string content;
        for (int line = 0; content.size() < 200 * 1024; ++line)
            content += "line " + std::to_string(line) + " of call " + std::to_string(i) + " version " +
                       std::to_string(version) + ": \"text\"\twith\tescapes\n";
        agent_v3::ToolCallModel c;
        c.id = "w-" + std::to_string(i);
        c.name = "Write";
        c.params = boost::json::object{{"file_path", "big.txt"}, {"content", std::move(content)}};
        return c;
    }

    explicit LongCalls(const std::string& task) {
        // The store's keys are "call_0" to "call_29", and change_one relies on them; the calls'
        // own ids start with "w-" instead.
        for (int i = 0; i < count; ++i) store->insert("call_" + std::to_string(i), call(i, 0));
        agent_v3::UserState user;
        user.toolcall_store = store;
        document = store_document(task, std::move(user));
    }
    // Fills in the fields around a given user state. It is static so that LongMessages can use it
    // too, with an empty state and the bulk in the messages.
    static framework::agent::checkpoint::CheckPoint store_document(const std::string& task, agent_v3::UserState user) {
        framework::agent::checkpoint::CheckPoint cp;
        cp.session_id = "s";
        cp.message_id = "m";
        cp.user_message_id = "u";
        cp.task_id = task;
        cp.state.state = framework::DynData::of(std::move(user));
        cp.graph_state = {"a", "b", nullptr};
        cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(agent_v3::V2RunTaskConfig{}));
        cp.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
        cp.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
        cp.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
        return cp;
    }
    // One call changes, as a step of the run changes its own call.
    void change_one() {
        // Raised before use, so step 1 changes call_1 and step 30 comes round to call_0. Writing
        // the step number as the thought gives the call a new value each time, while its long
        // content stays as it was.
        ++step;
        store->update("call_" + std::to_string(step % count), [this](agent_v3::ToolCallModel& c) { c.thought = std::to_string(step); });
    }
};

// Common body of the two benchmarks below. They differ in the codec and in the task id, which
// gives each its own checkpoint.
void save_after_one_change(benchmark::State& state, framework::agent::checkpoint::DocumentCodec codec,
                           const std::string& task) {
    auto& s = store();
    LongCalls calls(task);
    auto service = checkpoint::make_checkpoint_service(s.db, std::move(codec));
    checkpoint::DatabaseCheckpointStore cps(service);
    // The first save has to write everything, so it is done before the loop. The timed saves then
    // each follow an earlier save through the same store object.
    if (!run(cps.save(calls.document))) state.SkipWithError("checkpoint failed");
    for (auto _ : state) {
        calls.change_one();
        if (!run(cps.save(calls.document))) state.SkipWithError("checkpoint failed");
    }
}

void BM_CheckpointOfLongCallsAfterOneChange(benchmark::State& state) {
    save_after_one_change(state, agent_v3::checkpoint_document_codec(), "t-calls");
}
BENCHMARK(BM_CheckpointOfLongCallsAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_CheckpointOfLongCallsWrittenWholeBaseline(benchmark::State& state) {
    auto codec = agent_v3::checkpoint_document_codec();
    // Without this function the codec writes the state out in full, which is the cost the other
    // benchmark is compared with. The rest of the codec is unchanged.
    codec.state.write_spans = nullptr;
    save_after_one_change(state, std::move(codec), "t-calls-whole");
}
BENCHMARK(BM_CheckpointOfLongCallsWrittenWholeBaseline)->Unit(benchmark::kMillisecond);

// A run's messages holding 30 tool exchanges, each a call of about 200 KB and its result of as
// much: the save after a step that changed something small, beside the same save with every long
// value new (as if each had changed), which writes them all out.
struct LongMessages {
    framework::agent::checkpoint::CheckPoint document;

    // The user state is empty here, so the long values sit in the messages alone. The calls come
    // from the same generator as those of LongCalls and have the same size.
    explicit LongMessages(const std::string& task) : document(LongCalls::store_document(task, agent_v3::UserState{})) {
        for (int i = 0; i < LongCalls::count; ++i) {
            const auto params = LongCalls::call(i, 0).params;
            framework::ToolCall call;
            call.id = "w-" + std::to_string(i);
            call.function.name = "Write";
            call.function.arguments = *params;
            // The long text appears three times in an exchange: in the assistant's call, in the
            // call repeated by the tool message, and as the result. Thirty exchanges make 60
            // messages.
            document.state.messages.push_back(framework::Message::assistant("", std::vector<framework::ToolCall>{call}));
            document.state.messages.push_back(framework::ToolMessage{call, params->at("content")});
        }
    }
    // Every long value a copy of its own, with a slot that holds nothing.
    void renew() {
        // The text stays equal and only the value objects are new, so the saves with and without
        // renewal write documents of the same content and size.
        for (auto& m : document.state.messages) {
            if (auto* a = std::get_if<framework::AIAssistant>(&m); a && a->tool_calls)
                for (auto& call : *a->tool_calls) call.function.arguments = boost::json::value(*call.function.arguments);
            // A tool message holds two long values, the arguments of its call and its result, and
            // both have to be renewed. Leaving one out would let part of the baseline keep its old
            // value.
            if (auto* t = std::get_if<framework::ToolMessage>(&m)) {
                t->toolcall.function.arguments = boost::json::value(*t->toolcall.function.arguments);
                t->result = boost::json::value(*t->result);
            }
        }
    }
};

void save_long_messages(benchmark::State& state, const std::string& task, bool renewed) {
    auto& s = store();
    LongMessages run_state(task);
    auto service = checkpoint::make_checkpoint_service(s.db, agent_v3::checkpoint_document_codec());
    checkpoint::DatabaseCheckpointStore cps(service);
    // Done before the loop for the same reason as in save_after_one_change: the timed saves follow
    // a full one.
    if (!run(cps.save(run_state.document))) state.SkipWithError("checkpoint failed");
    for (auto _ : state) {
        if (renewed) {
            // Copying the long values is preparation for the baseline, not part of a save, so the
            // clock is stopped for it.
            state.PauseTiming();
            run_state.renew();
            state.ResumeTiming();
        }
        // The small change that stands for a step: one counter in the state moves, and the
        // messages keep their content.
        ++run_state.document.state.turns;
        if (!run(cps.save(run_state.document))) state.SkipWithError("checkpoint failed");
    }
}

void BM_CheckpointOfLongMessagesAfterAStep(benchmark::State& state) { save_long_messages(state, "t-messages", false); }
BENCHMARK(BM_CheckpointOfLongMessagesAfterAStep)->Unit(benchmark::kMillisecond);

// Uses a task id different from the benchmark above, so neither saves over the other's checkpoint.
void BM_CheckpointOfLongMessagesWrittenWholeBaseline(benchmark::State& state) {
    save_long_messages(state, "t-messages-whole", true);
}
BENCHMARK(BM_CheckpointOfLongMessagesWrittenWholeBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // The names have no suffix because these benchmarks set neither real time nor a fixed
        // iteration count. The first row is held to a limit of 50 ms and shows the plain SELECT
        // for comparison; the other three are judged by their ratio to the reference.
        return std::vector{
            bench_table::beside("todo lookup by agent types, 5,000 messages", t.ms("BM_TodoLookupByAgentTypes"),
                                t.ms("BM_TodoPlainSelectBaseline"), "ms", "(plain SELECT)", bench_table::below(50, "ms")),
            bench_table::beside("1 MB checkpoint saved and read", t.ms("BM_CheckpointSaveAndRead"),
                                t.ms("BM_JsonRoundTripPlusUpsertBaseline"), "ms", "(JSON round trip and upsert)",
                                bench_table::ratio_at_most(2)),
            bench_table::beside("checkpoint of 30 calls of 200 KB after one changed", t.ms("BM_CheckpointOfLongCallsAfterOneChange"),
                                t.ms("BM_CheckpointOfLongCallsWrittenWholeBaseline"), "ms", "(state written out whole)",
                                bench_table::ratio_below(0.2)),
            bench_table::beside("checkpoint of 30 tool exchanges of 200 KB after a step",
                                t.ms("BM_CheckpointOfLongMessagesAfterAStep"),
                                t.ms("BM_CheckpointOfLongMessagesWrittenWholeBaseline"), "ms",
                                "(the messages written out whole)", bench_table::ratio_below(0.2))};
    });
}
