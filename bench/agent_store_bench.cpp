// Reading custom agents: get_agent_by_id of a custom agent with 10 members and 10 MCP servers (what
// each custom chat turn asks) beside its three plain SELECTs, and the service's list of 1,000 stored
// agents beside plain SELECTs of their rows and links (target: each within 2x of its reference).
//
//   corvo_agent_store_bench [Google Benchmark options]

#include "domain/agent/agent_repository.hpp"
#include "domain/agent/agent_service.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using namespace corvo;
using bench_store::run;

constexpr int member_count = 10;
constexpr int server_count = 10;
// Counts every agent the fixture stores: the rich one, its 10 members and 989 plain ones.
constexpr int listed_count = 1000;
// Owner of all stored agents and the user of the service's context; the lookups filter by it, so
// both uses must stay the same.
const std::string user = "bench-user";
const std::string rich_id = "custom_rich";

// Builds an unsaved record whose name and description derive from the id. `at` becomes both the
// creation and the update time, so distinct values give the list, which is read newest first, a
// definite order.
agent::Agent custom(const std::string& id, std::int64_t at) {
    agent::Agent a;
    a.agent_id = id;
    a.user_id = user;
    a.name = "agent " + id;
    a.prompt = std::string(400, 'p');
    a.description = "does " + id;
    a.built_in_tool_list = {{"edit"}, {"terminal"}};
    a.created_at = a.updated_at = at;
    return a;
}

// One migrated database in a temporary folder: the rich agent's members first, then the agent,
// then the rest of the 1,000 listed agents, each with one MCP server.
struct Store : bench_store::TempDatabase {
    std::shared_ptr<agent::AgentRepositoryImpl> repository;
    std::unique_ptr<agent::AgentServiceImpl> service;
    chat::AgentContext context;

    // Stores everything through the repository's own create, so rows and links have the shape that
    // the library writes. A failed create throws, so the fixture is either complete or not there
    // at all.
    Store() : TempDatabase("agent") {
        repository = std::make_shared<agent::AgentRepositoryImpl>(db);
        service = std::make_unique<agent::AgentServiceImpl>(repository);
        context.user_info.user_id = user;
        int made = 0;
        // Awaits each create before the next one starts and counts only those that succeeded; the
        // filling loop below relies on that count.
        auto create = [&](agent::Agent a) {
            auto done = run(repository->create(std::move(a)));
            if (!done) throw std::runtime_error(done.error().text());
            ++made;
        };
        agent::Agent rich = custom(rich_id, 1);
        // Members are stored before the agent that names them, with times 2 to 11; the rich agent
        // itself has time 1 and is the oldest.
        for (int i = 0; i < member_count; ++i) {
            create(custom("custom_member_" + std::to_string(i), 2 + i));
            rich.members.push_back("custom_member_" + std::to_string(i));
        }
        for (int i = 0; i < server_count; ++i)
            rich.mcp_list.push_back({"server-" + std::to_string(i), agent::McpRelationType::Whitelist,
                                     std::vector<std::string>{"tool_a", "tool_b"}});
        create(std::move(rich));
        // `made` is 11 here (10 members and the rich agent) and grows inside create, which is what
        // ends the loop. It adds custom_listed_11 to custom_listed_999 with times 111 to 1099,
        // which makes 1,000 in all.
        while (made < listed_count) {
            agent::Agent a = custom("custom_listed_" + std::to_string(made), 100 + made);
            // Unlike the rich agent's links, this one carries no list of tools.
            a.mcp_list.push_back({"server-0", agent::McpRelationType::Whitelist, std::nullopt});
            create(std::move(a));
        }
    }
};

Store& store() {
    // Built on the first call and shared by all benchmarks here, which only read it. Each of them
    // calls store() before its loop, so the filling is not timed.
    static Store s;
    return s;
}

void BM_GetCustomAgentById(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        // Each run is one hop to the task runtime and back. This side pays it once per pass, the
        // reference once per SELECT, so three times.
        auto a = run(s.repository->get_agent_by_id(user, rich_id));
        // A lookup that lost members or servers would look fast, so the sizes are checked on each
        // pass. The failure test comes first because a failed result has no sizes to read.
        if (!a || a->members.size() != member_count || a->mcp_list.size() != server_count)
            state.SkipWithError("wrong agent");
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_GetCustomAgentById)->Unit(benchmark::kMicrosecond);

// The row, its MCP links and its member links, with no conversion into a record.
void BM_GetAgentPlainSelects(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const char* sql : {"SELECT * FROM agent WHERE agent_id = ? AND user_id = ?",
                                "SELECT * FROM mcp_server_agent_relation WHERE agent_id = ?",
                                "SELECT * FROM agent_member_relation WHERE parent_agent_id = ?"}) {
            // The parameters must match the placeholders in number and order. All three statements
            // start with the agent id.
            std::vector<dal::SqlValue> params{rich_id};
            // Only the first statement names user_id, so only it gets a second parameter. A
            // statement added to the list with that column in its text would get one too.
            if (std::string_view(sql).find("user_id") != std::string_view::npos) params.emplace_back(user);
            auto r = run(s.db.query_rows({sql, std::move(params)}));
            if (!r) state.SkipWithError("query failed");
            else rows += r->size();
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_GetAgentPlainSelects)->Unit(benchmark::kMicrosecond);

void BM_ListStoredAgents(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto listed = run(s.service->list(s.context, std::nullopt, std::nullopt));
        // The expected total is 1,014, which is 14 more than the agents stored above. A change in
        // how many entries the service lists beside the stored ones has to be followed here, or
        // the benchmark reports an error.
        if (!listed || listed->total != listed_count + 14) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListStoredAgents)->Unit(benchmark::kMillisecond);

// The user's rows, newest first, and every link of theirs.
void BM_ListPlainSelects(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const char* sql : {"SELECT * FROM agent WHERE user_id = ? ORDER BY updated_at DESC",
                                "SELECT r.* FROM mcp_server_agent_relation r JOIN agent a ON a.agent_id = r.agent_id "
                                "WHERE a.user_id = ?",
                                "SELECT r.* FROM agent_member_relation r JOIN agent a ON a.agent_id = r.parent_agent_id "
                                "WHERE a.user_id = ?"}) {
            // Each of the three statements has exactly one placeholder, the user.
            auto r = run(s.db.query_rows({sql, {user}}));
            if (!r) state.SkipWithError("query failed");
            else rows += r->size();
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListPlainSelects)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The single lookup is compared in microseconds and the list in milliseconds; both sides of a
    // row must be read in the same unit for the ratio to hold.
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{
            bench_table::beside("get_agent_by_id, 10 members and 10 MCP servers", t.us("BM_GetCustomAgentById"),
                                t.us("BM_GetAgentPlainSelects"), "us", "(3 plain SELECTs)",
                                bench_table::ratio_at_most(2)),
            bench_table::beside("list, 1,000 stored agents", t.ms("BM_ListStoredAgents"), t.ms("BM_ListPlainSelects"),
                                "ms", "(plain SELECTs)", bench_table::ratio_at_most(2))};
    });
}
