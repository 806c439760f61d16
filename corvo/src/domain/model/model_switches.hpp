#pragma once
// Per-turn switches read from the model configuration: an environment switch may force one on,
// the model's own extra configuration decides next, then the switches the catalogue keeps for the
// model's configuration (for a user-configured model, the placeholder configuration's).

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/model/model_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace corvo::plan {

// The catalogue's switches of the model's configuration (function "builder" when the model names
// none); the placeholder configuration's for a model that is not preset and has none of its own.
std::optional<model::ConfigExtraConfig> configuration_switches(const model::ModelManager& manager,
                                                               const chat::AgentContext& context,
                                                               const model::CustomModel& model);

// Off in a decoupled turn; on when VEMO_FORCE_NATIVE_FUNCTION_CALL is on; else the model's
// `native_function_call`, else the configuration's switch; off when none is known.
boost::asio::awaitable<bool> is_native_function_call_enabled(model::SharedModelManager& manager,
                                                             chat::AgentContext context,
                                                             model::CustomModel model, bool decoupled);

// The catalogue's `enable_invalid_json_hint` of the model's configuration; off when none is known.
boost::asio::awaitable<bool> is_invalid_json_hint_enabled(model::SharedModelManager& manager,
                                                          chat::AgentContext context, model::CustomModel model);

}  // namespace corvo::plan
