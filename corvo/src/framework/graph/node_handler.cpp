#include "framework/graph/node_handler.hpp"

#include "corvo/base/log.hpp"
#include "framework/core/diagnostics.hpp"

namespace corvo::framework::graph {

AgentError downcast_failure(std::string_view label, TypeId expected, const std::any& actual) {
    const std::string failure = "[" + std::string(label) + "]Failed to downcast input: Any { .. } to expected type: " +
                                expected.name();
    CORVO_LOG_ERROR(
        "=== Type Information Analysis ===\nExpected Input Type:\n  - Type Name: {}\n  - Type ID: {}\n\n"
        "=================================\n\n{}{}",
        expected.name(), expected.debug(), core::describe_any_value_text(actual), failure);
    return internal_error(failure);
}

}  // namespace corvo::framework::graph
