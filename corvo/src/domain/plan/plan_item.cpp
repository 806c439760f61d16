#include "domain/plan/plan_item.hpp"

#include <boost/json.hpp>

namespace corvo::plan {

std::string_view tool_status_name(ToolStatus status) {
    switch (status) {
        case ToolStatus::UnConfirmed: return "UnConfirmed";
        case ToolStatus::Confirmed: return "Confirmed";
        case ToolStatus::InProgress: return "InProgress";
        case ToolStatus::Completed: return "Completed";
        case ToolStatus::Skipped: return "Skipped";
        case ToolStatus::Failed: return "Failed";
        case ToolStatus::AutoRunConfigChange: return "AutoRunConfigChange";
    }
    return "UnConfirmed";
}

namespace {

std::string json_quoted(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + json_quoted(*text) + ")" : std::string("None");
}

}  // namespace

std::string debug_form(const PlanItem& item) {
    const auto& c = item.tool_call;
    std::string out = "PlanItem { plan_item_id: " + json_quoted(item.plan_item_id) +
                      ", guideline_id: " + json_quoted(item.guideline_id) + ", task_id: " + json_quoted(item.task_id) +
                      ", tool_id: " + json_quoted(item.tool_id) + ", tool_call: ToolCall { agent_run_id: " +
                      json_quoted(c.agent_run_id) + ", toolcall_id: " + json_quoted(c.toolcall_id) +
                      ", tool_name: " + json_quoted(c.tool_name) + ", tool_params: " + boost::json::serialize(c.tool_params) +
                      ", tool_result: " + optional_text(c.tool_result) + ", status: " +
                      std::string(tool_status_name(c.status)) + ", tool_meta: " +
                      (c.tool_meta ? "Some(" + boost::json::serialize(*c.tool_meta) + ")" : std::string("None")) +
                      " }, thought: " + json_quoted(item.thought) + ", created_at: " + std::to_string(item.created_at) +
                      ", updated_at: " + std::to_string(item.updated_at) +
                      ", deleted: " + (item.deleted ? "true" : "false") + ", agent_type: " +
                      (item.agent_type ? "Some(" + std::string(agent_v3::agent_type_as_str(*item.agent_type)) + ")"
                                       : std::string("None")) +
                      " }";
    return out;
}

}  // namespace corvo::plan
