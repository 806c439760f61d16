#pragma once
// Field rules of the "agent" service's requests: the relation type of a sub-agent relation and the
// length of the description a model writes an agent from.

#include "domain/records/agent/custom_agent_requests.hpp"
#include "handler/validate.hpp"

namespace corvo::handler {

void corvo_validate_fields(const agent::UpdateSubAgentRelationReq& request, FieldErrors& errors);
void corvo_validate_fields(const agent::CreateOrPolishAgentViaLLMRequest& request, FieldErrors& errors);

}  // namespace corvo::handler
