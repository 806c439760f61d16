/*
 * Gives fixed answers to RuleService calls, so that a test can derive from it and override the
 * operations it cares about. The arguments are ignored and no state is kept, so calls do not
 * influence one another and may come in any order: recording a rule does not make
 * should_attach_rule refuse it afterwards. The coroutines have a single co_return and finish
 * without waiting for anything.
 */
#pragma once
// A rule service with no rules and no memory, for tests that fake a few of its operations: every
// rule attaches, recording succeeds, nothing is cleared or deleted.

#include "domain/rules/rule_service.hpp"

namespace corvo::rules::testing {

class RuleServiceStub : public RuleService {
public:
    // Succeeds with a JSON null, which is neither the cleared nor the skipped text of the real
    // service.
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(
        boost::json::value) override {
        co_return boost::json::value(nullptr);
    }
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> on_compress(
        CompressRunContext) override {
        co_return boost::json::value(nullptr);
    }
    // An empty first text and no second one; nullopt differs from a text that is present but
    // empty.
    std::pair<std::string, std::optional<std::string>> get_rule_texts() const override { return {}; }
    boost::asio::awaitable<LoadRulesOutcome> load_rules(chat::AgentContext,
                                                        std::optional<std::vector<std::string>>) override {
        co_return LoadRulesOutcome{};
    }
    // Null is the answer for an unknown path, so callers must test the pointer before using it.
    SharedRule get_rule_by_path(const std::string&) const override { return nullptr; }
    std::vector<SharedRule> get_rules_for_file(std::string_view) const override { return {}; }
    std::vector<SharedRule> get_global_rules() const override { return {}; }
    WorkspaceRules get_workspace_rules() const override { return {}; }
    // A successful true, distinct from the error state that stands for a failed lookup.
    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(std::string,
                                                                                   std::optional<std::string>, bool,
                                                                                   std::string,
                                                                                   std::optional<std::string>) override {
        co_return true;
    }
    boost::asio::awaitable<Tracked> record_attached_rules(std::string, std::optional<std::string>, bool, std::string,
                                                          std::vector<std::string>) override {
        co_return Tracked{};
    }
    boost::asio::awaitable<Tracked> clear_rules_on_compress(std::string, std::optional<std::string>, bool,
                                                            std::string) override {
        co_return Tracked{};
    }
    boost::asio::awaitable<std::vector<SharedRule>> get_and_record_rules_for_file(
        std::string, std::optional<std::string>, std::optional<std::string>, bool,
        std::optional<std::string>) override {
        co_return std::vector<SharedRule>{};
    }
    boost::asio::awaitable<std::vector<SharedRule>> get_filtered_rules_for_file(
        std::string, std::optional<std::string>, std::optional<std::string>, bool,
        std::optional<std::string>) override {
        co_return std::vector<SharedRule>{};
    }
    boost::asio::awaitable<Tracked> delete_rules_by_message_ids(std::vector<std::string>) override {
        co_return Tracked{};
    }
    // Nothing is claimed by should_attach_rule above, so there is nothing to give back.
    void release_claims(const std::string&, const std::vector<std::string>&) override {}
};

}  // namespace corvo::rules::testing
