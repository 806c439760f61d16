/*
 * Writes an agent's plan to a Markdown document while the plan is still streaming in, then reports
 * the finished plan, with whatever changed in the document since, as a file change. call_stream
 * picks the document path, records it in the plan file registry under the session id and rewrites
 * the document for each streamed record. call depends on that registry entry: it looks the path
 * up, reads the document back and compares it with the plan in its parameters. format_result then
 * turns the outcome into the approved or rejected reminder text.
 */
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"

#include "domain/model/service/model_call_helpers.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "domain/records/plan/plan_files.hpp"

#include "corvo/base/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;
using framework::tool::ToolError;

// Works byte by byte, so UTF-8 sequences other than the C2 control pairs pass through unchanged.
// Each replaced character becomes one underscore: `a/b: c` gives `a_b_ c`.
std::string sanitize_plan_title(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto c = static_cast<unsigned char>(title[i]);
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < title.size()) {
            const auto next = static_cast<unsigned char>(title[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += '_';
                // Skips the second byte of the pair, so the two-byte character yields one
                // underscore and no stray continuation byte is left behind.
                ++i;
                continue;
            }
        }
        const bool replaced = c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
                              c == '>' || c == '?' || c == '\\' || c == '|';
        out += replaced ? '_' : title[i];
    }
    // Trimming runs after the replacement, so a leading tab or newline has already become an
    // underscore and stays, while plain spaces at the ends are removed.
    return std::string(model::trim_white_space(out));
}

// The timestamp name is used only when the title is absent; a title that is present but empty does
// not fall back to it.
std::string plan_document_base_name(const std::optional<std::string>& title,
                                    std::chrono::system_clock::time_point now) {
    if (title) return sanitize_plan_title(*title);
    // Flooring to whole seconds keeps a fraction out of the name.
    return fmt::format("plan_{:%Y%m%d_%H%M%S}", std::chrono::floor<std::chrono::seconds>(now));
}

// Alternative 0 is the plain name and higher numbers add a suffix: base name `x` gives `x.md`,
// then `x (1).md`. Without a workspace folder the path stays relative.
std::string plan_document_path(const std::optional<std::string>& workspace_folder, std::string_view base_name,
                               std::size_t alternative) {
    std::string folder = workspace_folder ? *workspace_folder + "/.vemo/documents" : std::string(".vemo/documents");
    if (alternative == 0) return fmt::format("{}/{}.md", folder, base_name);
    return fmt::format("{}/{} ({}).md", folder, base_name, alternative);
}

std::optional<std::string> builtin_plan_reminder(std::string_view name) {
    if (name == plan_approved_reminder)
        return model::vond_coder_snippet(model::VondCoderSnippetKind::system_reminder_plan_mode_approved);
    if (name == plan_rejected_reminder)
        return model::vond_coder_snippet(model::VondCoderSnippetKind::system_reminder_plan_mode_rejected);
    return std::nullopt;
}

// Uses the process-wide registry, the same one make_exit_plan_mode_tool hands to the tool, so both
// see the same paths.
std::string get_plan_file_path(const std::string& session_id) {
    return plan::plan_file_registry().path_for_session(session_id);
}

void clear_plan_file_state(const std::string& session_id) { plan::plan_file_registry().remove(session_id); }

// The registry is kept as a pointer and not owned, so it must outlive the tool.
ExitPlanModeTool::ExitPlanModeTool(std::string description, boost::json::value parameters,
                                   PlanDocumentEnvironmentFactory environment, plan::PlanFileRegistry& plan_files,
                                   PlanReminderLookup reminders)
    : description_(std::move(description)),
      parameters_(std::move(parameters)),
      environment_(std::move(environment)),
      plan_files_(&plan_files),
      reminders_(std::move(reminders)) {}

namespace {

// The first candidate the IDE cannot read is free.
boost::asio::awaitable<std::string> first_free_document(PlanDocumentEnvironment& env, std::string base_name) {
    const std::optional<std::string> folder = env.first_workspace_folder();
    for (std::size_t n = 0;; ++n) {
        std::string candidate = plan_document_path(folder, base_name, n);
        auto existing = co_await env.read_file_text(candidate);
        if (!existing) co_return candidate;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<void, ToolError>> ExitPlanModeTool::call_stream(
    framework::tool::ToolContext context, framework::tool::ParamStream<ExitPlanModeParams> params) const {
    std::shared_ptr<PlanDocumentEnvironment> env = environment_(context);
    const std::string session_id = env->session_id();

    // A path already recorded for the session is reused, so a later plan in that session
    // overwrites the same document.
    std::string path = plan_files_->path_for_session(session_id);
    std::optional<std::string> earlier;
    if (!path.empty()) {
        // The old text must be read before the first write_plan below replaces it; it becomes the
        // old side of the snapshot change.
        auto read = co_await env->read_file_text(path);
        if (read) earlier = std::move(*read);
    }

    std::optional<std::string> plan_text;
    for (;;) {
        std::optional<ExitPlanModeParams> record = co_await params.next();
        if (!record) break;
        // Only the first record of a session without a path chooses the name. Later records keep
        // that path even if their title differs.
        if (path.empty()) {
            const std::string base = plan_document_base_name(record->title, env->now());
            path = co_await first_free_document(*env, base);
            plan_files_->record(session_id, path);
        }
        plan_text = record->plan;
        co_await env->write_plan(path, record->plan, "in-progress");
    }
    // The last record's text is written once more, because only the end of the stream shows that
    // it was final.
    if (plan_text) co_await env->write_plan(path, *plan_text, "finished");
    // Still empty when no path was recorded earlier and the stream held no record: nothing was
    // written, so there is no change to report.
    if (path.empty()) co_return std::expected<void, ToolError>{};

    FileToolcallDataChange change;
    change.file_path = path;
    // A recorded path whose document could not be read also counts as added, with empty old
    // content.
    change.file_action = earlier ? FileAction::modified : FileAction::added;
    change.old_content = earlier.value_or(std::string());
    change.new_content = plan_text.value_or(std::string());
    std::vector<FileToolcallDataChange> changes{std::move(change)};
    auto updated = co_await env->update_snapshot_info(std::move(changes));
    if (!updated) co_return std::unexpected(ToolError{te::RawError{std::move(updated.error())}});
    co_return std::expected<void, ToolError>{};
}

boost::asio::awaitable<std::expected<ExitPlanModeOutput, ToolError>> ExitPlanModeTool::call(
    framework::tool::ToolContext context, std::optional<ExitPlanModeParams> params) const {
    std::shared_ptr<PlanDocumentEnvironment> env = environment_(context);
    const std::string session_id = env->session_id();
    const std::string plan = params ? params->plan : std::string();

    ExitPlanModeOutput output;
    const std::string path = plan_files_->path_for_session(session_id);
    // Without a recorded path the call still succeeds, returning an output with no changes.
    if (path.empty()) {
        base::logger().warn("No plan file path found for session_id: {}", session_id);
        co_return output;
    }
    plan_files_->mark_clearable(session_id);

    auto read = co_await env->read_file_text(path);
    // If the document cannot be read, the plan from the parameters stands in for it, so the
    // comparison below finds no edit.
    std::string content = read ? std::move(*read) : plan;
    const bool edited = content != plan;

    FileToolcallDataChange change;
    change.file_path = path;
    change.file_action = edited ? FileAction::modified : FileAction::unchanged;
    // Here the old side is the plan as the model gave it and the new side is the document's
    // current text, so the diff shows only what was altered after the plan was written.
    change.old_content = plan;
    change.new_content = std::move(content);
    if (edited) {
        // The snapshot receives a copy, since the same change is still needed for the diff count
        // and the output.
        std::vector<FileToolcallDataChange> changes{change};
        auto updated = co_await env->update_snapshot_info(std::move(changes));
        if (!updated) co_return std::unexpected(ToolError{te::RawError{std::move(updated.error())}});
    }
    co_await env->file_diff_count(change);

    output.data.changes.push_back(std::move(change));
    output.data.can_show_diff = true;
    output.data.change_time = std::chrono::duration_cast<std::chrono::seconds>(env->now().time_since_epoch()).count();
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> ExitPlanModeTool::format_result(
    framework::tool::ToolContext context, std::optional<ExitPlanModeParams>, ExitPlanModeOutput result) const {
    // Every status other than skipped selects the approved reminder.
    std::string name(result.status == framework::tool::ToolcallStatus::skipped ? plan_rejected_reminder
                                                                               : plan_approved_reminder);
    std::optional<std::string> text;
    // The supplied lookup takes precedence, and the built-in text is used only when it returns
    // nothing. An empty string from the lookup counts as an answer and is kept.
    if (reminders_) text = co_await reminders_(std::move(context), name);
    if (!text) text = builtin_plan_reminder(name);
    co_return boost::json::value(boost::json::string(text.value_or(std::string())));
}

std::shared_ptr<framework::tool::Tool> make_exit_plan_mode_tool(std::string description, boost::json::value parameters,
                                                                PlanDocumentEnvironmentFactory environment,
                                                                PlanReminderLookup reminders) {
    return framework::tool::make_tool<ExitPlanModeTool>(std::move(description), std::move(parameters),
                                                        std::move(environment), plan::plan_file_registry(),
                                                        std::move(reminders));
}

}  // namespace corvo::agent_v3::tools
