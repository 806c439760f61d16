/*
 * Fetches a project's rules from the IDE, keeps them in memory for lookup, and hands out one such
 * service per project. A load runs its fetches together, then replaces three tables in turn: user
 * rules, project rules by apply mode, and all rules by path. Each table has its own lock, and
 * load_rules holds one at a time and none across a suspension, so a reader may meet new user rules
 * beside old project rules. The registry finds or makes the service and starts its first load.
 */
#include "domain/rules/rule_service.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvo::rules {
namespace {

namespace asio = boost::asio;

using DetailsResult = std::expected<ide_command::GetRulesDetailsResponse, std::string>;

std::vector<SharedRule> rules_of(const ide_command::GetRulesDetailsResponse& reply, std::string_view scope_name) {
    std::vector<SharedRule> out;
    out.reserve(reply.rules.size());
    for (const auto& detail : reply.rules) out.push_back(rule_from_detail(detail, scope_name));
    return out;
}

// The new rules that are not in `old`, or whose modified time differs from the old rule's.
void detect_updates(const std::vector<SharedRule>& old, const std::vector<SharedRule>& fresh, const char* scope,
                    std::vector<UpdatedRule>& out) {
    // With old rules a and b at time 10, and new ones a at 10, b at 20 and c at 10, this reports b
    // and c. A rule that has disappeared is not reported, since only the new list is walked.
    std::map<std::string, SharedRule> by_path;
    for (const auto& rule : old) by_path[rule->path] = rule;
    for (const auto& rule : fresh) {
        auto found = by_path.find(rule->path);
        if (found == by_path.end() || found->second->modified_time != rule->modified_time)
            out.push_back(UpdatedRule{rule->path, scope});
    }
}

// The parameters are taken by value so that they live in the coroutine frame: the fetch starts
// only when the group is awaited, after the launching expressions have ended.
asio::awaitable<DetailsResult> fetch_scope(RuleDetailsFetch fetch, chat::AgentContext context, std::string scope,
                                           std::optional<std::vector<std::string>> targets) {
    co_return co_await fetch(std::move(context), std::move(scope), std::move(targets));
}

// Fills the third place of the parallel group, whose number of operations is fixed at compile
// time, when no target files are given.
asio::awaitable<DetailsResult> nothing_asked() { co_return ide_command::GetRulesDetailsResponse{}; }

}  // namespace

asio::awaitable<LoadRulesOutcome> RuleServiceImpl::load_rules(chat::AgentContext context,
                                                        std::optional<std::vector<std::string>> target_files) {
    // Set before the first suspension, so that a registry call arriving while this load waits on
    // the IDE does not start another one.
    load_claimed_ = true;
    bool first_load = false;
    {
        std::lock_guard lock(first_load_mutex_);
        first_load = first_load_;
    }
    CORVO_LOG_INFO("[RuleService::load_rules] Loading rules (scope='user' & 'project') in parallel");
    // Worked out before target_files is moved from below; an empty list counts as no list.
    const bool on_demand = target_files && !target_files->empty();
    auto ex = co_await asio::this_coro::executor;
    auto user = asio::co_spawn(ex, fetch_scope(fetch_, context, "user", std::nullopt), asio::deferred);
    auto project = asio::co_spawn(ex, fetch_scope(fetch_, context, "project", std::nullopt), asio::deferred);
    auto targets = asio::co_spawn(
        ex, on_demand ? fetch_scope(fetch_, context, "project", std::move(target_files)) : nothing_asked(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(user), std::move(project), std::move(targets));
    // Each operation yields an exception pointer and a reply, in the order the operations were
    // given to the group.
    auto [order, user_error, user_reply, project_error, project_reply, target_error, target_reply] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // This must come before the replies are read: an operation that threw leaves a
    // default-constructed reply, which would pass for a successful empty one. Rethrowing here also
    // leaves the stored rules as they were.
    if (user_error) std::rethrow_exception(user_error);
    if (project_error) std::rethrow_exception(project_error);
    if (target_error) std::rethrow_exception(target_error);

    LoadRulesOutcome outcome;

    CORVO_LOG_INFO("[RuleService::load_rules] Processing user rules (scope='user')");
    std::vector<SharedRule> user_rules;
    if (!user_reply) {
        CORVO_LOG_ERROR("[RuleService::load_rules] Failed to load user rules: {}", user_reply.error());
    } else {
        std::size_t total = 0;
        for (const auto& detail : user_reply->rules) total += detail.content.size();
        CORVO_LOG_INFO("[RuleService::load_rules] User rules loaded: count={}, total_size={}bytes, is_complete={}",
                       user_reply->rules.size(), total, user_reply->is_complete);
        user_rules = rules_of(*user_reply, "global");
    }
    {
        std::unique_lock lock(global_mutex_);
        // The comparison needs the previous rules, so it runs before they are replaced. On a first
        // load there is nothing to compare with, and every rule would count as updated.
        if (!first_load) detect_updates(global_rules_, user_rules, "user", outcome.updated_rules);
        // Copied, not moved, because the path map below still needs user_rules; only the shared
        // pointers are duplicated.
        global_rules_ = user_rules;
    }

    CORVO_LOG_INFO("[RuleService::load_rules] Processing project rules (scope='project')");
    std::vector<SharedRule> project_rules;
    if (!project_reply) {
        CORVO_LOG_ERROR("[RuleService::load_rules] Failed to load project rules: {}", project_reply.error());
    } else {
        CORVO_LOG_INFO("[RuleService::load_rules] Project rules loaded: count={}, is_complete={}",
                       project_reply->rules.size(), project_reply->is_complete);
        project_rules = rules_of(*project_reply, "workspace");
    }
    WorkspaceRules grouped;
    // Appending keeps the reply's order within each mode. A group comes into being only together
    // with its first rule, so no group is empty.
    for (const auto& rule : project_rules) grouped[rule->mode].push_back(rule);
    std::shared_ptr<const FileRulesMatcher> file_matcher;
    if (auto file_rules = grouped.find(RuleApplyMode::apply_to_specific_files); file_rules != grouped.end())
        file_matcher = build_file_rules_matcher(file_rules->second);
    {
        std::unique_lock lock(workspace_mutex_);
        if (!first_load) {
            // A lasting empty list lets both conditional expressions below yield references,
            // without copying a vector.
            static const std::vector<SharedRule> none;
            auto old = workspace_rules_.find(RuleApplyMode::always_apply);
            auto fresh = grouped.find(RuleApplyMode::always_apply);
            // Only always-apply project rules are compared; a changed rule of another mode does
            // not appear in updated_rules. This has to run before grouped is moved from.
            detect_updates(old == workspace_rules_.end() ? none : old->second,
                           fresh == grouped.end() ? none : fresh->second, "project", outcome.updated_rules);
        }
        // The matcher answers with positions in the file-specific group it was built from, so both
        // are replaced under one lock; a mismatched pair would pick wrong rules.
        file_rules_ = std::move(file_matcher);
        workspace_rules_ = std::move(grouped);
    }

    {
        std::unique_lock lock(path_mutex_);
        rule_path_map_.clear();
        // The order decides duplicates: a project rule written second replaces a user rule of the
        // same path.
        for (const auto& rule : user_rules) rule_path_map_[rule->path] = rule;
        for (const auto& rule : project_rules) rule_path_map_[rule->path] = rule;
        CORVO_LOG_DEBUG("[RuleService::load_rules] Updated rule_path_map with {} entries", rule_path_map_.size());
    }
    // Cleared only once all the tables are filled, so a load that threw earlier still leaves the
    // next one to count as the first.
    if (first_load) {
        std::lock_guard lock(first_load_mutex_);
        first_load_ = false;
    }

    if (!target_reply) {
        // A failed on-demand fetch costs only the extra paths; the rules loaded above stay in
        // place.
        CORVO_LOG_WARN("[RuleService::load_rules] on-demand rule fetch failed: {}", target_reply.error());
    } else {
        // These rules are returned as paths only and do not enter the tables. Trimming serves just
        // the blank test; the path is passed on as the IDE sent it.
        for (const auto& detail : target_reply->rules) {
            if (util::trimmed_ascii_space(detail.file_path).empty()) continue;
            if (rule_apply_mode_from_text(detail.mode) == RuleApplyMode::model_decision) continue;
            outcome.on_demand_rule_paths.push_back(detail.file_path);
        }
    }
    co_return outcome;
}

std::vector<SharedRule> RuleServiceImpl::get_rules_for_file(std::string_view path) const {
    std::vector<SharedRule> out;
    std::shared_lock lock(workspace_mutex_);
    auto found = workspace_rules_.find(RuleApplyMode::apply_to_specific_files);
    if (found == workspace_rules_.end()) return out;
    if (file_rules_) {
        // A result without places is still an answer and gives no rules. Only a missing matcher,
        // or one that returns no result, leads to the rule-by-rule test below.
        if (auto places = matching_file_rules(*file_rules_, path)) {
            for (std::size_t place : *places) out.push_back(found->second[place]);
            return out;
        }
    }
    for (const auto& rule : found->second)
        if (rule->matches(path)) out.push_back(rule);
    return out;
}

std::pair<std::string, std::optional<std::string>> RuleServiceImpl::get_rule_texts() const {
    std::string global;
    {
        std::shared_lock lock(global_mutex_);
        for (std::size_t i = 0; i < global_rules_.size(); ++i) {
            if (i) global += '\n';
            global += global_rules_[i]->content;
        }
    }
    std::optional<std::string> always;
    {
        std::shared_lock lock(workspace_mutex_);
        if (auto found = workspace_rules_.find(RuleApplyMode::always_apply); found != workspace_rules_.end()) {
            // The text is present as soon as the group exists, so a single always-apply rule with
            // empty content gives an empty string, not an absent one.
            always.emplace();
            for (std::size_t i = 0; i < found->second.size(); ++i) {
                if (i) *always += '\n';
                *always += found->second[i]->content;
            }
        }
    }
    return {std::move(global), std::move(always)};
}

SharedRule RuleServiceImpl::get_rule_by_path(const std::string& path) const {
    std::shared_lock lock(path_mutex_);
    auto found = rule_path_map_.find(path);
    return found == rule_path_map_.end() ? nullptr : found->second;
}

std::vector<SharedRule> RuleServiceImpl::get_global_rules() const {
    std::shared_lock lock(global_mutex_);
    return global_rules_;
}

WorkspaceRules RuleServiceImpl::get_workspace_rules() const {
    std::shared_lock lock(workspace_mutex_);
    return workspace_rules_;
}

// The factory copies the fetch function and the repository pointer for each service, so all the
// services it makes share one repository.
RuleServiceRegistry::RuleServiceRegistry(RuleDetailsFetch fetch, std::shared_ptr<RulesAttachmentRepository> repository)
    : make_([fetch = std::move(fetch), repository = std::move(repository)] {
          return std::make_shared<RuleServiceImpl>(fetch, repository);
      }) {}

std::shared_ptr<RuleService> RuleServiceRegistry::rule_service(const std::string& project_id) {
    // Held across the search and the creation, so two concurrent calls for a new project get the
    // same service.
    std::lock_guard lock(mutex_);
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        if (it->first != project_id) continue;
        // Moves the list node to the front without copying it, which marks the project as most
        // recently used.
        services_.splice(services_.begin(), services_, it);
        return services_.front().second;
    }
    auto service = make_();
    services_.emplace_front(project_id, service);
    // With a capacity of 5, adding a sixth project drops the one at the back, the least recently
    // used.
    if (services_.size() > capacity) services_.pop_back();
    return service;
}

asio::awaitable<std::shared_ptr<RuleService>> RuleServiceRegistry::get_project_rule_service(chat::AgentContext context) {
    // The project id is read here, before the context is moved into the load.
    auto service = rule_service(context.project_id.value_or(""));
    if (service->claim_first_load()) (void)co_await service->load_rules(std::move(context), std::nullopt);
    co_return service;
}

asio::awaitable<bool> RuleServiceRegistry::has_file_specific_rules(chat::AgentContext context) {
    auto service = co_await get_project_rule_service(std::move(context));
    // A copy taken under the service's lock, so the search below needs none.
    auto workspace = service->get_workspace_rules();
    auto found = workspace.find(RuleApplyMode::apply_to_specific_files);
    co_return found != workspace.end() && !found->second.empty();
}

}  // namespace corvo::rules
