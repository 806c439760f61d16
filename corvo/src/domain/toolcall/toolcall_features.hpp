#pragma once
// Per-turn switches of the tool-call layer.

#include <boost/json/value.hpp>

#include <optional>

namespace corvo::toolcall {

// On when VEMO_ENABLE_USE_SESSION_CONTEXT is on, else when the model's extra configuration (as
// JSON) has "v2_use_session_context" true.
bool session_context_enabled(const std::optional<boost::json::value>& extra_config);

}  // namespace corvo::toolcall
