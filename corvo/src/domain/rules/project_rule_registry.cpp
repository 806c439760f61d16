#include "domain/rules/project_rule_registry.hpp"

#include <algorithm>

namespace corvo::rules {

std::shared_ptr<RuleAttachmentService> ProjectRuleRegistryImpl::rule_service(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(services_, project_id, &decltype(services_)::value_type::first);
    if (it != services_.end()) {
        services_.splice(services_.begin(), services_, it);
        return services_.front().second;
    }
    if (services_.size() >= capacity) services_.pop_back();
    services_.emplace_front(project_id, std::make_shared<RuleAttachmentServiceImpl>(repository_));
    return services_.front().second;
}

}  // namespace corvo::rules
