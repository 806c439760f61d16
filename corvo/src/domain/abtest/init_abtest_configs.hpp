#pragma once
// The start job that warms the A/B configuration caches and syncs the builtin skills.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace corvo::base {
class TaskSet;
}

namespace corvo::abtest {

// The builtin-skill synchronisation, which reads the six skill switches.
using SyncBuiltinSkills = std::function<boost::asio::awaitable<void>(chat::AgentContext)>;

// Runs the shallow memento, core memory (1000 ms each) and builtin skill jobs as three parallel
// tasks, each with its own copy of `context`, and ends when all three have ended. Failures are
// logged; nothing is returned.
boost::asio::awaitable<void> init_abtest_configs(chat::AgentContext context,
                                                 std::shared_ptr<AbTestConfigService> abtest,
                                                 SyncBuiltinSkills sync_skills);

// Starts `init_abtest_configs` in the background (owned by `abtest_init_tasks`) and returns at once.
void start_init_abtest_configs(chat::AgentContext context, std::shared_ptr<AbTestConfigService> abtest,
                               SyncBuiltinSkills sync_skills);

base::TaskSet& abtest_init_tasks();

}  // namespace corvo::abtest
