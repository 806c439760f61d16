#include "domain/rules/rule_index.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/rules/rule_metadata.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::rules {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using DetailsResult = std::expected<ide_command::GetRulesDetailsResponse, std::string>;

std::string escaped(char c) {
    static constexpr std::string_view specials = "\\.+*?()|[]{}^$";
    std::string out;
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
    return out;
}

// The glob from `at` to its end or to the end of the current brace group, as an RE2 expression;
// nothing when it does not compile.
std::expected<std::string, std::string> translate(std::string_view glob, std::size_t& at, int depth) {
    std::string out;
    while (at < glob.size()) {
        const char c = glob[at];
        if (depth > 0 && (c == ',' || c == '}')) return out;
        if (c == '\\') {
            if (at + 1 == glob.size()) return std::unexpected(std::string("dangling escape"));
            out += escaped(glob[at + 1]);
            at += 2;
        } else if (c == '*') {
            std::size_t end = at;
            while (end < glob.size() && glob[end] == '*') ++end;
            const bool starts_component = at == 0 || glob[at - 1] == '/';
            const bool ends_component = end == glob.size() || glob[end] == '/';
            if (end - at == 2 && starts_component && ends_component) {
                if (end == glob.size()) {
                    // "**" alone, or "/**" at the end: anything below.
                    out += ".*";
                } else {
                    // "**/" at the start or "/**/" inside: any number of folders, none included.
                    out += "(?:.*/)?";
                    ++end;
                }
            } else {
                out += "[^/]*";
            }
            at = end;
        } else if (c == '?') {
            out += "[^/]";
            ++at;
        } else if (c == '[') {
            std::size_t i = at + 1;
            std::string cls = "[";
            if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
                cls += '^';
                ++i;
            }
            bool closed = false;
            for (bool first = true; i < glob.size(); ++i, first = false) {
                if (glob[i] == ']' && !first) {
                    closed = true;
                    break;
                }
                if (glob[i] == '\\' || glob[i] == '[' || glob[i] == ']' || glob[i] == '^') cls += '\\';
                cls += glob[i];
            }
            if (!closed) return std::unexpected(std::string("unclosed character class"));
            out += cls + "]";
            at = i + 1;
        } else if (c == '{') {
            ++at;
            std::vector<std::string> alternatives;
            for (;;) {
                auto alternative = translate(glob, at, depth + 1);
                if (!alternative) return alternative;
                if (!alternative->empty()) alternatives.push_back(std::move(*alternative));
                if (at >= glob.size()) return std::unexpected(std::string("unclosed alternatives"));
                if (glob[at++] == '}') break;
            }
            out += "(?:";
            for (std::size_t k = 0; k < alternatives.size(); ++k) out += (k ? "|" : "") + alternatives[k];
            out += ")";
        } else {
            out += escaped(c);
            ++at;
        }
    }
    if (depth > 0) return std::unexpected(std::string("unclosed alternatives"));
    return out;
}

// One reported rule; metadata that cannot be read is left out with a warning.
SharedRule rule_of(const ide_command::RuleDetail& detail, std::string_view scope_name) {
    RuleEntity rule;
    rule.id = base::uuid_v4();
    rule.path = json::utf8_lossy(detail.file_path);
    rule.content = detail.content;
    rule.mode = rule_apply_code_from_text(detail.mode);
    rule.created_time = detail.created_time;
    rule.modified_time = detail.modified_time;
    rule.workspace_folder = detail.workspace_folder;
    if (detail.metadata) {
        auto decoded = json::from_value<RuleMetadata>(*detail.metadata);
        if (decoded) {
            rule.description = decoded->description;
            rule.globs = decoded->globs;
        } else {
            CORVO_LOG_WARN("[RuleService::load_rules] Failed to parse {} rule metadata for {}: {}", scope_name, rule.path,
                           decoded.error().message);
        }
    }
    if (rule.mode == RuleApplyCode::apply_to_specific_files && rule.globs && !rule.globs->empty())
        rule.glob_set = build_rule_glob_set(*rule.globs);
    return std::make_shared<const RuleEntity>(std::move(rule));
}

std::vector<SharedRule> rules_of(const ide_command::GetRulesDetailsResponse& reply, std::string_view scope_name) {
    std::vector<SharedRule> out;
    out.reserve(reply.rules.size());
    for (const auto& detail : reply.rules) out.push_back(rule_of(detail, scope_name));
    return out;
}

// The new rules that are not in `old`, or whose modified time differs from the old rule's.
void detect_updates(const std::vector<SharedRule>& old, const std::vector<SharedRule>& fresh, const char* scope,
                    std::vector<UpdatedRule>& out) {
    std::map<std::string, SharedRule> by_path;
    for (const auto& rule : old) by_path[rule->path] = rule;
    for (const auto& rule : fresh) {
        auto found = by_path.find(rule->path);
        if (found == by_path.end() || found->second->modified_time != rule->modified_time)
            out.push_back(UpdatedRule{rule->path, scope});
    }
}

std::string trimmed(std::string_view text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

asio::awaitable<DetailsResult> fetch_scope(RuleDetailsFetch fetch, chat::AgentContext context, std::string scope,
                                           std::optional<std::vector<std::string>> targets) {
    co_return co_await fetch(std::move(context), std::move(scope), std::move(targets));
}

asio::awaitable<DetailsResult> nothing_asked() { co_return ide_command::GetRulesDetailsResponse{}; }

}  // namespace

// One anchored set of the compiled patterns: a path is matched against all of them at once.
class RuleGlobSet {
public:
    RuleGlobSet() : set(set_options(), RE2::ANCHOR_BOTH) {}
    static RE2::Options set_options() {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_dot_nl(true);
        return options;
    }
    RE2::Set set;
    std::size_t size = 0;
    std::vector<std::string> expressions;  // those in the set, in order
};

// The file rules of a project in one anchored set: a path is matched once against every pattern
// of every rule, and each hit names its rule's place in the list.
class FileRulesMatcher {
public:
    explicit FileRulesMatcher(const std::vector<SharedRule>& rules) : set_(RuleGlobSet::set_options(), RE2::ANCHOR_BOTH) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (!rules[i]->glob_set) continue;
            for (const auto& expression : rules[i]->glob_set->expressions)
                if (set_.Add(expression, nullptr) >= 0) owners_.push_back(i);
        }
        compiled_ = !owners_.empty() && set_.Compile();
    }
    // The places of the rules that match the path, in order; nothing when the set could not be built.
    std::optional<std::vector<std::size_t>> matching(std::string_view path) const {
        if (!compiled_) return std::nullopt;
        std::vector<int> hits;
        std::vector<std::size_t> out;
        if (!set_.Match(re2::StringPiece(path.data(), path.size()), &hits)) return out;
        for (int hit : hits) out.push_back(owners_[static_cast<std::size_t>(hit)]);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

private:
    RE2::Set set_;
    std::vector<std::size_t> owners_;  // the rule of each pattern in the set
    bool compiled_ = false;
};

std::expected<std::string, std::string> translate_rule_glob(std::string_view glob) {
    std::size_t at = 0;
    return translate(glob, at, 0);
}

std::string normalize_rule_glob(std::string_view pattern) {
    std::string text = trimmed(pattern);
    if (text.find('/') == std::string::npos) text = "**/" + text;
    return text;
}

std::shared_ptr<const RuleGlobSet> build_rule_glob_set(const std::vector<std::string>& globs) {
    auto set = std::make_shared<RuleGlobSet>();
    std::vector<std::string> normalized;
    for (const auto& glob : globs) {
        normalized.push_back(normalize_rule_glob(glob));
        auto expression = translate_rule_glob(normalized.back());
        if (expression) {
            std::string error;
            if (set->set.Add(*expression, &error) < 0) expression = std::unexpected(std::move(error));
            else set->expressions.push_back(*expression);
        }
        if (!expression) {
            CORVO_LOG_WARN("[RuleEntity] Failed to build glob for pattern '{}': {}", normalized.back(), expression.error());
            continue;
        }
        ++set->size;
    }
    if (set->size == 0) return nullptr;
    if (!set->set.Compile()) {
        CORVO_LOG_WARN("[RuleEntity] Failed to build GlobSet: {}", "the patterns do not fit the matcher's memory");
        return nullptr;
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < normalized.size(); ++i) listed += (i ? ", \"" : "\"") + normalized[i] + "\"";
    listed += "]";
    CORVO_LOG_DEBUG("[RuleEntity] Built GlobSet with {} patterns: {}", set->size, listed);
    return set;
}

bool glob_set_matches(const RuleGlobSet& set, std::string_view path) {
    return set.set.Match(re2::StringPiece(path.data(), path.size()), nullptr);
}

RuleApplyCode rule_apply_code_from_text(std::string_view text) {
    if (text == "applyToSpecificFiles") return RuleApplyCode::apply_to_specific_files;
    if (text == "manual") return RuleApplyCode::manual;
    if (text == "modelDecision") return RuleApplyCode::model_decision;
    return RuleApplyCode::always_apply;
}

RuleDetailsFetch ide_rule_details() {
    return [](chat::AgentContext context, std::string scope,
              std::optional<std::vector<std::string>> targets) -> asio::awaitable<DetailsResult> {
        ide_command::GetRulesDetailsParams params;
        params.scope = std::move(scope);
        params.target_file_paths = std::move(targets);
        auto reply = co_await ide_command::invoke_get_rules_details_command(std::move(context), std::move(params));
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(*reply);
    };
}

asio::awaitable<LoadRulesOutcome> RuleIndex::load_rules(chat::AgentContext context,
                                                        std::optional<std::vector<std::string>> target_files) {
    bool first_load = false;
    {
        std::lock_guard lock(first_load_mutex_);
        first_load = first_load_;
    }
    CORVO_LOG_INFO("[RuleService::load_rules] Loading rules (scope='user' & 'project') in parallel");
    const bool on_demand = target_files && !target_files->empty();
    auto ex = co_await asio::this_coro::executor;
    auto user = asio::co_spawn(ex, fetch_scope(fetch_, context, "user", std::nullopt), asio::deferred);
    auto project = asio::co_spawn(ex, fetch_scope(fetch_, context, "project", std::nullopt), asio::deferred);
    auto targets = asio::co_spawn(
        ex, on_demand ? fetch_scope(fetch_, context, "project", std::move(target_files)) : nothing_asked(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(user), std::move(project), std::move(targets));
    auto [order, user_error, user_reply, project_error, project_reply, target_error, target_reply] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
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
        if (!first_load) detect_updates(global_rules_, user_rules, "user", outcome.updated_rules);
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
    for (const auto& rule : project_rules) grouped[rule->mode].push_back(rule);
    std::shared_ptr<const FileRulesMatcher> file_matcher;
    if (auto file_rules = grouped.find(RuleApplyCode::apply_to_specific_files); file_rules != grouped.end())
        file_matcher = std::make_shared<const FileRulesMatcher>(file_rules->second);
    {
        std::unique_lock lock(workspace_mutex_);
        if (!first_load) {
            static const std::vector<SharedRule> none;
            auto old = workspace_rules_.find(RuleApplyCode::always_apply);
            auto fresh = grouped.find(RuleApplyCode::always_apply);
            detect_updates(old == workspace_rules_.end() ? none : old->second,
                           fresh == grouped.end() ? none : fresh->second, "project", outcome.updated_rules);
        }
        file_rules_ = std::move(file_matcher);
        workspace_rules_ = std::move(grouped);
    }

    {
        std::unique_lock lock(path_mutex_);
        rule_path_map_.clear();
        for (const auto& rule : user_rules) rule_path_map_[rule->path] = rule;
        for (const auto& rule : project_rules) rule_path_map_[rule->path] = rule;
        CORVO_LOG_DEBUG("[RuleService::load_rules] Updated rule_path_map with {} entries", rule_path_map_.size());
    }
    if (first_load) {
        std::lock_guard lock(first_load_mutex_);
        first_load_ = false;
    }

    if (!target_reply) {
        CORVO_LOG_WARN("[RuleService::load_rules] on-demand rule fetch failed: {}", target_reply.error());
    } else {
        for (const auto& detail : target_reply->rules) {
            if (trimmed(detail.file_path).empty()) continue;
            if (rule_apply_code_from_text(detail.mode) == RuleApplyCode::model_decision) continue;
            outcome.on_demand_rule_paths.push_back(detail.file_path);
        }
    }
    co_return outcome;
}

std::vector<SharedRule> RuleIndex::get_rules_for_file(std::string_view path) const {
    std::vector<SharedRule> out;
    std::shared_lock lock(workspace_mutex_);
    auto found = workspace_rules_.find(RuleApplyCode::apply_to_specific_files);
    if (found == workspace_rules_.end()) return out;
    if (file_rules_) {
        if (auto places = file_rules_->matching(path)) {
            for (std::size_t place : *places) out.push_back(found->second[place]);
            return out;
        }
    }
    for (const auto& rule : found->second)
        if (rule->matches(path)) out.push_back(rule);
    return out;
}

std::pair<std::string, std::optional<std::string>> RuleIndex::get_rule_texts() const {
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
        if (auto found = workspace_rules_.find(RuleApplyCode::always_apply); found != workspace_rules_.end()) {
            always.emplace();
            for (std::size_t i = 0; i < found->second.size(); ++i) {
                if (i) *always += '\n';
                *always += found->second[i]->content;
            }
        }
    }
    return {std::move(global), std::move(always)};
}

SharedRule RuleIndex::get_rule_by_path(const std::string& path) const {
    std::shared_lock lock(path_mutex_);
    auto found = rule_path_map_.find(path);
    return found == rule_path_map_.end() ? nullptr : found->second;
}

std::vector<SharedRule> RuleIndex::get_global_rules() const {
    std::shared_lock lock(global_mutex_);
    return global_rules_;
}

WorkspaceRules RuleIndex::get_workspace_rules() const {
    std::shared_lock lock(workspace_mutex_);
    return workspace_rules_;
}

std::vector<std::string> RuleIndex::rule_paths_by_mode(RuleApplyCode mode) const {
    std::vector<std::string> out;
    std::shared_lock lock(workspace_mutex_);
    if (auto found = workspace_rules_.find(mode); found != workspace_rules_.end())
        for (const auto& rule : found->second) out.push_back(rule->path);
    return out;
}

std::shared_ptr<RuleIndex> RuleIndexRegistry::find_or_insert(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
        if (it->first != project_id) continue;
        indexes_.splice(indexes_.begin(), indexes_, it);
        return indexes_.front().second;
    }
    auto index = std::make_shared<RuleIndex>(fetch_);
    indexes_.emplace_front(project_id, index);
    if (indexes_.size() > capacity) indexes_.pop_back();
    return index;
}

std::shared_ptr<RuleIndex> RuleIndexRegistry::rule_index(const std::string& project_id) {
    return find_or_insert(project_id);
}

asio::awaitable<std::shared_ptr<RuleIndex>> RuleIndexRegistry::scan_rule_files(chat::AgentContext context) {
    auto index = find_or_insert(context.project_id.value_or(""));
    if (index->claim_first_scan()) (void)co_await index->load_rules(std::move(context), std::nullopt);
    co_return index;
}

namespace {

class IndexedProjectRules final : public ProjectRules {
public:
    explicit IndexedProjectRules(std::shared_ptr<RuleIndex> index) : index_(std::move(index)) {}

    asio::awaitable<std::expected<LoadedRules, LoadRulesFailed>> load_rules(
        chat::AgentContext context, std::optional<std::vector<std::string>> mentioned_files) override {
        (void)index_->claim_first_scan();
        auto outcome = co_await index_->load_rules(std::move(context), std::move(mentioned_files));
        LoadedRules loaded;
        for (auto& rule : outcome.updated_rules)
            loaded.updated.push_back(context::TextPair{std::move(rule.path), std::move(rule.scope)});
        loaded.on_demand_paths = std::move(outcome.on_demand_rule_paths);
        co_return loaded;
    }
    std::vector<std::string> rule_paths_of_mode(RuleApplyCode mode) const override {
        return index_->rule_paths_by_mode(mode);
    }
    std::vector<std::string> rules_for_file(const std::string& relative_path) const override {
        std::vector<std::string> out;
        for (const auto& rule : index_->get_rules_for_file(relative_path)) out.push_back(rule->path);
        return out;
    }

private:
    std::shared_ptr<RuleIndex> index_;
};

class IndexedRulesSource final : public ProjectRulesSource {
public:
    explicit IndexedRulesSource(std::shared_ptr<RuleIndexRegistry> indexes) : indexes_(std::move(indexes)) {}
    std::shared_ptr<ProjectRules> for_project(const std::string& project_id) const override {
        return std::make_shared<IndexedProjectRules>(indexes_->rule_index(project_id));
    }

private:
    std::shared_ptr<RuleIndexRegistry> indexes_;
};

}  // namespace

std::shared_ptr<ProjectRulesSource> indexed_rules_source(std::shared_ptr<RuleIndexRegistry> indexes) {
    return std::make_shared<IndexedRulesSource>(std::move(indexes));
}

asio::awaitable<bool> RuleIndexRegistry::has_file_specific_rules(chat::AgentContext context) {
    auto index = co_await scan_rule_files(std::move(context));
    co_return !index->rule_paths_by_mode(RuleApplyCode::apply_to_specific_files).empty();
}

}  // namespace corvo::rules
