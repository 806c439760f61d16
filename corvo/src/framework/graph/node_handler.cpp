#include "framework/graph/node_handler.hpp"

#include "corvo/base/log.hpp"
#include "framework/type_registry.hpp"

namespace corvo::framework::graph {

AgentError downcast_failure(std::string_view label, TypeId expected, const std::any& actual) {
    const std::string failure = "[" + std::string(label) + "]Failed to downcast input: Any { .. } to expected type: " +
                                expected.name();
    CORVO_LOG_ERROR(
        "=== Type Information Analysis ===\nExpected Input Type:\n  - Type Name: {}\n  - Type ID: {}\n\n"
        "=================================\n\nActual type: {}\n{}",
        expected.name(), expected.debug(), actual.has_value() ? type_display_name(actual.type()) : "no value", failure);
    return internal_error(failure);
}

}  // namespace corvo::framework::graph
