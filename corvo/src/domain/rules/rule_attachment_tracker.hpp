#pragma once
// Which rule files a conversation has been given: a rule is offered once per memory (the
// session's latest main-agent row, or the agent run's latest sub-agent row), and a claim per
// message keeps two concurrent calls of one message from both attaching it.

#include "domain/rules/rules_attachment.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

namespace corvo::rules {

class RuleAttachmentTracker {
public:
    // Claims are dropped all at once when more messages than this hold some.
    static constexpr std::size_t max_pending_messages = 500;

    explicit RuleAttachmentTracker(std::shared_ptr<RulesAttachmentRepository> repository)
        : repository_(std::move(repository)) {}

    // Yes unless the rule is in the caller's memory or another call of the message claimed it
    // first; a failed lookup fails (logged). A yes leaves the call's claim in place until it
    // records the rule or releases it; a no from memory and a failure drop it.
    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string rule_path,
        std::optional<std::string> message_id);
    // Adds the paths to the message's row (a copy of the latest earlier row when it has none) and
    // releases their claims, also when the recording fails.
    boost::asio::awaitable<std::expected<void, std::monostate>> record_attached_rules(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string message_id,
        std::vector<std::string> rule_paths);

    // Ends the message's claims of these paths: their claimant will not record them.
    void release_claims(const std::string& message_id, const std::vector<std::string>& rule_paths);

    std::size_t pending_messages() const;

private:
    boost::asio::awaitable<common::RepoResult<std::optional<RulesAttachment>>> latest(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent);

    std::shared_ptr<RulesAttachmentRepository> repository_;
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>> pending_;
};

}  // namespace corvo::rules
