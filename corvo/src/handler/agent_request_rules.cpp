#include "handler/agent_request_rules.hpp"

namespace corvo::handler {

void corvo_validate_fields(const agent::UpdateSubAgentRelationReq& request, FieldErrors& errors) {
    if (request.type == "add" || request.type == "remove") return;
    errors.add("r#type", FieldError{"invalid_relation_type", std::nullopt, {{"value", bj::value(request.type)}}});
}

void corvo_validate_fields(const agent::CreateOrPolishAgentViaLLMRequest& request, FieldErrors& errors) {
    // The message names a wider bound than the one applied; the IDE shows it as it stands.
    check_length_range(errors, "user_input_description", request.user_input_description, 10, 10000,
                       "user_input_description cannot in [10, 100000]");
}

}  // namespace corvo::handler
