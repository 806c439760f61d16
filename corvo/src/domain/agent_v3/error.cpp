#include "domain/agent_v3/error.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::agent_v3 {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string state_debug_text(const ToolCallState& state) {
    return std::visit(
        Overload{[](ToolCallPhase phase) {
                     switch (phase) {
                         case ToolCallPhase::PendingConfirmation: return std::string("PendingConfirmation");
                         case ToolCallPhase::Confirmed: return std::string("Confirmed");
                         case ToolCallPhase::Skipped: return std::string("Skipped");
                         case ToolCallPhase::Streaming: return std::string("Streaming");
                         case ToolCallPhase::Running: return std::string("Running");
                     }
                     return std::string("Running");
                 },
                 [](const ToolCallCompletion& done) {
                     const char* kind =
                         done.kind == ToolCallCompletion::Kind::Success ? "Success(" : "PartialSuccess(";
                     return "Completed(" + std::string(kind) + boost::json::serialize(done.result) + "))";
                 },
                 [](const ToolCallFailure& failed) {
                     std::string result = failed.failed_result
                                              ? "Some(" + boost::json::serialize(*failed.failed_result) + ")"
                                              : std::string("None");
                     return "Failed { error_message: " + json::debug_quoted(failed.error_message) +
                            ", failed_result: " + result + " }";
                 }},
        state);
}

std::string InvalidTransition::text() const {
    return "invalid state transition from " + state_debug_text(from) + " to " + state_debug_text(to);
}

std::string AgentV3Error::text() const {
    using namespace agent_v3_error;
    return std::visit(
        Overload{[](const AgentCreationError& e) { return "Agent creation failed: " + e.value; },
                 [](const WorkflowExecutionError& e) { return "Workflow execution failed: " + e.value; },
                 [](const EventConversionError& e) { return "Event conversion failed: " + e.value; },
                 [](const InvalidParameter& e) { return "Invalid parameter: " + e.value; },
                 [](const CorvoError& e) { return "Corvo error: " + e.value; },
                 [](const FrameworkError& e) { return "Framework error: " + e.value.text(); },
                 [](const JSONError& e) { return "JSON error: " + e.value; },
                 [](const InternalError& e) { return "Internal error: " + e.value; },
                 [](const StateTransitionError& e) { return "State transition error: " + e.value.text(); },
                 [](const TransactionError& e) { return "Transaction error: " + e.value; },
                 [](const LLMProviderError& e) { return "LLM provider error: " + e.value; },
                 [](const AgentRetryError& e) { return "Agent retry failed: " + e.value; },
                 [](const agent_v3_error::LLMError& e) { return "LLM error: " + e.value.text(); }},
        static_cast<const variant_type&>(*this));
}

}  // namespace corvo::agent_v3
