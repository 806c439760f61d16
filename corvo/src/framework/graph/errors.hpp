#pragma once
// The framework errors as the graph and runner raise them.

#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"

#include <string>

namespace corvo::framework::graph {

using core::AgentError;
using core::GraphError;
using core::Interrupt;

inline AgentError internal_error(std::string text) { return core::agent_error::InternalError{std::move(text)}; }
inline AgentError serialize_error(std::string text) { return core::agent_error::SerializeError{std::move(text)}; }
inline AgentError transition_error(std::string text) { return core::agent_error::TransitionError{std::move(text)}; }

inline GraphError duplicate_node_name(std::string name) {
    return core::graph_error::DuplicateNodeName{std::move(name)};
}
inline GraphError type_mismatch(std::string text) { return core::graph_error::TypeMismatch{std::move(text)}; }
inline GraphError node_not_found(std::string text) { return core::graph_error::NodeNotFound{std::move(text)}; }
inline GraphError isolated_nodes(std::string text) { return core::graph_error::IsolatedNodes{std::move(text)}; }
inline GraphError empty_graph() { return core::graph_error::EmptyGraph{}; }
inline GraphError no_start_node() { return core::graph_error::NoStartNode{}; }
inline GraphError multiple_start_nodes() { return core::graph_error::MultipleStartNodes{}; }

}  // namespace corvo::framework::graph
