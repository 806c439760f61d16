#pragma once
// The plan-side long memory as the server-driven loop calls it when the agent server's stream asks
// for a chat-memory update: the message overview of a chat session, and the topics, user-profile
// and project memory. Each operation checks its inputs, starts its work in the background and
// returns at once; nothing reaches the caller, failures are logged by the work.

#include "domain/plan/plan_context.hpp"

#include <string>
#include <vector>

namespace corvo::plan {

class AgentLongMemoryService {
public:
    virtual ~AgentLongMemoryService() = default;
    // Summarises the newest messages into the session's overview file; may start the daily cleanup.
    virtual void fetch_message_overview(std::string message_id, const PlanContext& plan_context,
                                        std::vector<std::string> history_ids) = 0;
    // Updates the user profile, the project memory and the day's topic log.
    virtual void fetch_topics_memory(std::string session_id, const PlanContext& plan_context,
                                     std::vector<std::string> history_ids, bool force_update,
                                     std::string user_input_id) = 0;
};

}  // namespace corvo::plan
