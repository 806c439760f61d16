/*
 * Narrows the records of a loaded turn to what one reading agent should see.
 * apply_history_read_scope is the entry point: scopes that depend on root runs query a
 * RootRunSource, with retries, and filter by the run ids it returns, while the others are decided
 * from the records alone. Record lists are passed by value and moved from step to step, and the
 * filters keep their order. The agent tree scope goes further than filtering: it splits the list
 * into segments by agent type and rewrites a parent's call record with the outcome of the
 * sub-agent that follows it.
 */
#include "domain/stores/history_v2/history_read_scope.hpp"
#include "domain/records/agent_v3/types/multi_agent_process_kinds.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_set>

namespace corvo::history_v2 {

namespace {

namespace asio = boost::asio;
using agent_v3::AgentType;

constexpr int root_run_attempts = 3;

// Only records of these types contribute run ids to the strict root filter. A run with no record
// of a listed type is never asked about, so its records are dropped there even if it is a root
// run.
constexpr AgentType run_owner_agent_types[] = {
    AgentType::vond_coder,          AgentType::search,
    AgentType::builder_v3,          AgentType::builder_with_mcp_v3,
    AgentType::chat_v3,             AgentType::custom_v3,
    AgentType::vond_builder,        AgentType::vond_builder_search,
    AgentType::vond_builder_document, AgentType::vond_builder_project_preparation,
    AgentType::vond_builder_web_development, AgentType::vond_builder_dev,
};

template <std::size_t N>
bool among(const AgentType (&list)[N], AgentType t) {
    return std::find(std::begin(list), std::end(list), t) != std::end(list);
}

// A record without an agent type passes for each reader.
bool of_reader_type(const HistoryV2Entity& r, AgentType reader) { return !r.agent_type || *r.agent_type == reader; }

template <class Keep>
std::vector<HistoryV2Entity> keep_if(std::vector<HistoryV2Entity> records, Keep keep) {
    std::erase_if(records, [&](const HistoryV2Entity& r) { return !keep(r); });
    return records;
}

void log_root_run_failure(const common::RepositoryError& e) {
    base::logger().error("[HistoryV2Repository] Failed to query root agent runs after retries: {}", e.text());
}

std::unordered_set<std::string> run_ids_of(const std::vector<AgentRunRow>& runs) {
    std::unordered_set<std::string> out;
    for (const auto& run : runs) out.insert(run.agent_run_id);
    return out;
}

// A maximal run of consecutive records of one agent type (none included).
struct AgentSegment {
    std::vector<HistoryV2Entity> records;
    std::optional<AgentType> type;
    // Indexes into `records`, in rising order, so back() is the latest call.
    std::vector<std::size_t> run_agent_positions;
    std::vector<std::size_t> agent_finish_positions;

    // The finish has to be the segment's last record; one followed by more records of the same
    // type doesn't count. The empty check comes first because size() - 1 would wrap around on an
    // empty list.
    bool finished() const {
        return !records.empty() && !agent_finish_positions.empty() &&
               agent_finish_positions.back() == records.size() - 1;
    }
    // True when the agent called a sub-agent and has not itself ended, which makes it a candidate
    // for folding.
    bool calling() const { return !finished() && !run_agent_positions.empty(); }
};

// Types A, A, B, A give three segments of 2, 1 and 1 records, so a parent that resumes after its
// sub-agent starts a new segment. Neighbouring records without a type share one segment, since two
// empty optionals compare equal.
std::vector<AgentSegment> split_segments(std::vector<HistoryV2Entity> records) {
    std::vector<AgentSegment> out;
    for (auto& r : records) {
        if (out.empty() || out.back().type != r.agent_type) {
            out.emplace_back();
            out.back().type = r.agent_type;
        }
        auto& s = out.back();
        // Taken before the push, so it is the index this record is about to get. The source checks
        // below must also come before the record is moved away.
        const std::size_t at = s.records.size();
        if (r.content_source == "run_agent") s.run_agent_positions.push_back(at);
        if (r.content_source == "agent_finish") s.agent_finish_positions.push_back(at);
        s.records.push_back(std::move(r));
    }
    return out;
}

void append_all(std::vector<HistoryV2Entity>& out, std::vector<HistoryV2Entity>& records) {
    out.insert(out.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    records.clear();
}

}  // namespace

asio::awaitable<RepoResult<std::vector<AgentRunRow>>> query_root_agent_runs(RootRunSource& source,
                                                                            std::vector<std::string> ids) {
    if (ids.empty()) co_return std::vector<AgentRunRow>{};
    common::RepositoryError last;
    for (int attempt = 1; attempt <= root_run_attempts; ++attempt) {
        // `ids` is copied into each attempt, as a later attempt needs it again.
        auto runs = co_await source.query_root_agent_runs_once(ids);
        if (runs) {
            if (attempt > 1)
                base::logger().info("[HistoryV2Repository] Query root agent runs succeeded on attempt {}", attempt);
            co_return std::move(*runs);
        }
        base::logger().warn("[HistoryV2Repository] Query root agent runs failed on attempt {}/{}: {}", attempt,
                            root_run_attempts, runs.error().text());
        last = std::move(runs.error());
        // Leaves before the delay, so no time is spent waiting after the final failure.
        if (attempt == root_run_attempts) break;
        // The shift doubles the delay: 100 << 0 is 100 ms, 100 << 1 is 200 ms. Raising
        // root_run_attempts to 4 would add a wait of 400 ms.
        const auto delay = std::chrono::milliseconds(100 << (attempt - 1));
        base::logger().info("[HistoryV2Repository] Retrying in {}ms", delay.count());
        // Waits on the coroutine's own executor, which suspends this coroutine without blocking
        // the thread.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(std::move(last));
}

// The lenient root filter: a record without a run id stays, and one with a run id stays only if
// that run came back as a root. Each id is asked for once, in order of first appearance. With no
// ids to ask about, or after a failed query, the list is returned as it came.
asio::awaitable<std::vector<HistoryV2Entity>> keep_root_run_records(RootRunSource& source,
                                                                    std::vector<HistoryV2Entity> records) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& r : records)
        if (r.agent_run_id && !r.agent_run_id->empty() && seen.insert(*r.agent_run_id).second)
            ids.push_back(*r.agent_run_id);
    if (ids.empty()) co_return std::move(records);
    auto runs = co_await query_root_agent_runs(source, std::move(ids));
    if (!runs) {
        log_root_run_failure(runs.error());
        co_return std::move(records);
    }
    const auto roots = run_ids_of(*runs);
    co_return keep_if(std::move(records),
                      [&](const HistoryV2Entity& r) { return !r.agent_run_id || roots.contains(*r.agent_run_id); });
}

// The strict root filter: a record needs a run id, and that run must be a root. The ids come only
// from records of the run owner types, but the filter then looks at the run id alone, so a record
// of another type stays if it shares a kept run.
asio::awaitable<std::vector<HistoryV2Entity>> keep_strict_root_run_records(RootRunSource& source,
                                                                           std::vector<HistoryV2Entity> records) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& r : records)
        if (r.agent_type && among(run_owner_agent_types, *r.agent_type) && r.agent_run_id &&
            seen.insert(*r.agent_run_id).second)
            ids.push_back(*r.agent_run_id);
    // With no owner run there is nothing a record could belong to, so the result is empty. A
    // failed query below is treated differently and returns the whole list.
    if (ids.empty()) co_return std::vector<HistoryV2Entity>{};
    auto runs = co_await query_root_agent_runs(source, std::move(ids));
    if (!runs) {
        log_root_run_failure(runs.error());
        co_return std::move(records);
    }
    const auto roots = run_ids_of(*runs);
    co_return keep_if(std::move(records),
                      [&](const HistoryV2Entity& r) { return r.agent_run_id && roots.contains(*r.agent_run_id); });
}

bool read_scope_queries_runs(const HistoryReadScope& scope) {
    return std::holds_alternative<RootRunsScope>(scope) || std::holds_alternative<RootRunsOrSameAgentTypeScope>(scope);
}

std::vector<HistoryV2Entity> apply_read_scope_without_runs(std::vector<HistoryV2Entity> records,
                                                           const HistoryReadScope& scope,
                                                           const std::optional<HistoryReaderContext>& context) {
    // Without a context the reader counts as a builder.
    const AgentType reader = context ? context->agent_type : AgentType::builder;
    // The case numbers are positions in the HistoryReadScope variant, so reordering or inserting
    // alternatives there changes which branch runs. Positions 1 and 5, the scopes that need a
    // query, fall to the default.
    switch (scope.index()) {
        case 0: {
            std::optional<std::vector<AgentType>> path;
            if (context) path = context->agent_type_path;
            return fold_sub_agent_runs(std::move(records), path);
        }
        case 2:
            return keep_if(std::move(records), [&](const HistoryV2Entity& r) { return of_reader_type(r, reader); });
        case 3: {
            const std::string& run = std::get<AgentRunScope>(scope).agent_run_id;
            return keep_if(std::move(records),
                           [&](const HistoryV2Entity& r) { return r.agent_run_id && *r.agent_run_id == run; });
        }
        case 4: {
            if (!context) return records;
            // Takes the run from the first record of the current answer message. If no record
            // matches, or the match has no run id, `run` stays empty and the agent type alone
            // decides below.
            std::optional<std::string> run;
            if (context->current_message_id) {
                auto it = std::find_if(records.begin(), records.end(), [&](const HistoryV2Entity& r) {
                    return r.message_id == *context->current_message_id;
                });
                if (it != records.end()) run = it->agent_run_id;
            }
            return keep_if(std::move(records), [&](const HistoryV2Entity& r) {
                return of_reader_type(r, reader) || (run && r.agent_run_id && *r.agent_run_id == *run);
            });
        }
        default:
            return records;
    }
}

asio::awaitable<std::vector<HistoryV2Entity>> apply_history_read_scope(RootRunSource& source,
                                                                       std::vector<HistoryV2Entity> records,
                                                                       HistoryReadScope scope,
                                                                       std::optional<HistoryReaderContext> context) {
    if (!read_scope_queries_runs(scope)) co_return apply_read_scope_without_runs(std::move(records), scope, context);
    const AgentType reader = context ? context->agent_type : AgentType::builder;
    if (std::holds_alternative<RootRunsScope>(scope)) {
        // Strictness comes from the context's flag or from the reader's kind; either is enough.
        const bool strict = (context && context->root_scope) || agent_v3::is_multi_agent_process_kind(reader);
        if (strict) {
            auto kept = co_await keep_strict_root_run_records(source, std::move(records));
            co_return std::move(kept);
        }
        auto kept = co_await keep_root_run_records(source, std::move(records));
        co_return std::move(kept);
    }
    // Passes a copy, because the full list is needed again for the agent type test and the final
    // filter.
    auto roots = co_await keep_root_run_records(source, records);
    // Collects the union of both rules by record id and then filters the original list, so the
    // loaded order survives and a record matching both rules appears once. A failed query returns
    // all records as roots, so all of them are kept.
    std::unordered_set<std::string> kept;
    for (const auto& r : roots) kept.insert(r.history_v2_id);
    for (const auto& r : records)
        if (of_reader_type(r, reader)) kept.insert(r.history_v2_id);
    co_return keep_if(std::move(records), [&](const HistoryV2Entity& r) { return kept.contains(r.history_v2_id); });
}

// Walks the segments in order and looks at each calling segment together with the one after it.
// For parent [.., run_agent], child [.., agent_finish], parent [..], the call takes over the
// child's answer, the child segment disappears and the resumed parent segment is handled by
// itself. `path` matters only when the child has not finished; its last entry is the reader's own
// type.
std::vector<HistoryV2Entity> fold_sub_agent_runs(std::vector<HistoryV2Entity> records,
                                                 const std::optional<std::vector<AgentType>>& path) {
    // Without a sub-agent call every segment is kept as it is.
    if (std::none_of(records.begin(), records.end(),
                     [](const HistoryV2Entity& r) { return r.content_source == "run_agent"; }))
        return records;
    auto segments = split_segments(std::move(records));
    std::vector<HistoryV2Entity> out;
    std::size_t i = 0;
    while (i < segments.size()) {
        AgentSegment& s = segments[i++];
        if (!s.calling()) {
            append_all(out, s.records);
            continue;
        }
        AgentSegment* next = i < segments.size() ? &segments[i] : nullptr;
        // With no segment after it, or one that is itself in the middle of a call, there is no
        // outcome to fold yet. The next segment gets its own turn in the following iteration.
        if (!next || next->calling()) {
            append_all(out, s.records);
            continue;
        }
        // Only the latest call is matched with the next segment; earlier calls in the same segment
        // go out as they are. Records after the call wait in `remaining` and are placed behind the
        // rewritten parent.
        const std::size_t p = s.run_agent_positions.back();
        for (std::size_t k = 0; k < p; ++k) out.push_back(std::move(s.records[k]));
        HistoryV2Entity parent = std::move(s.records[p]);
        std::vector<HistoryV2Entity> remaining(std::make_move_iterator(s.records.begin() + p + 1),
                                               std::make_move_iterator(s.records.end()));
        if (next->finished()) {
            append_agent_finish_result(out, remaining, std::move(parent), next->records.back());
            ++i;  // the finished sub-agent is folded into the call
            continue;
        }
        // From here on the child has neither finished nor called further. Without a path nobody
        // can tell whether it is the reader, so its records stay: `i` isn't advanced, and the next
        // iteration outputs them.
        if (!path || path->empty()) {
            strip_leading_assistant_tool_calls(out, remaining, std::move(parent));
        } else if (!next->type || *next->type != path->back()) {
            // The unfinished child isn't of the reader's type, so it is reported as terminated and
            // its records are skipped. With the path chat_v3, search, an unfinished builder_v3
            // segment ends up here, while a search segment takes the branch below.
            append_agent_terminated_result(out, remaining, std::move(parent));
            ++i;
        } else {
            // The child is of the reader's own type, so its records stay and only the parent's
            // open call is stripped.
            strip_leading_assistant_tool_calls(out, remaining, std::move(parent));
        }
    }
    return out;
}

}  // namespace corvo::history_v2
