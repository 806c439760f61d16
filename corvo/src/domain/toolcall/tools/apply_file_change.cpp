/*
 * Carries a prepared file change out through the IDE and records in it what the linters then say.
 * `apply_file_change_via_ide` drives the rest: it settles the switches, may read the old errors,
 * creates or renames the file, sends the new text as a patch, and then hands over to
 * `collect_edit_file_linter_errors`. The order matters, because the old errors can be read only
 * before the patch and the new ones only after it. Environment switches are looked at before the
 * user's configuration and the model's settings. The caller's `FileToolcallDataChange` is filled
 * in place.
 */
#include "domain/toolcall/tools/apply_file_change.hpp"

#include "domain/diagnostic/diagnostic_format.hpp"
#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "domain/toolcall/diagnostic_facade.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_diff_count.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::toolcall {

namespace asio = boost::asio;
namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::GetDiagnosticsRightResult;
using Diagnostics = std::vector<GetDiagnosticsRightResult>;

namespace {

constexpr auto error_severity = static_cast<std::uint16_t>(diagnostic::DiagnosticSeverity::error);

bool agent_is(std::uint8_t agent_type, std::initializer_list<agent_v3::AgentType> kinds) {
    for (auto k : kinds)
        if (agent_type == static_cast<std::uint8_t>(k)) return true;
    return false;
}

// The result points into the model object and owns nothing, so something else must keep that model
// alive while the pointer is used.
const model::ModelExtraConfig* extra_config_of(const std::shared_ptr<const model::CustomModel>& model) {
    return model && model->extra_config ? &*model->extra_config : nullptr;
}

// Folds a failed read into nullopt, which keeps it apart from an empty list, meaning that the read
// worked and found no errors. `request` and `path` are taken by value so that the coroutine holds
// its own copies across the wait.
asio::awaitable<std::optional<Diagnostics>> read_errors(diagnostic::DiagnosticService* service,
                                                        chat::AgentContext request, std::string path) {
    auto found = co_await diagnostic::get_diagnostics_for_range(service, request, path, error_severity);
    if (!found) co_return std::nullopt;
    co_return std::move(found->diagnostics);
}

}  // namespace

LinterSleep linter_timer_sleep() {
    return [](std::chrono::seconds wait) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

LinterWaitSettings linter_wait_settings(const model::ModelExtraConfig* model) {
    LinterWaitSettings s;
    // Either source can turn this on, but neither can turn it off: with the environment switch
    // off, the model's setting still counts.
    s.read_old = base::env_switch_is_on(base::read_env_var(base::env::enable_read_old_linter_error)) ||
                 (model && model->v2_read_old_linter_error_enabled.value_or(false));
    // -1 stands for "not set". A negative environment value is ignored in favour of the model's:
    // -5 with a model value of 3 gives 3, while 0 gives 0 and so removes the wait. A negative
    // model value ends up as 0 through the clamp below.
    std::int64_t wait = -1;
    if (auto env = base::env_i32(base::read_env_var(base::env::sleep_time_for_read_old_linter_error)); env && *env >= 0)
        wait = *env;
    else if (model && model->v2_edit_file_linter_error_sleep_time)
        wait = *model->v2_edit_file_linter_error_sleep_time;
    s.wait_seconds = std::max<std::int64_t>(wait, 0);
    return s;
}

asio::awaitable<bool> if_should_enable_edit_file_linter_error(ToolcallContext context) {
    // The environment switch is tested first, so when it is on neither the user's configuration
    // nor the model is consulted.
    if (base::env_switch_is_on(base::read_env_var(base::env::enable_edit_linter_error))) co_return true;
    const chat::AgentContext& request = context.request_context();
    if (const auto& configuration = context.configuration_service()) {
        const std::string& user_id = request.user_info.user_id;
        auto conf = co_await configuration->get_conf_by_user_id(request, user_id);
        // A configuration that cannot be read does not turn the check off; after the warning the
        // model's setting decides, as it does when there is no configuration service.
        if (!conf) {
            CORVO_LOG_WARN(
                "[BaseUtil] get user configuration failed in if_should_enable_edit_file_linter_error, user_id: {}, "
                "error: {}",
                user_id, conf.error().text());
        } else if (!conf->configuration.lint_error_autofix.enabled &&
                   !agent_is(context.agent_type(),
                             {agent_v3::AgentType::ui_builder, agent_v3::AgentType::ui_builder_requirement,
                              agent_v3::AgentType::ui_builder_project_preparation,
                              agent_v3::AgentType::ui_builder_coding})) {
            // The user's choice to turn lint autofix off ends the matter here, except for the four
            // UI builder agents, which go on to the model's setting.
            co_return false;
        }
    }
    const auto* model = extra_config_of(context.model_handle());
    co_return model && model->v2_detect_edit_file_linter_error.value_or(false);
}

asio::awaitable<void> collect_edit_file_linter_errors(diagnostic::DiagnosticService* service,
                                                      chat::AgentContext request, std::string path,
                                                      std::optional<Diagnostics> old, std::int64_t wait_seconds,
                                                      FileToolcallDataChange& change, LinterSleep sleep) {
    std::optional<Diagnostics> now;
    // A longer wait is split so that new errors can end it early. With 5 seconds, one read comes
    // after the first second; if it shows nothing new, the other 4 are waited out and the errors
    // are read again.
    if (wait_seconds > 1) {
        co_await sleep(std::chrono::seconds(1));
        // The early read takes errors only, as the final one does: a warning must not end the wait.
        auto early = co_await read_errors(service, request, path);
        // Ending early needs an `old` list to compare with. Without one, errors that were there
        // before could not be told from new ones, so the full wait is kept.
        if (early && old && !diagnostic::find_new_diagnostics(*old, *early).none) now = std::move(early);
        if (!now) co_await sleep(std::chrono::seconds(wait_seconds - 1));
    } else if (wait_seconds == 1) {
        co_await sleep(std::chrono::seconds(1));
    }
    if (!now) {
        auto found = co_await diagnostic::get_diagnostics_for_range(service, request, path, error_severity);
        if (!found) {
            CORVO_LOG_ERROR("[edit file linter error] Failed to retrieve linter errors, error: {}", found.error());
            // Returns before any field of `change` is written, so a failed read leaves no
            // half-filled linter data.
            co_return;
        }
        now = std::move(found->diagnostics);
    }
    // Has to run before the moves below, since it reads both lists and they are then given away to
    // `change`.
    auto block = diagnostic::format_edit_file_linter_errors(*now, old);
    CORVO_LOG_INFO("[edit file linter error] Successfully retrieved linter errors, Linter Error is {}", block.text);
    change.linter_error = std::move(block.text);
    change.linter_error_result = std::move(block.shown);
    change.old_diagnostic_result = std::move(old);
    change.new_diagnostic_result = std::move(now);
}

asio::awaitable<std::expected<void, ToolcallError>> apply_file_change_via_ide(ToolcallContext context,
                                                                             FileToolcallDataChange& change,
                                                                             LinterSleep sleep) {
    const chat::AgentContext& request = context.request_context();
    const bool enabled = co_await if_should_enable_edit_file_linter_error(context);
    auto* service = diagnostics_facade(context.diagnostic_service());
    const auto settings = linter_wait_settings(extra_config_of(context.model_handle()));

    const bool added = change.file_action == FileAction::added;
    const bool modified = change.file_action == FileAction::modified;
    // Refused before any command that creates, renames or patches a file has been sent.
    if (!added && !modified) co_return std::unexpected(ToolcallError::system("Unsupported file action"));
    // A rename target equal to the current path counts as a plain edit, so no rename is sent for
    // it.
    const bool renamed = modified && change.rename_file_path && *change.rename_file_path != change.file_path;
    // Equal texts succeed at once, with no patch, linter read or diff count. A rename with equal
    // texts still goes on, because the file has to move.
    if (modified && !renamed && change.old_content == change.new_content) co_return std::expected<void, ToolcallError>{};

    std::optional<Diagnostics> old;
    // Must come before the file is touched, or errors caused by the change would count as old
    // ones. For a rename this reads the old path, while the later read uses the new one.
    if (enabled && settings.read_old) old = co_await read_errors(service, request, change.file_path);

    // Stays false without a configuration service, so access outside the workspace is asked for
    // only when the configuration grants it.
    bool allow_outside = false;
    if (const auto& configuration = context.configuration_service())
        allow_outside = co_await user_configuration::is_file_op_outside_workspace_enabled(*configuration, request);

    std::string path = change.file_path;
    if (added) {
        // An empty file first; the patch below gives it its content, as a change the user can undo.
        auto r = co_await ide_command::invoke_create_file_command(request, change.file_path, std::string(), allow_outside);
        if (!r) co_return std::unexpected(ide_failure_to_tool_error(r.error(), "Create file " + path + " failed."));
    } else if (renamed) {
        ide_command::WriteFileParams params;
        params.file_path = change.file_path;
        params.rename_file_path = *change.rename_file_path;
        // The rename carries the old text, not the new one, so that the file matches the patch's
        // `original_content` when the patch arrives and the edit itself is left to the patch.
        params.content = change.old_content;
        params.force_save = true;
        auto r = co_await ide_command::invoke_write_file_command(request, std::move(params));
        if (!r)
            co_return std::unexpected(ide_failure_to_tool_error(
                r.error(), "Rename file " + change.file_path + " to " + *change.rename_file_path + " failed"));
        // From here on `path` is the new name: the patch and the final linter read go there, while
        // `change.file_path` keeps the old name for `renamed_from_path` and the error text.
        path = *change.rename_file_path;
    }

    auto sse = co_await sse_write_context(context);
    ide_command::ChatSnapshotPatch patch;
    patch.path = path;
    patch.original_content = change.old_content;
    patch.patch_content = change.new_content;
    patch.file_action = added ? "added" : "modified";
    patch.message_id = context.message_id();
    if (renamed) patch.renamed_from_path = change.file_path;
    patch.call_context = std::move(sse.call_context);
    patch.allow_outside_workspace = allow_outside;
    // The legacy write_to_file keeps the refactor agents' files closed; every other tool the reviewers'.
    const bool legacy_write = context.entity_record && context.entity_record->name == "write_to_file";
    // Each list names the agents for which the file is not opened; an agent outside the list that
    // applies gets true.
    patch.open_file = legacy_write ? !agent_is(context.agent_type(),
                                               {agent_v3::AgentType::refactor_scoper, agent_v3::AgentType::refactor_finder,
                                                agent_v3::AgentType::refactor_planner,
                                                agent_v3::AgentType::refactor_incrementer})
                                   : !agent_is(context.agent_type(),
                                               {agent_v3::AgentType::code_reviewer, agent_v3::AgentType::dsl_agent,
                                                agent_v3::AgentType::code_review_summary,
                                                agent_v3::AgentType::revavedu_update});
    auto r = co_await ide_command::invoke_apply_chat_snapshot_patch_command(request, std::move(patch));
    // Leaves before the linter step, so errors are not collected for a patch that was not applied.
    if (!r) co_return std::unexpected(ide_failure_to_tool_error(r.error(), "Patch file " + change.file_path + " failed"));

    if (enabled)
        co_await collect_edit_file_linter_errors(service, request, path, std::move(old), settings.wait_seconds, change,
                                                 sleep);
    // Runs after the patch whether or not the linter check is on.
    co_await get_file_diff_count(change, request);
    co_return std::expected<void, ToolcallError>{};
}

}  // namespace corvo::toolcall
