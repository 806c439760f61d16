/*
 * Builds the agent's error values and turns them into display text. Framework, model and
 * state-transition errors each convert into their own alternative, so code that receives one can
 * return it as an AgentV3Error directly. The text comes from visiting the variant, and for those
 * wrapped errors it ends with the carried error's own text.
 */
#include "domain/agent_v3/error.hpp"

namespace corvo::agent_v3 {

namespace {

// Joins the lambdas given to std::visit into one callable, with the alternative's type choosing
// the overload. There is no catch-all, so a new alternative without a lambda in text() fails to
// compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

CORVO_RECORD_MEMBERS_DEFAULTED(AgentV3Error, AgentV3Error);
AgentV3Error::AgentV3Error(framework::core::AgentError e) : variant_type(agent_v3_error::FrameworkError{std::move(e)}) {}
AgentV3Error::AgentV3Error(framework::core::LLMError e) : variant_type(agent_v3_error::LLMError{std::move(e)}) {}
// InvalidTransition is an alias of the tool-call record's StateTransitionError; the namespace
// prefix selects the wrapper of the same name.
AgentV3Error::AgentV3Error(InvalidTransition e) : variant_type(agent_v3_error::StateTransitionError{std::move(e)}) {}

AgentV3Error AgentV3Error::creation(std::string text) { return agent_v3_error::AgentCreationError{std::move(text)}; }
AgentV3Error AgentV3Error::internal(std::string text) { return agent_v3_error::InternalError{std::move(text)}; }

std::string AgentV3Error::text() const {
    using namespace agent_v3_error;
    // The cast hands std::visit the plain variant base instead of the derived record.
    return std::visit(
        Overload{[](const AgentCreationError& e) { return "Agent creation failed: " + e.value; },
                 [](const WorkflowExecutionError& e) { return "Workflow execution failed: " + e.value; },
                 [](const EventConversionError& e) { return "Event conversion failed: " + e.value; },
                 [](const InvalidParameter& e) { return "Invalid parameter: " + e.value; },
                 [](const CorvoError& e) { return "Corvo error: " + e.value; },
                 [](const FrameworkError& e) { return "Framework error: " + e.value.text(); },
                 [](const JSONError& e) { return "JSON error: " + e.value; },
                 [](const InternalError& e) { return "Internal error: " + e.value; },
                 [](const agent_v3_error::StateTransitionError& e) { return "State transition error: " + e.value.text(); },
                 [](const TransactionError& e) { return "Transaction error: " + e.value; },
                 [](const LLMProviderError& e) { return "LLM provider error: " + e.value; },
                 [](const AgentRetryError& e) { return "Agent retry failed: " + e.value; },
                 [](const agent_v3_error::LLMError& e) { return "LLM error: " + e.value.text(); }},
        static_cast<const variant_type&>(*this));
}

}  // namespace corvo::agent_v3
