#pragma once
// The rule services of projects: one per project id, shared by every request of that project.
// The registry keeps the five most recently used; a service it drops lives on with its last holder.

#include "domain/rules/rules_attachment.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvo::rules {

class ProjectRuleRegistry {
public:
    virtual ~ProjectRuleRegistry() = default;
    // The service of the project (the empty id is a key like any other); never fails.
    virtual std::shared_ptr<RuleAttachmentService> rule_service(const std::string& project_id) = 0;
};

class ProjectRuleRegistryImpl final : public ProjectRuleRegistry {
public:
    static constexpr std::size_t capacity = 5;

    explicit ProjectRuleRegistryImpl(std::shared_ptr<RulesAttachmentRepository> repository)
        : repository_(std::move(repository)) {}
    std::shared_ptr<RuleAttachmentService> rule_service(const std::string& project_id) override;

private:
    std::shared_ptr<RulesAttachmentRepository> repository_;
    std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<RuleAttachmentService>>> services_;
};

}  // namespace corvo::rules
