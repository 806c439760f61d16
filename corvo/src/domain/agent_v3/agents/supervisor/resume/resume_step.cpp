/*
 * Wraps the caller's resume logic in the framework's interrupt handler; the node adds no decision
 * of its own.
 */
#include "domain/agent_v3/agents/supervisor/resume/resume_step.hpp"

namespace corvo::agent_v3::supervisor {

framework::graph::InterruptHandler<InterruptResult> make_resume_node(ResumeLogic logic) {
    return framework::graph::InterruptHandler<InterruptResult>(std::move(logic));
}

}  // namespace corvo::agent_v3::supervisor
