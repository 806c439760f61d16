/*
 * Decides whether a rule still has to be given to a conversation, and records the ones that were.
 * Two sources answer: the latest stored row, which outlives a call, and the in-memory claims in
 * pending_, which cover the time between a yes and its recording. A caller asks should_attach_rule
 * first and then passes the accepted paths to record_attached_rules under the same message id,
 * which stores them and ends the claims. mutex_ guards pending_ alone and is never held across a
 * co_await.
 */
#include "domain/rules/rule_attachment_tracker.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <chrono>

namespace corvo::rules {
namespace {

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

}  // namespace

// Callers must check agent_run_id before asking for a sub-agent, since it is dereferenced here
// without a test. The session id plays no part in a sub-agent lookup.
boost::asio::awaitable<common::RepoResult<std::optional<RulesAttachment>>> RuleAttachmentTracker::latest(
    std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent) {
    if (is_sub_agent) co_return co_await repository_->get_latest_by_agent_run(*agent_run_id);
    co_return co_await repository_->get_latest_by_session(std::move(session_id));
}

boost::asio::awaitable<std::expected<bool, std::monostate>> RuleAttachmentTracker::should_attach_rule(
    std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string rule_path,
    std::optional<std::string> message_id) {
    if (message_id) {
        bool claimed = false;
        {
            // The lock gets its own block so that it ends before the lookup below: a coroutine may
            // resume on another thread, and a std::mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard lock(mutex_);
            // Test and claim are one step: of two calls for the same message and path, only the
            // first insert reports true.
            claimed = pending_[*message_id].insert(rule_path).second;
        }
        if (!claimed) {
            CORVO_LOG_DEBUG("[RuleService::should_attach_rule] Skipping pending rule (race lost): {} for message_id={}",
                            rule_path, *message_id);
            co_return false;
        }
    }
    if (is_sub_agent && !agent_run_id) {
        CORVO_LOG_WARN("[RuleService::should_attach_rule] agent_run_id is None for sub-agent");
        co_return true;
    }
    auto row = co_await latest(std::move(session_id), agent_run_id, is_sub_agent);
    if (!row) {
        CORVO_LOG_WARN("[RuleService::should_attach_rule] Failed to get latest by {}: {}",
                       is_sub_agent ? "agent_run" : "session", row.error().text());
        // The claimant ends here: a later check of the message may still attach the rule.
        if (message_id) release_claims(*message_id, {rule_path});
        co_return std::unexpected(std::monostate{});
    }
    if (!*row) co_return true;
    const auto& attached = (*row)->attached_rules;
    if (std::find(attached.begin(), attached.end(), rule_path) == attached.end()) co_return true;
    // Already given: this caller will not record it, so its claim ends now.
    if (message_id) release_claims(*message_id, {rule_path});
    co_return false;
}

boost::asio::awaitable<std::expected<void, std::monostate>> RuleAttachmentTracker::record_attached_rules(
    std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string message_id,
    std::vector<std::string> rule_paths) {
    CORVO_LOG_INFO("[RuleService::record_attached_rules] Start recording rules for message_id={}, is_sub_agent={}, "
                   "session_id={}, agent_run_id={}, count={}",
                   message_id, is_sub_agent, session_id, optional_debug(agent_run_id), rule_paths.size());
    if (rule_paths.empty()) co_return std::expected<void, std::monostate>{};
    // A recording that fails ends its claims too, so that the rules still reach the model later in
    // the message.
    if (is_sub_agent && !agent_run_id) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] agent_run_id is None for sub-agent");
        release_claims(message_id, rule_paths);
        co_return std::unexpected(std::monostate{});
    }
    auto row = co_await latest(session_id, agent_run_id, is_sub_agent);
    if (!row) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] Failed to get latest by {}: {}",
                       is_sub_agent ? "agent_run" : "session", row.error().text());
        release_claims(message_id, rule_paths);
        co_return std::unexpected(std::monostate{});
    }
    RulesAttachment record;
    // Each row carries the whole list so far, because lookups read only the latest one. With a row
    // {a} from message m1, recording b for m2 stores {a, b} under m2.
    if (*row) {
        record = std::move(**row);
        // The copied id belongs to the earlier row, so it is dropped before the copy is stored for
        // this message.
        record.id.reset();
        record.message_id = message_id;
    } else {
        record.message_id = message_id;
        record.session_id = session_id;
        record.agent_run_id = agent_run_id.value_or(std::string());
        record.is_sub_agent_run = is_sub_agent;
    }
    record.created_at = record.updated_at = util::unix_seconds_now();
    for (const auto& path : rule_paths) {
        if (std::find(record.attached_rules.begin(), record.attached_rules.end(), path) != record.attached_rules.end())
            continue;
        record.attached_rules.push_back(path);
        record.updated_at = util::unix_seconds_now();
    }
    auto stored = co_await repository_->upsert(std::move(record));
    if (!stored) {
        CORVO_LOG_WARN("[RuleService::record_attached_rules] Failed to upsert: {}", stored.error().text());
        release_claims(message_id, rule_paths);
        co_return std::unexpected(std::monostate{});
    }
    CORVO_LOG_INFO("[RuleService::record_attached_rules] Successfully recorded rules for message_id={}", message_id);
    // Claims end only after the row is stored. Released earlier, a concurrent call could find
    // neither the claim nor the path in the row and attach the rule a second time.
    release_claims(message_id, rule_paths);
    {
        // release_claims locks the same non-recursive mutex, so this lock must be taken after that
        // call has returned, not around it.
        std::lock_guard lock(mutex_);
        if (pending_.size() > max_pending_messages) pending_.clear();
    }
    co_return std::expected<void, std::monostate>{};
}

void RuleAttachmentTracker::release_claims(const std::string& message_id, const std::vector<std::string>& rule_paths) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(message_id);
    if (found == pending_.end()) return;
    for (const auto& path : rule_paths) found->second.erase(path);
    // A message without claims leaves the map, so pending_messages counts only messages that still
    // hold one.
    if (found->second.empty()) pending_.erase(found);
}

std::size_t RuleAttachmentTracker::pending_messages() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace corvo::rules
