#pragma once
// How the IDE is shown an apply_patch call: one plan item per file section of the patch.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"

#include <optional>
#include <vector>

namespace corvo::plan {

// The items of an apply_patch call's sections, in patch order: ids and tool call id with "-" and
// the section's number appended, the section's single-file tool and parameters, and, for a section
// whose files all lie inside the workspace folders, an automatic confirmation in place of the
// call's own. Nothing when the item is no apply_patch call or its patch does not parse.
std::optional<std::vector<chat::MessagePlanItem>> split_patch_plan_item(const chat::AgentContext& context,
                                                                        const chat::MessagePlanItem& item);

}  // namespace corvo::plan
