#pragma once
// What the agent-server stream handler does with tool-call events: drop or copy the gathered
// events of a turn, turn one into the working record of a plan tool call, and pick the plan items
// that do not end the turn.

#include "domain/records/adapter/tool_call_event.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/plan/plan_item.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::plan {

// The events gathered during a turn, keyed by tool-call id, in arrival order.
using GatheredToolCallEvents = std::vector<std::pair<std::string, adapter::ToolCallEvent>>;

// The working record of one tool call in the server-driven loop. The dispatch and confirmation
// flow adds its own sections to it; a new record starts without them.
struct PlanToolCallItem {
    std::string plan_item_id;  // a fresh version-4 UUID
    chat::MessagePlanItem plan_item;
    bool handled = false;
};

// Removes every entry under `key`; the others keep their order.
void remove_tool_call_events(GatheredToolCallEvents& events, std::string_view key);

// Copies of the gathered events in order; with a brand configuration their arguments are restored.
std::vector<adapter::ToolCallEvent> unmask_tool_call_events(const GatheredToolCallEvents& events,
                                                            const std::optional<branding::MbConfig>& config);

// The plan item of a tool call: its parameters are the arguments read as JSON (null when they do
// not read) and its result is an empty object.
PlanToolCallItem plan_tool_call_from_event(const adapter::ToolCallEvent& event);

// The items whose tool, lower-cased, is not "finish", "agent_finish" or "response_to_user".
std::vector<std::reference_wrapper<const PlanItem>> non_terminal_plan_items(const std::vector<PlanItem>& items);

}  // namespace corvo::plan
