#include "domain/plan/tool_call_events.hpp"

#include "corvo/base/random.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

namespace corvo::plan {

void remove_tool_call_events(GatheredToolCallEvents& events, std::string_view key) {
    std::erase_if(events, [&](const auto& entry) { return entry.first == key; });
}

std::vector<adapter::ToolCallEvent> unmask_tool_call_events(const GatheredToolCallEvents& events,
                                                            const std::optional<branding::MbConfig>& config) {
    std::vector<adapter::ToolCallEvent> out;
    out.reserve(events.size());
    for (const auto& [key, event] : events) {
        out.push_back(event);
        if (config) out.back().arguments = branding::unmask_brand_text(event.arguments, config->mb_rules);
    }
    return out;
}

PlanToolCallItem plan_tool_call_from_event(const adapter::ToolCallEvent& event) {
    boost::system::error_code ec;
    boost::json::value params = boost::json::parse(event.arguments, ec);
    if (ec) params = nullptr;

    PlanToolCallItem item;
    item.plan_item_id = base::uuid_v4();
    auto& plan = item.plan_item;
    plan.id = event.toolcall_id;
    plan.agent_id = event.agent_id;
    plan.agent_display_name = event.agent_name;
    plan.agent_run_id = event.agent_run_id;
    plan.tool_call_info.id = event.toolcall_id;
    plan.tool_call_info.name = event.tool_name;
    plan.tool_call_info.params = std::move(params);
    plan.tool_call_info.result = boost::json::object();
    return item;
}

namespace {

// The terminal tool names are ASCII, and no other character lower-cases into plain ASCII letters
// that could spell one of them, so an ASCII lower-casing decides as a full one would.
bool ends_turn(std::string_view tool_name) {
    std::string lower(tool_name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "finish" || lower == "agent_finish" || lower == "response_to_user";
}

}  // namespace

std::vector<std::reference_wrapper<const PlanItem>> non_terminal_plan_items(const std::vector<PlanItem>& items) {
    std::vector<std::reference_wrapper<const PlanItem>> out;
    for (const auto& item : items)
        if (!ends_turn(item.tool_call.tool_name)) out.emplace_back(item);
    return out;
}

}  // namespace corvo::plan
