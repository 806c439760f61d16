#pragma once
// The plan feature switches of a run's model. A forcing environment variable can only turn a
// switch on; a model without configuration, or without an entry for the switch, has it off.

#include "domain/model/model_manager.hpp"
#include "domain/plan/plan_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace corvo::plan {

// Off in a decoupled turn; on when VEMO_FORCE_PARALLEL_TOOL_CALLING is on; else the entity's
// current model's own setting; else the configuration's switch for the plan's model.
boost::asio::awaitable<bool> is_parallel_tool_calling_enabled(model::SharedModelManager& manager, PlanContext plan,
                                                              bool decoupled);
// On when VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL is on; else the configuration's switch.
boost::asio::awaitable<bool> is_native_keep_finish_tool_enabled(model::SharedModelManager& manager, PlanContext plan);
// The configuration's switch under the model's own key only (no placeholder).
boost::asio::awaitable<bool> is_force_explanation_enabled(model::SharedModelManager& manager, PlanContext plan);
boost::asio::awaitable<bool> is_invalid_json_hint_enabled(model::SharedModelManager& manager, PlanContext plan);

// Whether a turn of this chat kind lets the model's core-memory upgrade turn chat memory on.
constexpr bool chat_memory_upgrade_allowed(std::uint8_t chat_kind) {
    return chat_kind == 0 || chat_kind == 1 || chat_kind == 2 || chat_kind == 4;
}

}  // namespace corvo::plan
