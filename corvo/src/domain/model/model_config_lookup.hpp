#pragma once
// The per-model switches the catalogue keeps, found for one model: its own record, or for a
// user-configured model without one the record of the placeholder configuration.

#include "domain/model/model_manager.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <optional>
#include <string_view>

namespace corvo::model {

// A copy of the record under (name, function, built-in); for a model that is not built in and has
// none, the placeholder configuration's of the same function. Absent when neither exists.
std::optional<ConfigExtraConfig> lookup_model_config(const ModelManager& manager, const chat::AgentContext& context,
                                                     std::string_view name, RawChatFunction function, bool built_in);

}  // namespace corvo::model
