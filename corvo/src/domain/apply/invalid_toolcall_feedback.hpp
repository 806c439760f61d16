#pragma once
// The corrective text a model gets for a tool call that could not run: an empty tool name, a name
// the turn does not offer, or parameters that are no legal JSON.

#include "framework/core/error.hpp"

#include <expected>
#include <string>

namespace corvo::apply {

// The feedback text, or the same error when it is of another kind.
std::expected<std::string, framework::core::ToolError> invalid_toolcall_feedback(framework::core::ToolError error);

}  // namespace corvo::apply
