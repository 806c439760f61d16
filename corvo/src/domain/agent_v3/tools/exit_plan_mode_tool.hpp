#pragma once
// The v3 agents' ExitPlanMode tool: while the model streams the plan, it is written into a
// Markdown document under ".vemo/documents" whose path is recorded for the chat session (the
// history reads it back when the turn is stored); the call compares the document, which the user
// may have edited meanwhile, with the plan the model sent.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {
class PlanFileRegistry;
}

namespace corvo::agent_v3::tools {

// The title as a file name: quotes, "*", "/", ":", "<", ">", "?", backslashes, "|" and control
// characters (U+0000 to U+001F, U+007F to U+009F) become "_", then white space is trimmed.
std::string sanitize_plan_title(std::string_view title);

// The base name of a plan document: the sanitised title, or "plan_" and the UTC time
// ("%Y%m%d_%H%M%S") while the arguments carry no title.
std::string plan_document_base_name(const std::optional<std::string>& title, std::chrono::system_clock::time_point now);

// "<first workspace folder>/.vemo/documents/<base>.md" (the folder is ".vemo/documents" without a
// workspace folder); the n-th alternative (n from 1) is "<base> (n).md".
std::string plan_document_path(const std::optional<std::string>& workspace_folder, std::string_view base_name,
                               std::size_t alternative);

// What one ExitPlanMode call needs of its run; made per call from the call context.
class PlanDocumentEnvironment {
public:
    virtual ~PlanDocumentEnvironment() = default;
    // The chat session of the run ("" when it has none).
    virtual std::string session_id() const = 0;
    virtual std::optional<std::string> first_workspace_folder() const = 0;
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Reads a file through the IDE; any failure (a missing file included) is its displayable text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_file_text(std::string path) = 0;
    // One streamed write of the whole plan with its status text ("in-progress", "finished");
    // best effort, the next write sends the whole text again.
    virtual boost::asio::awaitable<void> write_plan(std::string path, std::string content, std::string status) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange> changes) = 0;
    virtual boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange& change) = 0;
};

using PlanDocumentEnvironmentFactory =
    std::function<std::shared_ptr<PlanDocumentEnvironment>(const framework::tool::ToolContext&)>;

using ExitPlanModeOutput = framework::tool::ToolcallResult<framework::tool::FileToolcallData>;

// The reminder template of the run's model under a name ("system_reminder_plan_mode_approved",
// "system_reminder_plan_mode_rejected"); nothing when the model has none.
using PlanReminderLookup =
    std::function<boost::asio::awaitable<std::optional<std::string>>(framework::tool::ToolContext, std::string)>;

inline constexpr std::string_view plan_approved_reminder = "system_reminder_plan_mode_approved";
inline constexpr std::string_view plan_rejected_reminder = "system_reminder_plan_mode_rejected";

// The built-in text of one of the two reminders; nothing for another name.
std::optional<std::string> builtin_plan_reminder(std::string_view name);

// The session's plan document ("" when none); forgetting it drops its clearable mark too.
std::string get_plan_file_path(const std::string& session_id);
void clear_plan_file_state(const std::string& session_id);

class ExitPlanModeTool final : public framework::tool::TypedTool<ExitPlanModeParams, ExitPlanModeOutput> {
public:
    ExitPlanModeTool(std::string description, boost::json::value parameters,
                     PlanDocumentEnvironmentFactory environment, plan::PlanFileRegistry& plan_files,
                     PlanReminderLookup reminders = {});

    std::string name() const override { return std::string(exit_plan_mode_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    // Chooses the document once per call (the session's recorded one, else the first free name
    // from the title that has arrived by the first record), records it for the session, writes
    // each plan text as it arrives and the last once more as finished, and records the change in
    // the snapshot. Only a failed snapshot update fails.
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext context, framework::tool::ParamStream<ExitPlanModeParams> params) const override;

    boost::asio::awaitable<std::expected<ExitPlanModeOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<ExitPlanModeParams> params) const override;

    // The rejected reminder for a skipped call, the approved one otherwise: the model's, else the
    // built-in one, else ""; unrendered, as a JSON string.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<ExitPlanModeParams> params,
        ExitPlanModeOutput result) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    PlanDocumentEnvironmentFactory environment_;
    plan::PlanFileRegistry* plan_files_;
    PlanReminderLookup reminders_;
};

std::shared_ptr<framework::tool::Tool> make_exit_plan_mode_tool(std::string description, boost::json::value parameters,
                                                                PlanDocumentEnvironmentFactory environment,
                                                                PlanReminderLookup reminders);

}  // namespace corvo::agent_v3::tools
