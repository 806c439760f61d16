#pragma once
// The start job that warms the A/B configuration caches and syncs the builtin skills.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/skill/builtin_skill_sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::base {
class TaskSet;
}

namespace corvo::handler {

// Runs the shallow memento, core memory and builtin skill jobs as three parallel tasks, each
// with its own copy of `context`, and ends when all three have ended. Failures are logged by
// the jobs; nothing is returned.
boost::asio::awaitable<void> init_abtest_configs(chat::AgentContext context,
                                                 std::shared_ptr<abtest::AbTestConfigService> abtest,
                                                 std::shared_ptr<skill::BuiltinSkillSync> skills);

// Starts `init_abtest_configs` in the background (owned by `abtest_init_tasks`) and returns at once.
void start_init_abtest_configs(chat::AgentContext context, std::shared_ptr<abtest::AbTestConfigService> abtest,
                               std::shared_ptr<skill::BuiltinSkillSync> skills);

base::TaskSet& abtest_init_tasks();

}  // namespace corvo::handler
