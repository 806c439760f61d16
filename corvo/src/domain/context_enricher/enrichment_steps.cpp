/*
 * Prepares a turn for prompt rendering along two paths: one fills the map of template variables,
 * the other fills the enriched context and bounds its size. The variables path adds rules,
 * environment, memory and, for wiki agents, repository data. The context path picks the character
 * limits, lists folders, collects rules, processes the mentioned files and truncates the
 * categories last, with one budget object passed through the final two steps. Most failures of a
 * neighbour service are logged and leave their part out, so the remaining steps still run. The
 * coroutines write through references, so the caller must keep the map and the context alive until
 * they finish.
 */
#include "domain/context_enricher/enrichment_steps.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/context_enricher/bounded_blocking.hpp"
#include "domain/context_enricher/file_excerpt.hpp"
#include "domain/context_enricher/git_command.hpp"
#include "domain/records/chat_turn/turn_facts.hpp"
#include "infrastructure/util/text_helpers.hpp"
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

#include <set>

namespace corvo::context_enricher {
namespace {

using agent_v3::AgentType;

// These names go into the `rule_type` of a decoupled file's rules. The return after the switch
// covers a value outside the four enumerators.
std::string_view rule_type_name(rules::RuleApplyMode mode) {
    switch (mode) {
        case rules::RuleApplyMode::always_apply: return "AlwaysApply";
        case rules::RuleApplyMode::apply_to_specific_files: return "ApplyToSpecificFiles";
        case rules::RuleApplyMode::manual: return "Manual";
        case rules::RuleApplyMode::model_decision: return "ModelDecision";
    }
    return "AlwaysApply";
}

// The first workspace folder that is a text prefix of the path.
std::optional<std::string> workspace_root_of(const chat::AgentContext& context, std::string_view path) {
    if (!context.workspace_folders) return std::nullopt;
    for (const auto& folder : *context.workspace_folders)
        if (path.starts_with(folder)) return folder;
    return std::nullopt;
}

// `from` must not be empty: an empty needle is found at every position without moving forward, so
// the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        // The search goes on behind the match in the source text, so a replacement that itself
        // contains `from` is not replaced again.
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// The listing as text when no LS renderer is given: one entry path a line.
std::string plain_listing(const std::vector<ide_command::ListItem>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        out += entry.path;
        out += '\n';
    }
    return out;
}

}  // namespace

// Fills the map step by step, and each early exit keeps what was set before it. The order follows
// the data: the folder gives the current commit, the back end's record gives the commit the wiki
// was built from, and both commits are needed for the list of changed files. `plan`, `services`
// and `limits` are taken by value, so they live in the coroutine across its suspensions.
boost::asio::awaitable<void> inject_wiki_render_variables(VariablesMap& variables, PlanContext plan,
                                                          EnricherServices services, WikiLimits limits) {
    variables["wiki_session_id"] = plan.chat_session_id;
    if (!plan.agent_context || !plan.agent_context->workspace_folders ||
        plan.agent_context->workspace_folders->empty())
        co_return;
    const chat::AgentContext& agent_context = *plan.agent_context;
    const std::string folder = agent_context.workspace_folders->front();
    if (folder.empty()) co_return;  // git would run in the process's own folder

    if (services.wiki) {
        auto wiki = services.wiki;
        // The job owns a copy of the folder and a share of the service, so it does not depend on
        // this coroutine's locals.
        auto collect = [wiki, folder] { return wiki->collect_repo_meta(folder); };
        auto meta = co_await run_blocking_within(std::move(collect), limits.git_limit);
        // Two layers are tested in turn: no outer value means the time limit passed, while an
        // outer value holding an error means the collection itself failed. Either way the work
        // goes on with the commit.
        if (!meta) {
            CORVO_LOG_WARN("[wiki] Failed to get repo meta for workspace {}: {}", folder, "timed out");
        } else if (!*meta) {
            CORVO_LOG_WARN("[wiki] Failed to get repo meta for workspace {}: {}", folder, meta->error());
        } else {
            variables["wiki_repo_meta_info"] = boost::json::serialize(**meta);
        }
    }

    auto limit = limits.git_limit;
    auto rev_parse = [folder, limit] { return run_git(folder, {"rev-parse", "HEAD"}, limit); };
    // One second more than git's own limit, so that run_git can end by its own limit and report
    // before the wait around it gives up.
    const auto job_limit = limit + std::chrono::seconds(1);
    auto head = co_await run_blocking_within(std::move(rev_parse), job_limit);
    if (!head || !*head) co_return;
    // git prints the hash with a line break after it, which must not reach the variable or the
    // later diff. Bytes that are not UTF-8 are replaced first.
    const std::string current_commit(util::trimmed_ascii_space(json::utf8_lossy(**head)));
    if (current_commit.empty()) co_return;
    variables["current_commit_id"] = current_commit;

    if (!services.wiki) co_return;
    std::string info_folder = folder;
    auto info = co_await services.wiki->fetch_wiki_repo_info(agent_context, std::move(info_folder));
    if (!info) {
        CORVO_LOG_WARN("[wiki] Failed to get wiki repo info: {}", info.error());
        co_return;
    }
    if (!*info) {
        CORVO_LOG_INFO("[wiki] No wiki repo info found for workspace");
        co_return;
    }
    const WikiRepoInfo& repo = **info;
    if (repo.repo_id) variables["wiki_repo_id"] = *repo.repo_id;
    // Without a recorded commit there is no base to compare with, so neither the diff list nor the
    // patch path is set; the repository id set above stays.
    if (!repo.last_commit_id) co_return;
    variables["wiki_commit_id"] = *repo.last_commit_id;

    auto diff = [folder, base_commit = *repo.last_commit_id, current_commit, limit] {
        return git_diff_names(folder, base_commit, current_commit, limit);
    };
    auto names = co_await run_blocking_within(std::move(diff), job_limit);
    if (!names) {
        CORVO_LOG_WARN("[wiki] Failed to get diff file list: {}", "git timed out");
    } else if (!*names) {
        CORVO_LOG_WARN("[wiki] Failed to get diff file list: {}", names->error());
    } else {
        // Names a.cpp and b.cpp become ["a.cpp","b.cpp"]. A diff without changes gives [], which
        // differs from a failed diff, where the variable is not set here.
        boost::json::array list;
        for (const auto& name : **names) list.emplace_back(name);
        variables["diff_file_list"] = boost::json::serialize(list);
    }

    // Reached after a failed diff as well. Only the path is worked out here; nothing is created on
    // disk.
    auto data_dir = base::kesto_user_data_dir();
    if (!data_dir) co_return;
    variables["diff_patch_path"] = json::utf8_lossy(revavedu_diff_cache_dir(*data_dir, folder).string());
}

// Fills the template variables in a fixed order, since later steps overwrite or rewrite what is
// already in the map: the two rule texts are blanked after the rules context is rendered, and the
// workspace mention is expanded in the "input" that is there by then. The wiki step comes last and
// runs just for wiki agents.
boost::asio::awaitable<void> apply_v3_variables_enrichment(PlanContext plan, VariablesMap& variables,
                                                           EnricherServices services,
                                                           chat::SharedTurnFacts entity,
                                                           WikiLimits limits) {
    CORVO_LOG_INFO("apply v3 variables enrichment");
    // A static empty record gives the reference below something to bind to that outlives every
    // suspension when the plan has no agent context.
    static const chat::AgentContext no_agent_context{};
    const chat::AgentContext& agent_context = plan.agent_context ? *plan.agent_context : no_agent_context;
    // The plan's own facts win and `entity` is the fallback. The environment information and the
    // agent provider further down read `entity` alone.
    const auto& plan_entity = plan.chat_context_entity ? plan.chat_context_entity : entity;

    if (plan_entity && plan_entity->agent_type() == AgentType::vond_coder && plan.is_in_plan_mode)
        variables["enable_plan_mode"] = "false";

    // Skipped in decoupled mode. A turn without any facts counts as not decoupled, so it is
    // rendered.
    if (services.environment && !(plan_entity && plan_entity->is_decoupled_mode()))
        co_await services.environment->render_rules_context(agent_context, plan.current_model_info.get(), variables);

    // Set after the rendering above, so a value either key got there or earlier is replaced by the
    // empty text.
    variables["workspace_rule"] = "";
    variables["global_rule"] = "";

    if (agent_context.chat_session_id && services.rules) {
        auto rule_service = services.rules->rule_service(agent_context.project_id.value_or(""));
        if (rule_service) {
            std::vector<std::string> kept;
            // Shared by both groups, so a path counts once and keeps its first place: always-apply
            // rules a, b and model-decision rules b, c are recorded as a, b, c.
            std::set<std::string> seen;
            const rules::WorkspaceRules workspace = rule_service->get_workspace_rules();
            for (auto mode : {rules::RuleApplyMode::always_apply, rules::RuleApplyMode::model_decision}) {
                auto group = workspace.find(mode);
                if (group == workspace.end()) continue;
                for (const auto& rule : group->second) {
                    std::string text = json::utf8_lossy(rule->path);
                    // The set takes a copy, which leaves `text` intact for the move on the next
                    // line.
                    if (text.empty() || !seen.insert(text).second) continue;
                    kept.push_back(std::move(text));
                }
            }
            if (!kept.empty()) {
                std::string message_id = plan.user_message_id;
                std::string session_id = *agent_context.chat_session_id;
                std::optional<std::string> run_id = agent_context.agent_run_id;
                // Must be read before the call below moves `run_id` away. A run id is what marks
                // the caller as a sub-agent.
                const bool is_sub_agent = run_id.has_value();
                (void)co_await rule_service->record_attached_rules(std::move(session_id), std::move(run_id), is_sub_agent,
                                                                   std::move(message_id), std::move(kept));
            }
        }
    }

    CORVO_LOG_INFO("insert development environment context to variables");
    if (services.environment && entity) co_await services.environment->get_environment_info(*entity, variables);

    if (agent_context.workspace_folders && !agent_context.workspace_folders->empty()) {
        if (auto it = variables.find("input"); it != variables.end()) {
            std::string enclosed;
            for (const auto& folder : *agent_context.workspace_folders) {
                if (!enclosed.empty()) enclosed += ' ';
                enclosed += '`' + folder + '`';
            }
            // The search text includes the space after "#Workspace", so one is put back. With
            // folders /a and /b, "see #Workspace now" becomes "see `/a` `/b` now".
            enclosed += ' ';
            it->second = replace_all(it->second, "#Workspace ", enclosed);
        }
    }

    CORVO_LOG_INFO("inject core memory flag");
    if (services.core_memory && plan_entity) {
        auto rendered = co_await services.core_memory->get_core_memories_rendered_variable(
            agent_context, *plan_entity, plan.current_model_info.get(), false);
        // Three outcomes: an error is logged, a success without text sets nothing, and a success
        // with text sets the flag and the memories together.
        if (!rendered) {
            CORVO_LOG_WARN("[with_core_memory_enabled_flag] Failed to get core memory rendered variables: {}",
                           rendered.error());
        } else if (*rendered) {
            variables["core_memory_enabled"] = "true";
            variables["core_memories"] = **rendered;
        }
    }

    auto provider = entity ? entity->agent_provider() : nullptr;
    if (provider) {
        const std::string name = provider->name();
        // Either name is enough, so an agent whose display name differs from the listed ones can
        // still match by its unique name.
        if (is_wiki_related_agent(name) || is_wiki_related_agent(provider->unique_name())) {
            CORVO_LOG_INFO("[wiki] Agent {} is wiki-related, injecting wiki render variables", name);
            co_await inject_wiki_render_variables(variables, plan, services, limits);
        }
    }
}

// Works in two modes. Normally a file's content is replaced by a rendered excerpt, and the rules
// attached to it are recorded. In decoupled mode the content stays as it is and the rules are
// added beside it as separate records. In both modes a text above the item limit ends the whole
// walk, so the files after it stay untouched too.
boost::asio::awaitable<void> process_hash_files(EnricherServices services,
                                                chat::SharedTurnFacts entity, Context& context,
                                                chat::AgentContext agent_context, SnippetCharBudget& budget) {
    const bool decoupled = entity && entity->is_decoupled_mode();
    const std::string message_id = entity ? entity->reply_to_message_id() : std::string();
    const chat::SharedCustomModel model = entity ? entity->get_model_info() : nullptr;
    // The count starts afresh for this category, whatever an earlier use of the budget left in it.
    budget.used_chars = 0;
    // Holds the claims of all files until the call ends, so a rule claimed for one file is still
    // claimed while the next ones are handled. When the vector grows, its elements are moved, and
    // a moved-from holder has no paths left to release.
    std::vector<RuleClaims> decoupled_claims;

    for (auto& file : context.hash_files) {
        if (!file.content) continue;
        if (!workspace_root_of(agent_context, file.file_path))
            CORVO_LOG_WARN("No workspace folder found as parent of file_path: {}", file.file_path);

        if (!decoupled) {
            ExcerptRequest request{file.file_path, *file.content, std::nullopt, std::nullopt, true, &agent_context,
                                   message_id, model};
            auto excerpt = co_await read_content_excerpt(services, std::move(request));
            // No excerpt leaves the file with its raw content and goes on to the next one, unlike
            // the size test below, which stops the walk.
            if (!excerpt) continue;
            const std::uint64_t chars = util::count_chars(excerpt->text);
            // Tested before anything is stored, so the oversized file keeps its raw content and
            // gets no processed text. With a limit of 50000, an excerpt of 50000 characters passes
            // and one of 50001 stops here.
            if (chars > budget.item_limit) co_return;
            budget.used_chars += chars;
            file.processed_content = std::move(excerpt->text);
            // From here on the file carries its text in `processed_content` alone; leaving both
            // set would hold it twice.
            file.content.reset();
            if (!excerpt->attached_rule_paths.empty() && agent_context.chat_session_id && services.rules) {
                auto rule_service = co_await services.rules->get_project_rule_service(agent_context);
                if (rule_service) {
                    std::string record_message_id = message_id;
                    std::string session_id = *agent_context.chat_session_id;
                    std::optional<std::string> run_id = agent_context.agent_run_id;
                    const bool is_sub_agent = run_id.has_value();
                    std::vector<std::string> paths = std::move(excerpt->attached_rule_paths);
                    (void)co_await rule_service->record_attached_rules(std::move(session_id), std::move(run_id),
                                                                       is_sub_agent, std::move(record_message_id),
                                                                       std::move(paths));
                    // Has to come after the recording has finished: it empties the holder's list,
                    // so the claims are not released as well. Without a session id or a rule
                    // service this line is not reached and the claims are left to the holder.
                    excerpt->rule_claims.recorded();
                }
            }
            continue;
        }

        const std::uint64_t chars = util::count_chars(*file.content);
        if (chars > budget.item_limit) co_return;
        budget.used_chars += chars;
        std::shared_ptr<rules::RuleService> rule_service;
        if (services.rules) rule_service = services.rules->rule_service(agent_context.project_id.value_or(""));
        std::string config_name = model ? model->config_name : std::string();
        auto mask = co_await load_mask_rules(services.mask_config.get(), std::move(config_name));

        std::vector<RuleDetail> details;
        if (services.ide) {
            std::string target = file.file_path;
            auto answer = co_await services.ide->get_rules_details(agent_context, std::move(target));
            if (!answer)
                CORVO_LOG_WARN("[process_hash_files] getRulesDetails failed for {}: {}", file.file_path, answer.error());
            else
                details = std::move(*answer);
        }
        // Decoupled rules go out with the files and are not recorded: their claims end with this call.
        RuleClaims& claims = decoupled_claims.emplace_back(rule_service, message_id);
        // `details` is empty when there is no IDE or its answer was an error, so the file then
        // goes on without details to select from.
        auto attachable = co_await select_attachable_rules(details, agent_context, rule_service, message_id, claims);
        std::vector<FileRule> rules;
        for (auto& rule : attachable) {
            // The patterns become one text: "*.cpp" and "*.hpp" give "*.cpp, *.hpp". Unlike the
            // path, the content and the description, they are not masked.
            std::string globs;
            for (std::size_t i = 0; i < rule.globs.size(); ++i) {
                if (i) globs += ", ";
                globs += rule.globs[i];
            }
            std::optional<std::string> description;
            if (rule.description) description = masked(*rule.description, mask);
            rules.push_back(FileRule{masked(rule.path, mask), std::move(globs), masked(rule.content, mask),
                                     std::string(rule_type_name(rule.mode)), std::move(description)});
        }
        // With no rules left, `file_rules` keeps its earlier value instead of becoming an empty
        // list.
        if (!rules.empty()) {
            std::string types = "[";
            for (std::size_t i = 0; i < rules.size(); ++i) {
                if (i) types += ", ";
                types += '"' + rules[i].rule_type.value_or("unknown") + '"';
            }
            types += "]";
            CORVO_LOG_INFO("[process_hash_files] decouple file_rules for {}: count={}, types={}", file.file_path,
                           rules.size(), types);
            // Moved only after the log line, which still reads the count.
            file.file_rules = std::move(rules);
        }
    }
}

// Settles the two character limits first, because the folder listings, the rules and the files are
// all measured against them. Files are processed before the general truncation, which then bounds
// the other categories with the same budget object. `enriched` is changed in place, and its
// optional lists are assigned only when there is something to put in them.
boost::asio::awaitable<void> apply_v3_context_enrichment(EnricherServices services,
                                                         chat::SharedTurnFacts entity,
                                                         PlanContext plan, EnrichedContext& enriched) {
    CORVO_LOG_INFO("apply v3 context enrichment");
    static const chat::AgentContext no_agent_context{};
    const chat::AgentContext& agent_context = plan.agent_context ? *plan.agent_context : no_agent_context;
    Context& context = enriched.context;
    const chat::SharedCustomModel model = entity ? entity->get_model_info() : nullptr;

    std::uint64_t snippet_max_chars = default_item_char_limit;
    std::uint64_t category_max_chars = default_category_char_limit;
    // The limits come from the dynamic configuration in decoupled mode and from the model's extra
    // configuration otherwise. Each one falls back to its default on its own, so a source that
    // gives just the snippet limit leaves the category limit at 500000.
    if (entity && entity->is_decoupled_mode()) {
        if (services.ai_features) {
            auto features = co_await services.ai_features->ai_features(agent_context);
            if (features) {
                if (features->snippet_content_max_char_count)
                    snippet_max_chars = *features->snippet_content_max_char_count;
                if (features->category_content_max_char_count)
                    category_max_chars = *features->category_content_max_char_count;
            }
        }
    } else {
        if (model && model->extra_config) {
            const auto& config = *model->extra_config;
            snippet_max_chars = config.cloud_agent_snippet_content_max_char_count.value_or(snippet_max_chars);
            category_max_chars = config.cloud_agent_category_content_max_char_count.value_or(category_max_chars);
        }
    }
    SnippetCharBudget budget{category_max_chars, snippet_max_chars, 0};

    const std::vector<std::string> workspace_folders = agent_context.workspace_folders.value_or(std::vector<std::string>{});
    // A mention of the workspace counts as a mention of each of its folders. They are appended
    // without a duplicate check, so a folder also mentioned by itself is listed twice.
    if (!workspace_folders.empty() && plan.chat_context_entity && plan.chat_context_entity->is_workspace_mentioned()) {
        if (!context.hash_folder_paths) context.hash_folder_paths.emplace();
        for (const auto& folder : workspace_folders) context.hash_folder_paths->push_back(folder);
    }

    if (context.hash_folder_paths && !context.hash_folder_paths->empty() && services.ide) {
        // A copy, so the loop does not rely on the context's list staying unchanged while it waits
        // for the IDE.
        const std::vector<std::string> folders = *context.hash_folder_paths;
        std::vector<FolderLsPath> listed;
        for (const auto& folder : folders) {
            auto root = workspace_root_of(agent_context, folder);
            if (!root) CORVO_LOG_WARN("No workspace folder found as parent of folder_path: {}", folder);
            std::string listed_folder = folder;
            auto entries = co_await services.ide->list_folder_entries(agent_context, std::move(listed_folder));
            if (!entries) {
                CORVO_LOG_WARN("Failed to get folder structure for {}: {}", folder, "LS command failed: " + entries.error());
                continue;
            }
            std::string rendered;
            if (services.ls_renderer) {
                auto r = services.ls_renderer->render(*entries, model && model->extra_config ? &*model->extra_config : nullptr,
                                                      root.value_or(""));
                // The renderer's error text stands in for the listing. It is then measured like
                // one, so a short error still lets the entries through.
                rendered = r ? std::move(*r) : std::move(r.error());
            } else {
                rendered = plain_listing(*entries);
            }
            FolderLsPath record{folder, {}};
            // The rendering serves only as a measure and is not stored. Above the limit, or when
            // it is empty, the folder stays in the result with no entries; otherwise all entries
            // the IDE returned are kept.
            if (!text_within_limit(rendered, snippet_max_chars).empty()) {
                record.ls_path.reserve(entries->size());
                for (const auto& entry : *entries) record.ls_path.push_back({entry.path, entry.is_file});
            }
            listed.push_back(std::move(record));
        }
        if (!listed.empty()) enriched.hash_folder_ls_paths = std::move(listed);
    }

    const auto rule_paths = context.hash_rule_file_paths.value_or(std::vector<std::string>{});
    const auto updated_rules = context.updated_rule_files.value_or(std::vector<context::TextPair>{});
    if (!rule_paths.empty() || !updated_rules.empty()) {
        std::string config_name = model ? model->config_name : std::string();
        auto mask = co_await load_mask_rules(services.mask_config.get(), std::move(config_name));
        std::shared_ptr<rules::RuleService> rule_service;
        if (services.rules) rule_service = services.rules->rule_service(agent_context.project_id.value_or(""));
        std::vector<EnrichedHashRule> rules;
        // Adds a rule only if the rule service knows the path and the content is neither empty nor
        // above the snippet limit; anything else is passed over without a log line. The length is
        // taken before masking, so a mask that lengthens the text does not cause a drop.
        auto add = [&](const std::string& path, std::optional<std::string> name, std::optional<std::string> update_type) {
            if (!rule_service) return;
            auto cached = rule_service->get_rule_by_path(path);
            if (!cached) return;
            std::string kept = text_within_limit(cached->content, snippet_max_chars);
            if (kept.empty()) return;
            EnrichedHashRule rule{std::move(name), cached->description, std::move(kept), std::move(update_type)};
            if (mask) {
                if (rule.name) rule.name = masked(*rule.name, mask);
                if (rule.description) rule.description = masked(*rule.description, mask);
                rule.content = masked(rule.content, mask);
            }
            rules.push_back(std::move(rule));
        };
        // Mentioned rules come first, with the path as their name and no update type. A path that
        // is also among the updated rules gets a second entry.
        for (const auto& path : rule_paths) add(path, path, std::nullopt);
        // Only a "project" update carries its path as the name; other update types go in without a
        // name but keep their type.
        for (const auto& [path, update_type] : updated_rules)
            add(path, update_type == "project" ? std::optional<std::string>(path) : std::nullopt, update_type);
        if (!rules.empty()) enriched.hash_rules = std::move(rules);
    }

    co_await process_hash_files(services, entity, context, agent_context, budget);
    // The snippet limit is also passed as the cap on the lint errors' JSON, so one setting governs
    // both.
    truncate_context_categories(context, budget, snippet_max_chars);
}

}  // namespace corvo::context_enricher
