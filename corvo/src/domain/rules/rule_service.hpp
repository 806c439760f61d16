#pragma once
// The rule service of one project: the rules the IDE last reported (the user's own in the IDE's
// order, the project's grouped by apply mode, every rule by its path), and which rule files each
// conversation has been given (one row per user message; the session's latest main-agent row or
// the agent run's latest sub-agent row is a caller's memory). A claim per message keeps two
// concurrent calls of one message from both attaching a rule; a claim ends when its claimant
// records it, fails to, or gives it up. A compaction stores an empty list for the current message
// (the clear marker), so that every matching rule attaches again.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/plan/context_obtainer/context_obtainer.hpp"
#include "domain/rules/rule_index.hpp"
#include "domain/rules/rules_attachment.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::rules {

// Success or failure of a tracking operation; the cause is logged, the caller gets no detail.
using Tracked = std::expected<void, std::monostate>;

// What a compaction hook reads of the run: its conversation and message, and the running agent
// with the main agent of its run (their identifiers), when the run names one.
struct CompressRunContext {
    std::string session_id;
    std::string message_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> main_agent_id;
};

// Run when a conversation's history is compacted.
class CompressHook {
public:
    virtual ~CompressHook() = default;
    virtual boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> on_compress(
        CompressRunContext run) = 0;
};

// The same object seen as a compaction hook; nothing is copied.
template <std::derived_from<CompressHook> T>
std::shared_ptr<CompressHook> as_compress_hook(std::shared_ptr<T> service) {
    return service;
}

// As a context obtainer ("rule"), the service clears the conversation's rule attachments after a
// compaction of the plan loop: the input names the conversation ("agent_context"), the message
// ("message_id") and the running agents ("agent_id", "main_agent_id").
class RuleService : public plan::ContextObtainer, public CompressHook {
public:
    // The global rules' contents joined with "\n"; the always-apply project rules' the same, when there are any.
    virtual std::pair<std::string, std::optional<std::string>> get_rule_texts() const = 0;
    // Asks the IDE for the user rules, the project rules and, when target files are given, the
    // project rules of those files, all at once, and replaces the rules of each scope. A failed
    // scope is emptied (logged); the load itself never fails.
    virtual boost::asio::awaitable<LoadRulesOutcome> load_rules(chat::AgentContext context,
                                                                std::optional<std::vector<std::string>> target_files) = 0;
    // The rule stored under exactly this path (a project rule wins over a user rule).
    virtual SharedRule get_rule_by_path(const std::string& path) const = 0;
    // The project rules for specific files whose glob set matches the path, in their order.
    virtual std::vector<SharedRule> get_rules_for_file(std::string_view path) const = 0;
    virtual std::vector<SharedRule> get_global_rules() const = 0;
    virtual WorkspaceRules get_workspace_rules() const = 0;

    // Yes unless the rule is in the caller's memory or another call of the message claimed it
    // first; a failed lookup fails. A yes leaves the call's claim in place until it records the
    // rule or releases it; a no from memory and a failure end it.
    virtual boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string rule_path,
        std::optional<std::string> message_id) = 0;
    // Adds the paths to the message's row (a copy of the latest earlier row when it has none) and
    // ends their claims, also when the recording fails.
    virtual boost::asio::awaitable<Tracked> record_attached_rules(std::string session_id,
                                                                  std::optional<std::string> agent_run_id,
                                                                  bool is_sub_agent, std::string message_id,
                                                                  std::vector<std::string> rule_paths) = 0;
    // Stores the clear marker for `message_id` unless the caller's memory is absent or already
    // empty; a sub-agent without an agent run id has no memory: nothing changes.
    virtual boost::asio::awaitable<Tracked> clear_rules_on_compress(std::string session_id,
                                                                    std::optional<std::string> agent_run_id,
                                                                    bool is_sub_agent, std::string message_id) = 0;
    // The file's rules not yet given, recorded as given when a session and a message are named.
    virtual boost::asio::awaitable<std::vector<SharedRule>> get_and_record_rules_for_file(
        std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
        bool is_sub_agent, std::optional<std::string> message_id) = 0;
    // The file's rules not yet given (all of them without a session; a failed check keeps a rule).
    virtual boost::asio::awaitable<std::vector<SharedRule>> get_filtered_rules_for_file(
        std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
        bool is_sub_agent, std::optional<std::string> message_id) = 0;
    // Drops the attachments recorded for those messages (archived or reverted); logs its failure.
    virtual boost::asio::awaitable<Tracked> delete_rules_by_message_ids(std::vector<std::string> message_ids) = 0;
    // Ends the message's claims of these paths: their claimant will not record them.
    virtual void release_claims(const std::string& message_id, const std::vector<std::string>& rule_paths) = 0;
    // True for the first caller only, and only before any load: that one loads the rules for the registry.
    virtual bool claim_first_load() { return false; }
};

class RuleServiceImpl final : public RuleService {
public:
    // Claims are dropped all at once when more messages than this hold some.
    static constexpr std::size_t max_pending_messages = 500;

    // Without a repository nothing is remembered: every rule attaches and recording fails.
    RuleServiceImpl(RuleDetailsFetch fetch, std::shared_ptr<RulesAttachmentRepository> repository)
        : fetch_(std::move(fetch)), repository_(std::move(repository)) {}

    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(
        boost::json::value input) override;
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> on_compress(
        CompressRunContext run) override;

    std::pair<std::string, std::optional<std::string>> get_rule_texts() const override;
    boost::asio::awaitable<LoadRulesOutcome> load_rules(chat::AgentContext context,
                                                        std::optional<std::vector<std::string>> target_files) override;
    SharedRule get_rule_by_path(const std::string& path) const override;
    std::vector<SharedRule> get_rules_for_file(std::string_view path) const override;
    std::vector<SharedRule> get_global_rules() const override;
    WorkspaceRules get_workspace_rules() const override;

    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent, std::string rule_path,
        std::optional<std::string> message_id) override;
    boost::asio::awaitable<Tracked> record_attached_rules(std::string session_id, std::optional<std::string> agent_run_id,
                                                          bool is_sub_agent, std::string message_id,
                                                          std::vector<std::string> rule_paths) override;
    boost::asio::awaitable<Tracked> clear_rules_on_compress(std::string session_id,
                                                            std::optional<std::string> agent_run_id, bool is_sub_agent,
                                                            std::string message_id) override;
    boost::asio::awaitable<std::vector<SharedRule>> get_and_record_rules_for_file(
        std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
        bool is_sub_agent, std::optional<std::string> message_id) override;
    boost::asio::awaitable<std::vector<SharedRule>> get_filtered_rules_for_file(
        std::string file_path, std::optional<std::string> session_id, std::optional<std::string> agent_run_id,
        bool is_sub_agent, std::optional<std::string> message_id) override;
    boost::asio::awaitable<Tracked> delete_rules_by_message_ids(std::vector<std::string> message_ids) override;
    void release_claims(const std::string& message_id, const std::vector<std::string>& rule_paths) override;

    // The messages that hold claims now.
    std::size_t pending_messages() const;
    bool claim_first_load() override { return !load_claimed_.exchange(true); }

private:
    boost::asio::awaitable<common::RepoResult<std::optional<RulesAttachment>>> latest(
        std::string session_id, std::optional<std::string> agent_run_id, bool is_sub_agent);

    RuleDetailsFetch fetch_;
    std::shared_ptr<RulesAttachmentRepository> repository_;

    mutable std::shared_mutex global_mutex_;
    std::vector<SharedRule> global_rules_;
    mutable std::shared_mutex workspace_mutex_;
    WorkspaceRules workspace_rules_;
    std::shared_ptr<const FileRulesMatcher> file_rules_;  // beside workspace_rules_, under its lock
    mutable std::shared_mutex path_mutex_;
    std::map<std::string, SharedRule> rule_path_map_;
    std::mutex first_load_mutex_;
    bool first_load_ = true;
    std::atomic<bool> load_claimed_{false};

    mutable std::mutex pending_mutex_;
    std::map<std::string, std::set<std::string>> pending_rules_;
};

// The rule services of the projects: one per project id (the empty id when a request has none),
// the five most recently used kept; a service the registry drops lives on with its last holder.
class RuleServiceRegistry {
public:
    static constexpr std::size_t capacity = 5;

    using Factory = std::function<std::shared_ptr<RuleService>()>;

    // Each project's service a RuleServiceImpl over the IDE's rules and the store.
    RuleServiceRegistry(RuleDetailsFetch fetch, std::shared_ptr<RulesAttachmentRepository> repository);
    explicit RuleServiceRegistry(Factory make) : make_(std::move(make)) {}

    // The service of the context's project, loaded by its first use (also when `rule_service`
    // made it before). A later caller gets it at once, also while that load still runs.
    boost::asio::awaitable<std::shared_ptr<RuleService>> get_project_rule_service(chat::AgentContext context);
    // The service of the project, created empty when it is not held; never loads.
    std::shared_ptr<RuleService> rule_service(const std::string& project_id);
    // Whether the context's project has rules that apply to specific files.
    boost::asio::awaitable<bool> has_file_specific_rules(chat::AgentContext context);

private:
    Factory make_;
    std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<RuleService>>> services_;
};

}  // namespace corvo::rules
