#pragma once
// Brings the builtin skills in the product data directory in line with their A/B switches.

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvo::skill {

class BuiltinSkillSync {
public:
    virtual ~BuiltinSkillSync() = default;
    // Logs its own failures.
    virtual boost::asio::awaitable<void> sync_builtin_skills(chat::AgentContext context) = 0;
};

}  // namespace corvo::skill
