// What a conversation has been given of the project's rules, and the claims of the running calls.
#include "domain/rules/rule_service.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace corvo::rules {
namespace {

namespace bj = boost::json;

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// Names the lookup key in the log texts; it mirrors the choice that latest makes.
const char* memory_name(bool is_sub_agent) { return is_sub_agent ? "agent_run" : "session"; }

// Accepts a null object, so lookups can be chained without checking each level. A missing key and
// a value of another type, such as the number 5, both give nullopt.
std::optional<std::string> text_at(const bj::object* object, std::string_view key) {
    if (!object) return std::nullopt;
    const bj::value* found = object->if_contains(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

Tracked done() { return Tracked{}; }
Tracked failed() { return std::unexpected(std::monostate{}); }

}  // namespace

// Finds the row that acts as the caller's memory: by agent run for a sub-agent, by session
// otherwise. A sub-agent call needs agent_run_id set, which each caller here checks first.
boost::asio::awaitable<common::RepoResult<std::optional<RulesAttachment>>> RuleServiceImpl::latest(
    std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent) {
    // Without a repository the answer is "no row", not an error. should_attach_rule then says yes
    // to each path not already claimed, and clear_rules_on_compress returns before it would use
    // the repository.
    if (!repository_) co_return std::optional<RulesAttachment>{};
    if (is_sub_agent) co_return co_await repository_->get_latest_by_agent_run(*agent_run_id);
    co_return co_await repository_->get_latest_by_session(std::move(session_id));
}

// Claims the path first and looks at the stored row second. In the other order, two calls of one
// message could both read a row without the rule and both answer yes. Without a message id no
// claim is made and the row alone decides.
boost::asio::awaitable<std::expected<bool, std::monostate>> RuleServiceImpl::should_attach_rule(
    std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string rule_path,
    std::optional<std::string> message_id) {
    if (message_id) {
        bool claimed = false;
        {
            // Held for the insert only; the lookup below suspends, and a std::mutex must not be
            // carried over a suspension that may resume on another thread.
            std::lock_guard lock(pending_mutex_);
            claimed = pending_rules_[*message_id].insert(rule_path).second;
        }
        if (!claimed) {
            CORVO_LOG_DEBUG("[RuleService::should_attach_rule] Skipping pending rule (race lost): {} for message_id={}",
                            rule_path, *message_id);
            co_return false;
        }
    }
    // There is no key to look up a memory with, so the rule is attached. The claim made above
    // stays until record_attached_rules, called with the same arguments, fails and releases it.
    if (is_sub_agent && !agent_run_id) {
        CORVO_LOG_WARN("[RuleService::should_attach_rule] agent_run_id is None for sub-agent");
        co_return true;
    }
    auto row = co_await latest(std::move(session_id), agent_run_id, is_sub_agent);
    if (!row) {
        CORVO_LOG_WARN("[RuleService::should_attach_rule] Failed to get latest by {}: {}", memory_name(is_sub_agent),
                       row.error().text());
        // The claimant ends here: a later check of the message may still attach the rule.
        if (message_id) release_claims(*message_id, {rule_path});
        co_return std::unexpected(std::monostate{});
    }
    // No row means that nothing was recorded yet. This yes, like the one below, keeps the claim,
    // so other calls of the message are refused until the rule is recorded or released.
    if (!*row) co_return true;
    const auto& attached = (*row)->attached_rules;
    if (std::find(attached.begin(), attached.end(), rule_path) == attached.end()) co_return true;
    // Already given: this caller will not record it, so its claim ends now.
    if (message_id) release_claims(*message_id, {rule_path});
    co_return false;
}

// Stores the latest row's list plus the new paths as this message's row, then ends the claims.
// Once there are paths to record, each way out releases them, because a claim left behind would
// make should_attach_rule refuse the rule for the rest of the message.
boost::asio::awaitable<Tracked> RuleServiceImpl::record_attached_rules(std::string session_id,
                                                                       std::optional<std::string> agent_run_id,
                                                                       bool is_sub_agent, std::string message_id,
                                                                       std::vector<std::string> rule_paths) {
    CORVO_LOG_INFO("[RuleService::record_attached_rules] Start recording rules for message_id={}, is_sub_agent={}, "
                   "session_id={}, agent_run_id={}, count={}",
                   message_id, is_sub_agent, session_id, optional_debug(agent_run_id), rule_paths.size());
    if (rule_paths.empty()) co_return done();
    // A recording that fails ends its claims too, so that the rules still reach the model later in
    // the message.
    if (is_sub_agent && !agent_run_id) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] agent_run_id is None for sub-agent");
        release_claims(message_id, rule_paths);
        co_return failed();
    }
    auto row = co_await latest(session_id, agent_run_id, is_sub_agent);
    if (!row) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] Failed to get latest by {}: {}", memory_name(is_sub_agent),
                       row.error().text());
        release_claims(message_id, rule_paths);
        co_return failed();
    }
    RulesAttachment record;
    if (*row) {
        // Starting from the latest row keeps the earlier paths visible, as lookups read one row
        // only. If it holds {a} and b is recorded now, the new row holds {a, b}; storing {b} alone
        // would make a look unattached.
        record = std::move(**row);
        // The id came with the earlier row and must not travel into the one stored for this
        // message.
        record.id.reset();
        record.message_id = message_id;
    } else {
        record.message_id = message_id;
        record.session_id = session_id;
        record.agent_run_id = agent_run_id.value_or(std::string());
        record.is_sub_agent_run = is_sub_agent;
    }
    record.created_at = record.updated_at = util::unix_seconds_now();
    // Keeps the list free of new duplicates while preserving order: a row {a} with the paths {a,
    // b, b} becomes {a, b}.
    for (const auto& path : rule_paths) {
        if (std::find(record.attached_rules.begin(), record.attached_rules.end(), path) != record.attached_rules.end())
            continue;
        record.attached_rules.push_back(path);
        record.updated_at = util::unix_seconds_now();
    }
    // Starts as an error so that a service without a repository takes the same failure path as a
    // failed upsert, including the release of the claims.
    common::RepoResult<RulesAttachment> stored = std::unexpected(common::system_error("no rules attachment store"));
    if (repository_) stored = co_await repository_->upsert(std::move(record));
    if (!stored) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] Failed to upsert: {}", stored.error().text());
        release_claims(message_id, rule_paths);
        co_return failed();
    }
    CORVO_LOG_INFO("[RuleService::record_attached_rules] Successfully recorded rules for message_id={}", message_id);
    // Comes after the upsert so that a concurrent call meets either the claim or the stored path,
    // with no gap between them.
    release_claims(message_id, rule_paths);
    {
        // Taken only after release_claims has returned, since that method locks the same mutex and
        // std::mutex is not recursive. The size is checked after the release, so a message whose
        // last claim just ended is not counted.
        std::lock_guard lock(pending_mutex_);
        if (pending_rules_.size() > max_pending_messages) pending_rules_.clear();
    }
    co_return done();
}

// Safe to call for claims that are already gone: an unknown message or path changes nothing. It
// takes pending_mutex_ itself, so a caller must not hold it.
void RuleServiceImpl::release_claims(const std::string& message_id, const std::vector<std::string>& rule_paths) {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_rules_.find(message_id);
    if (found == pending_rules_.end()) return;
    for (const auto& path : rule_paths) found->second.erase(path);
    // Removing the emptied set keeps the invariant that each entry of the map holds at least one
    // claim, which the size limit and pending_messages rely on.
    if (found->second.empty()) pending_rules_.erase(found);
}

std::size_t RuleServiceImpl::pending_messages() const {
    std::lock_guard lock(pending_mutex_);
    return pending_rules_.size();
}

// Makes the rules attachable again after a compression by storing a newer row with no attached
// rules, rather than by deleting rows. If the latest row lists {a, b}, the marker becomes the
// latest one and should_attach_rule finds neither path in it.
boost::asio::awaitable<Tracked> RuleServiceImpl::clear_rules_on_compress(std::string session_id,
                                                                         std::optional<std::string> agent_run_id,
                                                                         bool is_sub_agent, std::string message_id) {
    // Counts as success, unlike in record_attached_rules: without an agent run there is no memory
    // to clear.
    if (is_sub_agent && !agent_run_id) {
        CORVO_LOG_WARN("[RuleService::clear_rules_on_compress] agent_run_id is None for sub-agent");
        co_return done();
    }
    auto row = co_await latest(session_id, agent_run_id, is_sub_agent);
    if (!row) {
        CORVO_LOG_WARN("[RuleService::clear_rules_on_compress] Failed to get latest by {}: {}", memory_name(is_sub_agent),
                       row.error().text());
        co_return failed();
    }
    if (!*row) {
        CORVO_LOG_DEBUG("[RuleService::clear_rules_on_compress] No existing rules attachment record, skip clearing");
        co_return done();
    }
    // An empty latest list already has the effect of a marker, so a repeated compression writes no
    // further row.
    if ((*row)->attached_rules.empty()) {
        CORVO_LOG_DEBUG("[RuleService::clear_rules_on_compress] Latest record already has empty attached_rules, skip clearing");
        co_return done();
    }
    // Built from scratch instead of copied from the latest row, because attached_rules has to stay
    // empty.
    RulesAttachment marker;
    marker.message_id = message_id;
    marker.session_id = session_id;
    marker.agent_run_id = agent_run_id.value_or(std::string());
    marker.is_sub_agent_run = is_sub_agent;
    marker.created_at = marker.updated_at = util::unix_seconds_now();
    // The repository is known to exist here: without one, latest gives no row and the method has
    // already returned.
    auto stored = co_await repository_->upsert_overwrite(std::move(marker));
    if (!stored) {
        CORVO_LOG_WARN("[RuleService::clear_rules_on_compress] Failed to save clear marker: {}", stored.error().text());
        co_return failed();
    }
    CORVO_LOG_INFO("[RuleService::clear_rules_on_compress] Cleared rules attachment for session={}, message_id={}",
                   session_id, message_id);
    co_return done();
}

// Leaves out the rules that the memory or another call's claim already covers. With a message id,
// each rule returned after a yes still holds its claim, so the caller has to record or release it.
// For rules a, b and c with a in the latest row, b and c come back claimed.
boost::asio::awaitable<std::vector<SharedRule>> RuleServiceImpl::get_filtered_rules_for_file(
    std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
    bool is_sub_agent, std::optional<std::string> message_id) {
    std::vector<SharedRule> rules = get_rules_for_file(file_path);
    // Without a session there is no memory to compare with, so the rules are returned unfiltered
    // and unclaimed.
    if (rules.empty() || !session_id) co_return rules;
    std::vector<SharedRule> kept;
    for (auto& rule : rules) {
        auto attach = co_await should_attach_rule(*session_id, agent_run_id, is_sub_agent, rule->path, message_id);
        // Only a definite no drops the rule. A failed lookup keeps it, so a storage error leads to
        // a repeated rule rather than a missing one.
        if (attach && !*attach) {
            CORVO_LOG_DEBUG("[RuleService::get_filtered_rules_for_file] Skipping already attached rule: {}", rule->path);
            continue;
        }
        kept.push_back(std::move(rule));
    }
    co_return kept;
}

// Filters and records in one call, so the claims made by the filter are ended here and the caller
// has nothing to release.
boost::asio::awaitable<std::vector<SharedRule>> RuleServiceImpl::get_and_record_rules_for_file(
    std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
    bool is_sub_agent, std::optional<std::string> message_id) {
    auto rules =
        co_await get_filtered_rules_for_file(std::move(file_path), session_id, agent_run_id, is_sub_agent, message_id);
    // A row is keyed by message, so without a message id nothing can be recorded; no claims were
    // made in that case either.
    if (rules.empty() || !session_id || !message_id) co_return rules;
    std::vector<std::string> paths;
    paths.reserve(rules.size());
    // Collects only the rules that passed the filter; their paths are the ones claimed. The
    // outcome of the recording is ignored on purpose of returning the rules anyway: after a
    // failure a later call may return them again.
    for (const auto& rule : rules) paths.push_back(rule->path);
    (void)co_await record_attached_rules(*session_id, agent_run_id, is_sub_agent, *message_id, std::move(paths));
    co_return rules;
}

boost::asio::awaitable<Tracked> RuleServiceImpl::delete_rules_by_message_ids(std::vector<std::string> message_ids) {
    // Tested before the repository, so an empty list succeeds even without a store.
    if (message_ids.empty()) co_return done();
    if (!repository_) co_return failed();
    auto deleted = co_await repository_->delete_by_message_ids(std::move(message_ids));
    if (!deleted) {
        CORVO_LOG_ERROR("[RuleService::delete_rules_by_message_ids] Failed to delete: {}", deleted.error().text());
        co_return failed();
    }
    co_return done();
}

// Clears the main agent's memory of the session, hence the fixed nullopt and false passed on. The
// result of the clearing is not looked at: the same text is returned whether a marker was stored,
// nothing needed clearing or the storing failed.
boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> RuleServiceImpl::on_compress(
    CompressRunContext run) {
    // Skips only when both ids are known and differ. With one of them missing, the run is treated
    // as the main agent's.
    if (run.agent_id && run.main_agent_id && *run.agent_id != *run.main_agent_id)
        co_return boost::json::value(boost::json::string("skip_on_sub_agent"));
    (void)co_await clear_rules_on_compress(std::move(run.session_id), std::nullopt, false, std::move(run.message_id));
    co_return boost::json::value(boost::json::string("rule_attachments_cleared"));
}

// Turns the JSON input into a CompressRunContext for on_compress. Each level may be missing or of
// another type: the pointers then become null and text_at yields nothing, so malformed input
// causes no failure here.
boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> RuleServiceImpl::obtain(
    boost::json::value input) {
    const bj::object* object = input.if_object();
    const bj::value* context = object ? object->if_contains("agent_context") : nullptr;
    const bj::object* agent = context ? context->if_object() : nullptr;
    CompressRunContext run;
    run.session_id = text_at(agent, "chat_session_id").value_or(std::string());
    run.message_id = text_at(object, "message_id").value_or(std::string());
    run.agent_id = text_at(object, "agent_id");
    run.main_agent_id = text_at(object, "main_agent_id");
    // The plan loop runs a sub-agent under an agent run of its own.
    if (!run.agent_id && text_at(agent, "agent_run_id")) {
        // Both ids are set because on_compress recognises a sub-agent only by two present,
        // differing ids; with agent_id alone it would clear the session's memory. An agent_id
        // given in the input takes precedence over this.
        run.agent_id = text_at(agent, "agent_run_id");
        run.main_agent_id = std::string();
    }
    co_return co_await on_compress(std::move(run));
}

}  // namespace corvo::rules
