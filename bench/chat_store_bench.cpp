// Reading a stored conversation: get_multi_by_session_id over 10,000 messages of all three kinds,
// and list_by_response_message_ids over 5,000 turns (target: each under 50 ms), each beside a plain
// SELECT of the same rows. Writing a growing task: the content of a task message written after each
// of 30 steps that add 500 KB to its list, as a turn of 30 large Writes stores it, beside the last
// content written once into a fresh message: the bytes handed to the file system (target: at most
// 2x) and the time.
//
//   corvo_chat_store_bench [Google Benchmark options]

#include "domain/chat_message/chat_message_repository.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using namespace corvo;
using namespace corvo::chat_message;

// This must stay at least twice turn_count, since turn i names the messages 2i and 2i + 1. With
// 5,000 turns the last one names m-9998 and m-9999, the last two messages stored.
constexpr int message_count = 10000;
constexpr int turn_count = 5000;
const std::string session = "bench-session";

using bench_store::run;

// One migrated database in a temporary folder, filled once, removed at exit.
struct Store : bench_store::TempDatabase {
    // Both repositories are built on the base's database. As members of the derived struct they
    // are destroyed before the base, so neither outlives it.
    std::unique_ptr<ChatMessageRepositoryImpl> repository;
    std::unique_ptr<chat_turn::ChatTurnRepositoryImpl> turns;
    std::vector<std::string> response_ids;

    Store() : TempDatabase("chat") {
        repository = std::make_unique<ChatMessageRepositoryImpl>(db);
        std::vector<ChatMessage> messages;
        for (int i = 0; i < message_count; ++i) {
            ChatMessage m;
            m.session_id = session;
            m.message_id = "m-" + std::to_string(i);
            m.message_index = static_cast<std::uint32_t>(i + 1);
            // The kinds alternate by i % 3, which gives 3,334 general messages and 3,333 each of
            // chat and task. A general message keeps the role and type a new ChatMessage starts
            // with; the other two set both to match their content.
            switch (i % 3) {
                case 0:
                    m.content = GeneralContent{{chat::TextPart{"question number " + std::to_string(i)}}};
                    break;
                case 1:
                    m.role = ChatMessageRole::assistant;
                    m.message_type = ChatMessageType::chat;
                    m.content = ChatContent{std::string(400, 'a'), std::string("thinking")};
                    break;
                default:
                    m.role = ChatMessageRole::assistant;
                    m.message_type = ChatMessageType::task;
                    m.content = TaskContent{"task", boost::json::object{{"step", i}}, "summary"};
            }
            messages.push_back(std::move(m));
        }
        // A failed fill ends the program here, because the benchmarks below compare their results
        // with the exact counts.
        auto stored = run(repository->batch_create(std::move(messages)));
        if (!stored) throw std::runtime_error(stored.error().text());
        turns = std::make_unique<chat_turn::ChatTurnRepositoryImpl>(db);
        for (int i = 0; i < turn_count; ++i) {
            chat_turn::ChatTurnEntity turn;
            turn.turn_id = "t-" + std::to_string(i);
            turn.session_id = session;
            turn.reply_to_message_id = "m-" + std::to_string(2 * i);
            turn.response_message_id = "m-" + std::to_string(2 * i + 1);
            turn.agent_id = "agent";
            turn.agent_name = "Builder";
            turn.status = chat_turn::ChatTurnStatus::completed;
            // The ids are collected as m-1, m-3 and so on up to m-9999: 5,000 distinct values,
            // which the turn listing passes in a single call.
            response_ids.push_back(turn.response_message_id);
            auto created = run(turns->create_chat_turn(turn));
            if (!created) throw std::runtime_error("turn insert failed");
        }
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_GetMultiBySessionId(benchmark::State& state) {
    // The first benchmark to call store() fills the database at this point, ahead of the loop, so
    // the inserts stay out of the measured time.
    auto& s = store();
    for (auto _ : state) {
        auto page = run(s.repository->get_multi_by_session_id(session, 0, std::nullopt));
        // All the messages share one session, so a full read returns exactly 10,000 items. A page
        // cut short by a limit would look fast, and this check keeps its time from being reported.
        if (!page || page->items.size() != message_count) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_GetMultiBySessionId)->Unit(benchmark::kMillisecond);

// The same rows and contents with three plain queries and no conversion into records.
void BM_PlainSelectBaseline(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        std::size_t rows = 0;
        // The first query reads the message rows and the others read the contents of each kind.
        // Those three join back to chat_message because they select by the session of the message
        // row.
        for (const char* sql :
             {"SELECT * FROM chat_message WHERE session_id = ? AND is_archived = 0 ORDER BY message_index DESC",
              "SELECT g.* FROM chat_message_general g JOIN chat_message m ON m.message_id = g.message_id WHERE m.session_id = ?",
              "SELECT c.* FROM chat_message_chat c JOIN chat_message m ON m.message_id = c.message_id WHERE m.session_id = ?",
              "SELECT t.* FROM chat_message_task t JOIN chat_message m ON m.message_id = t.message_id WHERE m.session_id = ?"}) {
            auto r = run(s.db.query_rows({sql, {session}}));
            if (!r) state.SkipWithError("query failed");
            else rows += r->size();
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlainSelectBaseline)->Unit(benchmark::kMillisecond);

void BM_ListTurnsByResponseMessageIds(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto listed = run(s.turns->list_by_response_message_ids(s.response_ids));
        // One turn is expected for each id asked for; a shorter or longer list makes the time
        // meaningless.
        if (!listed || listed->size() != turn_count) state.SkipWithError("wrong turn list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListTurnsByResponseMessageIds)->Unit(benchmark::kMillisecond);

void BM_PlainTurnSelectBaseline(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        // Every turn belongs to the one session, so selecting by session reaches the same 5,000
        // rows without a list of ids.
        auto r = run(s.db.query_rows({"SELECT * FROM chat_turn WHERE session_id = ?", {session}}));
        if (!r || r->size() != turn_count) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PlainTurnSelectBaseline)->Unit(benchmark::kMillisecond);

// ---- a growing task ----

constexpr int task_steps = 30;
// Thirty steps make a final list of about 15 MB. Storing the whole list again at each step would
// write 0.5 MB * (1 + 2 + ... + 30) = 232.5 MB, about 15 times the final size, so the target of 2x
// can only be met by writing little more than what each step adds.
constexpr std::size_t task_step_bytes = 500 * 1000;

// Text whose bytes vary as a file's do.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, ' ');
    for (auto& c : out) {
        // Unsigned arithmetic wraps, so a seed gives the same text on every run. The top byte
        // modulo 90 is added to a space, which gives the codes 32 to 121: a top byte of 200 leaves
        // 20 and becomes '4'. Quotes and backslashes are in that range, so the text grows somewhat
        // when it is escaped as JSON.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(' ' + (seed >> 24) % 90);
    }
    return out;
}

struct TaskStore : bench_store::TempDatabase {
    std::unique_ptr<ChatMessageRepositoryImpl> repository;
    std::vector<std::string> steps;  // what each step adds to the list
    int messages = 0;

    TaskStore() : TempDatabase("chat-task") {
        repository = std::make_unique<ChatMessageRepositoryImpl>(db);
        // Each step has its own seed, 11 to 40, so no two steps add the same text.
        for (int i = 0; i < task_steps; ++i) steps.push_back(noise(task_step_bytes, 11u + i));
    }
    // A new task message of the session, with an empty list.
    std::string fresh_message() {
        ChatMessage m;
        m.session_id = session;
        // The counter rises before use and is shared by both task benchmarks, so ids and indexes
        // start at 1 and never repeat within the session.
        m.message_id = "task-" + std::to_string(++messages);
        m.message_index = static_cast<std::uint32_t>(messages);
        m.role = ChatMessageRole::assistant;
        m.message_type = ChatMessageType::task;
        m.content = TaskContent{"task", boost::json::object{}, ""};
        if (!run(repository->create(m))) throw std::runtime_error("task message insert failed");
        return m.message_id;
    }
    // The list after `count` steps, as the running task hands it over.
    TaskContent list(int count) const {
        // The list for n steps begins with the same items as the list for n - 1, so consecutive
        // writes differ by one appended item. `count` must not exceed the number of prepared
        // steps, because steps[i] is not range checked.
        boost::json::array items;
        for (int i = 0; i < count; ++i)
            items.push_back(boost::json::object{{"id", "m-" + std::to_string(i)},
                                                {"plan_item", {{"tool", "write_to_file"}, {"content", steps[i]}}}});
        return TaskContent{"task", boost::json::object{{"task_id", "task"}, {"messages", std::move(items)}}, ""};
    }
    // Takes the content by value so that callers can move a list of up to 15 MB in. A failed
    // update throws, so it can't pass for a cheap write.
    void write(const std::string& message_id, TaskContent content) {
        if (!run(repository->update_content(message_id, std::move(content))))
            throw std::runtime_error("task content update failed");
    }
};

TaskStore& task_store() {
    static TaskStore s;
    return s;
}

// The bytes the process has handed to write calls so far.
double written_bytes() {
    // Linux lists one "name: number" pair per line here, and the colon stays part of the key. The
    // counter covers the whole process and only grows, so callers take the difference of two
    // readings. Where the file can't be opened the result is 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Each task benchmark leaves its means per iteration here for the table in main. They stay 0 for a
// benchmark that did not run, for instance one filtered out on the command line.
double growing_task_mb = 0, written_once_mb = 0, growing_task_ms = 0, written_once_ms = 0;

void BM_GrowingTaskWrittenEveryStep(benchmark::State& state) {
    auto& s = task_store();
    double bytes = 0, ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = s.fresh_message();
        std::vector<TaskContent> lists;
        // All 30 lists are built before the clock starts, so copying their text, about 232 MB in
        // total, is not counted as writing.
        for (int step = 1; step <= task_steps; ++step) lists.push_back(s.list(step));
        const double before = written_bytes();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        for (auto& list : lists) s.write(id, std::move(list));
        // The time is taken before the byte counter is read again, which keeps the reading of that
        // file out of it.
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bytes += written_bytes() - before;
    }
    growing_task_mb = bytes / double(state.iterations()) / 1e6;
    growing_task_ms = ms / double(state.iterations());
}
// The fixed count keeps the library from repeating the function to find a count of its own; each
// iteration already stores a full 15 MB task.
BENCHMARK(BM_GrowingTaskWrittenEveryStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LastTaskContentWrittenOnce(benchmark::State& state) {
    auto& s = task_store();
    double bytes = 0, ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = s.fresh_message();
        // This is the same content that the growing task ends with, written to a message that
        // starts empty, so the two benchmarks differ only in the number of writes.
        TaskContent last = s.list(task_steps);
        const double before = written_bytes();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        s.write(id, std::move(last));
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bytes += written_bytes() - before;
    }
    written_once_mb = bytes / double(state.iterations()) / 1e6;
    written_once_ms = ms / double(state.iterations());
}
BENCHMARK(BM_LastTaskContentWrittenOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // The first two rows use the times collected by the library. The last two use the
        // benchmarks' own totals, since the library's timer doesn't count bytes.
        return std::vector{
            bench_table::beside("get_multi_by_session_id, 10,000 messages", t.ms("BM_GetMultiBySessionId"),
                                t.ms("BM_PlainSelectBaseline"), "ms", "(plain SELECT)", bench_table::below(50, "ms")),
            bench_table::beside("list_by_response_message_ids, 5,000 turns", t.ms("BM_ListTurnsByResponseMessageIds"),
                                t.ms("BM_PlainTurnSelectBaseline"), "ms", "(plain SELECT)", bench_table::below(50, "ms")),
            bench_table::beside("a growing task written after each of 30 steps, bytes", growing_task_mb,
                                written_once_mb, "MB", "(last content written once)", bench_table::ratio_at_most(2)),
            bench_table::beside("a growing task written after each of 30 steps, time",
                                growing_task_ms, written_once_ms, "ms",
                                "(last content written once)", bench_table::no_target())};
    });
}
