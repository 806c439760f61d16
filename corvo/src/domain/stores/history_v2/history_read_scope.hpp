#pragma once
// Which records of a loaded user turn an agent may see: the six read scopes, the root-run query
// they use (three attempts) and the folding of sub-agent runs into their parents' calls.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/common/transaction.hpp"
#include "domain/stores/history_v2/history_v2_entity.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::history_v2 {

template <class T>
using RepoResult = common::RepoResult<T>;

struct AgentTreeScope {};
struct RootRunsScope {};
struct SameAgentTypeScope {};
struct AgentRunScope {
    std::string agent_run_id;
};
struct CurrentMessageAgentScope {};
struct RootRunsOrSameAgentTypeScope {};

// In this order: AgentTree, RootRuns, SameAgentType, AgentRun, CurrentMessageAgent,
// RootRunsOrSameAgentType. An absent filter is AgentTree.
using HistoryReadScope = std::variant<AgentTreeScope, RootRunsScope, SameAgentTypeScope, AgentRunScope,
                                      CurrentMessageAgentScope, RootRunsOrSameAgentTypeScope>;

// What the scopes read of the turn's chat context entity; the caller fills it from the entity.
struct HistoryReaderContext {
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    bool root_scope = false;  // RootRuns is strict whatever the agent type
    // The parent agent's type followed by the reader's own when it runs under a parent, else its own.
    std::optional<std::vector<agent_v3::AgentType>> agent_type_path;
    std::optional<std::string> current_message_id;  // the turn's answer message
};

using AgentRunRow = dal::model::AgentRun;

// One attempt at reading the live root runs (no parent) among `agent_run_ids`.
class RootRunSource {
public:
    virtual ~RootRunSource() = default;
    virtual boost::asio::awaitable<RepoResult<std::vector<AgentRunRow>>> query_root_agent_runs_once(
        std::vector<std::string> agent_run_ids) = 0;
};

// Up to three attempts, 100 ms after the first failure and 200 ms after the second; the error of
// the last one. No query for an empty list.
boost::asio::awaitable<RepoResult<std::vector<AgentRunRow>>> query_root_agent_runs(RootRunSource& source,
                                                                                   std::vector<std::string> ids);

// Whether the scope reads the root runs (RootRuns, RootRunsOrSameAgentType): the others are applied
// to the records alone, by apply_read_scope_without_runs (which leaves the records as they are for
// these two).
bool read_scope_queries_runs(const HistoryReadScope& scope);
std::vector<HistoryV2Entity> apply_read_scope_without_runs(std::vector<HistoryV2Entity> records,
                                                           const HistoryReadScope& scope,
                                                           const std::optional<HistoryReaderContext>& context);

// Never fails: a root-run query that fails three times leaves the list as loaded.
boost::asio::awaitable<std::vector<HistoryV2Entity>> apply_history_read_scope(
    RootRunSource& source, std::vector<HistoryV2Entity> records, HistoryReadScope scope,
    std::optional<HistoryReaderContext> context);

boost::asio::awaitable<std::vector<HistoryV2Entity>> keep_root_run_records(RootRunSource& source,
                                                                           std::vector<HistoryV2Entity> records);
boost::asio::awaitable<std::vector<HistoryV2Entity>> keep_strict_root_run_records(RootRunSource& source,
                                                                                  std::vector<HistoryV2Entity> records);

// Folds each sub-agent segment that follows a parent's call into that call.
std::vector<HistoryV2Entity> fold_sub_agent_runs(std::vector<HistoryV2Entity> records,
                                                 const std::optional<std::vector<agent_v3::AgentType>>& agent_type_path);

}  // namespace corvo::history_v2
