#pragma once
// The steps of the plan-step enrichment: the v3 variables (rules, plan mode, environment,
// workspace, core memories and, for wiki agents, the repository wiki), the v3 render context
// (folder listings, rule texts, mentioned files, character budgets) and the mentioned files.

#include "domain/context_enricher/context_truncation.hpp"
#include "domain/context_enricher/enricher_services.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context_enricher {

struct LsPathItem {
    std::string path;
    bool is_file = false;
    bool operator==(const LsPathItem&) const = default;
};
CORVO_JSON_RECORD(LsPathItem, (), (path, is_file))

struct FolderLsPath {
    std::string path;
    std::vector<LsPathItem> ls_path;
    bool operator==(const FolderLsPath&) const = default;
};
CORVO_JSON_RECORD(FolderLsPath, (), (path, ls_path))

// `name` and `update_type` are left out when absent, `description` is null.
struct EnrichedHashRule {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string content;
    std::optional<std::string> update_type;
    bool operator==(const EnrichedHashRule&) const = default;
};
CORVO_JSON_RECORD(EnrichedHashRule, (), (name, description, content, update_type))
inline constexpr std::string_view enriched_hash_rule_left_out[] = {"name", "update_type"};
constexpr json::RecordOptions corvo_json_options(const EnrichedHashRule*) {
    return {.null_for_absent = true, .left_out_when_absent = enriched_hash_rule_left_out};
}

// The render context being enriched: the turn's context and what only the enricher adds to it.
struct EnrichedContext {
    Context context;
    std::optional<std::vector<FolderLsPath>> hash_folder_ls_paths;
    std::optional<std::vector<EnrichedHashRule>> hash_rules;
};

struct WikiLimits {
    // Each git command and the repository metadata collection.
    std::chrono::steady_clock::duration git_limit = std::chrono::seconds(10);
};

// Writes the wiki keys for the first workspace folder; never fails.
boost::asio::awaitable<void> inject_wiki_render_variables(VariablesMap& variables, PlanContext plan,
                                                          EnricherServices services, WikiLimits limits = {});

boost::asio::awaitable<void> apply_v3_variables_enrichment(PlanContext plan, VariablesMap& variables,
                                                           EnricherServices services,
                                                           chat::SharedTurnFacts entity,
                                                           WikiLimits limits = {});

// Inline mode: each file's text becomes its excerpt with its rules; decoupled mode: the rules are
// attached to the file. Stops at the first file over the per-item limit.
boost::asio::awaitable<void> process_hash_files(EnricherServices services,
                                                chat::SharedTurnFacts entity, Context& context,
                                                chat::AgentContext agent_context, SnippetCharBudget& budget);

boost::asio::awaitable<void> apply_v3_context_enrichment(EnricherServices services,
                                                         chat::SharedTurnFacts entity,
                                                         PlanContext plan, EnrichedContext& context);

}  // namespace corvo::context_enricher

CORVO_JSON_RECORD_EXTERN(corvo::context_enricher::LsPathItem);
CORVO_JSON_RECORD_EXTERN(corvo::context_enricher::FolderLsPath);
CORVO_JSON_RECORD_EXTERN(corvo::context_enricher::EnrichedHashRule);
