// A tool call's confirmation in the server-driven loop: the run policy's decision and its report,
// the user's answer (one decision per file for a patch reaching outside the workspace), and a
// command's run in the sandbox before it.
#include "domain/plan/simple_service_v2/tool_dispatch_steps.hpp"

#include "domain/plan/git_meta/git_meta.hpp"
#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/plan/simple_value/message_records.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/dynamic_config/dynamic_settings.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/run_policy/auto_run_config.hpp"
#include "domain/run_policy/manual_confirm_parts.hpp"
#include "domain/run_policy/policy_helpers.hpp"
#include "domain/sandbox/sandbox_config.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/finish.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using framework::core::FrameworkTask;
using framework::core::UserAction;
using framework::core::UserActionDecision;
using framework::tool::ToolcallStatus;
using task::TaskExecError;
using toolcall::ToolName;

namespace dispatch_steps {

// Serializing through a JSON value escapes quotes, backslashes and line breaks, so text from a
// call stays on one log line.
std::string json_quoted(std::string_view text) { return bj::serialize(bj::value(text)); }

// An absent text prints as None and a present one is quoted, so an empty string, Some(""), can be
// told from no string at all.
std::string optional_debug(const std::optional<std::string>& text) {
    return text ? "Some(" + json_quoted(*text) + ")" : std::string("None");
}

// Each item is quoted before joining, so a path that itself holds a comma still reads as one
// entry: two paths print as ["a.txt", "b, c.txt"], and no paths as [].
std::string list_debug(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json_quoted(items[i]);
    }
    return out + "]";
}

// Both spellings lead to the per-file handling. The item split, the path extraction and the wait
// for the user all ask here, so a further spelling belongs in this test and not at the callers.
bool is_patch_tool(std::string_view name) { return name == "apply_patch" || name == "ApplyPatch"; }

// The paths one file operation names that lie outside every workspace folder.
std::vector<std::string> outside_paths_of(const bj::value& params, ToolName kind,
                                          const std::vector<std::string>& folders) {
    // Paths are extracted according to the tool kind first and filtered against the folders
    // second. An empty result means the operation names nothing outside, which callers take as no
    // need to ask.
    return run_policy::filter_outside_workspace_files(run_policy::extract_tool_file_paths(params, kind), folders);
}

std::vector<std::string> folders_of(const chat::AgentContext& context) {
    // A context without workspace folders is treated like one with an empty list, so callers need
    // no separate case for it.
    return context.workspace_folders.value_or(std::vector<std::string>{});
}

// Reads back the file indices that combine_sub_decisions stored in a patch call's parameters when
// the user declined some of its files. Parameters that are not an object, or that hold no such
// array, mean that no file was declined.
std::set<std::size_t> skip_indices_of(const bj::value& params) {
    std::set<std::size_t> out;
    const auto* o = params.if_object();
    if (!o) return out;
    const auto* list = o->if_contains("_skip_indices");
    if (!list || !list->is_array()) return out;
    for (const auto& v : list->get_array()) {
        // The indices are written as unsigned numbers, but Boost.JSON's parser gives small
        // positive numbers back as signed ones, so both forms are accepted.
        if (v.is_uint64()) out.insert(static_cast<std::size_t>(v.get_uint64()));
        else if (v.is_int64() && v.get_int64() >= 0) out.insert(static_cast<std::size_t>(v.get_int64()));
        else return {};
    }
    return out;
}

bj::value result_value(const toolcall::ToolcallResult& result) { return json::encode(result); }

// ---- what goes to the IDE ----

bool send_record(const TurnMessageSender& sender, chat::MessageInfo info) {
    // The record is wrapped in the turn's output type and offered without waiting. False covers
    // both a missing sender and a refused message, and the caller decides whether that ends the
    // step.
    TurnOutput out{std::move(info)};
    return sender && sender.try_send(std::move(out));
}

// One item per file of a patch call; the message itself for any other call. Sending never waits.
std::expected<void, TaskExecError> file_op_split_confirm(const chat::AgentContext& context,
                                                         const TurnMessageSender& sender,
                                                         const chat::MessageInfo& message) {
    // The steps below fill this list in turn, and each later one runs only while it is still
    // empty. A patch that does not split therefore drops through to the end, where the message is
    // sent as it is.
    std::vector<chat::MessageInfo> out;
    if (message.plan_item && is_patch_tool(message.plan_item->tool_call_info.name)) {
        const auto& parent = *message.plan_item;
        const auto& call = parent.tool_call_info;
        CORVO_LOG_INFO("[FileOp][split] ApplyPatch splitting, plan_item_id={}, original_confirm_info={}", parent.id,
                       parent.confirm_info ? json::debug_form(*parent.confirm_info) : std::string("None"));
        const auto folders = folders_of(context);
        // Indices declined earlier travel inside the call's own parameters, so sending the same
        // record again shows those files as skipped without any other state.
        const auto skipped = skip_indices_of(call.params);
        auto split = toolcall::split_apply_patch_call(context, call.id, call.params, call.result);
        if (split) {
            for (const auto& file : *split) {
                // The same suffix goes on the plan item id, the tool call id and the message id.
                // For plan item "p1", file 2 becomes "p1-2", which is also the key
                // sub_decision_entries registers, so an answer given on this item reaches the wait
                // for that file.
                const std::string suffix = "-" + std::to_string(file.index);
                chat::MessagePlanItem item;
                item.id = parent.id + suffix;
                item.agent_id = parent.agent_id;
                item.agent_display_name = parent.agent_display_name;
                item.agent_run_id = parent.agent_run_id;
                item.tool_call_info.id = call.id + suffix;
                item.tool_call_info.name = toolcall::tool_name_as_str(file.tool);
                item.tool_call_info.params = file.params;
                item.tool_call_info.result =
                    file.result ? *file.result : result_value(toolcall::make_toolcall_result(ToolcallStatus::running));
                // Both flags are set because these items are derived from a call already under
                // way, and they should not count as newly generated or newly started ones.
                item.tool_call_info.already_emitted_generating_event = true;
                item.tool_call_info.already_emitted_run_event = true;
                // A declined file is settled before its paths are looked at, so it stays skipped
                // even though it lies outside the workspace.
                if (skipped.contains(file.index)) {
                    chat::MessageConfirmInfo info;
                    info.confirm_status = "skipped";
                    item.confirm_info = std::move(info);
                } else {
                    const auto paths = run_policy::extract_tool_file_paths(file.params, file.tool);
                    const bool outside = !run_policy::filter_outside_workspace_files(paths, folders).empty();
                    CORVO_LOG_INFO("[FileOp][split_confirm] tool={}, file_paths={}, is_outside={}, has_original_confirm={}",
                                   item.tool_call_info.name, list_debug(paths), outside,
                                   parent.confirm_info.has_value());
                    // Only a file outside the workspace takes over the parent's confirmation
                    // state, and with it a pending question. A file inside shows as confirmed
                    // automatically, even while its siblings in the same patch still wait for the
                    // user.
                    if (outside) {
                        item.confirm_info = parent.confirm_info;
                    } else {
                        chat::MessageConfirmInfo info;
                        info.confirm_status = "confirmed";
                        info.auto_confirm = true;
                        item.confirm_info = std::move(info);
                    }
                }
                chat::MessageInfo sub = chat::make_message_info(std::move(item));
                sub.id = message.id + suffix;
                out.push_back(std::move(sub));
            }
        }
    }
    if (out.empty() && message.plan_item && message.plan_item->tool_call_info.name == "ExitPlanMode") {
        // The IDE shows the plan file written for the session in place of the plan text.
        const auto path = plan_file_registry().path_for_session(context.chat_session_id.value_or(""));
        // Without a plan file for the session the list stays empty, and the original message with
        // its plan text goes out instead.
        if (!path.empty()) {
            // The change is made on a copy, because the record keeps the call's real parameters.
            auto copy = message;
            if (auto* o = copy.plan_item->tool_call_info.params.if_object()) {
                (*o)["filePath"] = path;
                (*o)["plan"] = "";
            }
            out.push_back(std::move(copy));
        }
    }
    // A fetch is shown to the IDE in the shape of a search: the address moves from "url" to
    // "query", and "num" and "lr" are filled in. The stored record and the call that runs keep
    // their name and parameters, since only a copy is rewritten.
    if (out.empty() && message.plan_item && message.plan_item->tool_call_info.name == "WebFetch") {
        auto copy = message;
        auto& call = copy.plan_item->tool_call_info;
        call.name = "WebSearch";
        if (auto* o = call.params.if_object(); o && o->contains("url")) {
            // The value is copied out before the key is erased, because erasing it would destroy
            // the value a reference points to.
            bj::value url = o->at("url");
            o->erase("url");
            (*o)["query"] = std::move(url);
            (*o)["num"] = 1;
            (*o)["lr"] = "";
        }
        out.push_back(std::move(copy));
    }
    if (out.empty()) out.push_back(message);
    // Messages go out in file order and the first failure stops the loop, so on an error some of
    // the files may already have been sent.
    for (auto& m : out)
        if (!send_record(sender, std::move(m))) return std::unexpected(TaskExecError::system("channel closed"));
    return {};
}

// Takes its arguments by value, so they live in the coroutine's own frame while the policy is
// being asked. A handler supplied in the services replaces the built-in policy completely and
// receives the same arguments, including the earlier sandbox result in "prior" when there is one.
asio::awaitable<run_policy::ManualConfirmInfo> decide(Dispatch& d, bj::value p, std::optional<bj::value> prior,
                                                      std::string id, std::string name) {
    if (d.in.services.manual_confirm) {
        auto info = co_await d.in.services.manual_confirm(std::move(p), std::move(prior), d.request, std::move(id),
                                                          std::move(name), d.internal_user);
        co_return info;
    }
    auto info = co_await run_policy::need_manual_confirm(std::move(p), std::move(prior), d.request, std::move(id),
                                                         std::move(name), d.internal_user);
    co_return info;
}

// Joins the commands with commas and no spaces for the event's text fields. A missing list and an
// empty one both give an empty string.
std::string joined_commands(const std::optional<std::vector<std::string>>& list) {
    std::string out;
    for (const auto& item : list.value_or(std::vector<std::string>{})) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// The confirmation event of one decision: whether the user keeps a sandbox file, and for a call
// sent into the sandbox whether its permissions control the network.
asio::awaitable<void> report_manual_confirm(Dispatch& d, std::string tool_name, bj::value params,
                                            run_policy::ManualConfirmInfo info) {
    // Looking for the file touches the disk, so the probe runs on the blocking pool and does not
    // hold up the coroutine's executor.
    auto json_probe = [] { return sandbox_config::has_sandbox_json_file(); };
    const bool has_sandbox_json = *co_await base::run_blocking(std::move(json_probe));
    bool has_network_control = false;
    // The sandbox configuration is loaded only for a call that is sent into the sandbox. In any
    // other mode, or with no mode set, the event reports "false" for network control without
    // reading anything.
    if (info.run_mode_info.now_run_mode == "in_sandbox") {
        chat::AgentContext context = *d.request;
        auto fetched = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context));
        // Stays empty when the dynamic configuration cannot be fetched. The loader then receives a
        // null section together with the workspace folders.
        std::optional<dynamic_config::DynamicAutoRunConfig> section;
        if (fetched) section = std::move(fetched->kesto_app.auto_run_config);
        // The closure owns its section and its folder list, because it runs on another thread and
        // must not refer to this frame's data.
        auto load = [section = std::move(section), folders = folders_of(*d.request)] {
            return sandbox_config::has_network_permission(
                sandbox_config::load_sandbox_config(section ? &*section : nullptr, folders));
        };
        has_network_control = *co_await base::run_blocking(std::move(load));
    }
    telemetry::AgentToolcallManualConfirmQuenbyParams payload;
    payload.chat_model = d.model ? d.model->model_name : std::string();
    payload.session_id = d.in.plan_context.chat_session_id;
    payload.message_id = d.in.task ? d.in.task->user_message_id() : std::string();
    payload.toolcall_name = std::move(tool_name);
    payload.toolcall_params = bj::serialize(params);
    if (info.manual_confirm_reason)
        payload.manual_confirm_reason = std::string(run_policy::confirm_reason_as_str(*info.manual_confirm_reason));
    // The flag is the inverse of the policy's answer: a call that needs the user is reported with
    // auto_run "false".
    payload.auto_run = info.need_manual_confirm ? "false" : "true";
    payload.auto_run_mode = info.run_mode_info.run_mode.value_or("unknown");
    payload.running_command_list = joined_commands(info.run_mode_info.running_command_list);
    payload.block_command_list = joined_commands(info.run_mode_info.block_command_list);
    payload.run_mode_version = info.run_mode_info.run_mode_version.value_or("unknown");
    payload.now_run_mode = info.run_mode_info.now_run_mode.value_or("unknown");
    payload.has_sandbox_json = has_sandbox_json ? "true" : "false";
    payload.has_network_control = has_network_control ? "true" : "false";
    // A handler in the services takes the finished payload in place of the telemetry event, so
    // each decision is reported through one of the two and not both.
    if (d.in.services.report_manual_confirm) {
        d.in.services.report_manual_confirm(*d.request, payload);
        co_return;
    }
    telemetry::end_drelm_event(telemetry::DrelmEvent(), telemetry::drelm_context_of(*d.request),
                               telemetry::DrelmName::toolcall_manual_confirm, payload);
}

// The policy's decision for a call, put on its plan item: a call that needs no confirmation shows
// as confirmed and goes to the IDE at once. A call that waits is shown by its wait, once the wait
// can take the user's answer.
asio::awaitable<std::expected<run_policy::ManualConfirmInfo, TaskExecError>> build_manual_confirm_info(
    Dispatch& d, PreparedCall& p, std::optional<bj::value> prior) {
    // Parameters, id and name are taken from the prepared call, while the outcome is written to
    // the stored record at the same position. The two are separate copies, and code that changes
    // the parameters later has to update both.
    auto info = co_await decide(d, p.plan_item.tool_call.tool_params, std::move(prior), p.tool_id, p.tool_name);
    CORVO_LOG_INFO("[PlanServiceV2] need manual confirm info: {}", json::debug_form(info));
    auto& record = d.record(p.position);
    set_manual_confirm_info(*record.plan_item, info);
    // Only a settled call is sent from here. For one that still needs an answer the caller
    // registers its wait first and sends afterwards; sending here would let a quick answer arrive
    // before anything listens for it.
    if (!info.need_manual_confirm && record.plan_item->confirm_info) {
        record.plan_item->confirm_info->confirm_status = "confirmed";
        record.plan_item->confirm_info->auto_confirm = false;
        auto sent = file_op_split_confirm(*d.request, d.in.sender, record);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    // The report comes after the IDE message and also covers decisions that are judged again, so
    // one call can produce several events.
    co_await report_manual_confirm(d, p.tool_name, p.plan_item.tool_call.tool_params, info);
    co_return info;
}

// The file operations of a patch call that reach outside the workspace folders; the single
// fallback entry under the plan item's id when the patch does not parse.
std::vector<SubDecision> sub_decision_entries(const Dispatch& d, const PreparedCall& p, bool& parsed) {
    std::vector<SubDecision> entries;
    const auto& call = p.plan_item.tool_call;
    const auto folders = folders_of(*d.request);
    // An empty object stands in for the call's result, since only the parameters decide which
    // files the patch touches.
    auto split = toolcall::split_apply_patch_call(*d.request, p.tool_id, call.tool_params, bj::object());
    // Tells the caller how to read the list. Parsed and empty means nothing lies outside the
    // workspace and no question is needed; not parsed means the single entry stands for the whole
    // call.
    parsed = split.has_value();
    if (!split) {
        CORVO_LOG_WARN("[FileOp][confirm] failed to parse ApplyPatch for sub-decisions: {}, falling back to single confirm",
                       split.error().display());
        entries.push_back(SubDecision{p.plan_item.plan_item_id, 0});
        return entries;
    }
    for (const auto& file : *split)
        if (!outside_paths_of(file.params, file.tool, folders).empty())
            entries.push_back(SubDecision{p.plan_item.plan_item_id + "-" + std::to_string(file.index), file.index});
    // Files inside the workspace get no entry, so the indices can have gaps: if files 0 and 2 of
    // plan item "p1" lie outside, the keys are "p1-0" and "p1-2".
    return entries;
}

// The status of one file's item toward the IDE, as its decision arrives.
void send_sub_toolcall_status(Dispatch& d, const PreparedCall& p, std::size_t index, const std::string& status,
                              const std::optional<std::string>& run_mode) {
    auto& parent = d.record(p.position);
    const auto& item = *parent.plan_item;
    // The split is made from the stored record, so the item carries the parameters and the result
    // the IDE was last shown. If the patch no longer splits, or has no file with this index,
    // nothing is sent.
    auto split = toolcall::split_apply_patch_call(*d.request, item.tool_call_info.id, item.tool_call_info.params,
                                                  item.tool_call_info.result);
    if (!split) return;
    auto file = std::find_if(split->begin(), split->end(), [&](const auto& f) { return f.index == index; });
    if (file == split->end()) return;
    // These ids must match the ones file_op_split_confirm gave the file, because the IDE is meant
    // to update that item and not to add a new one.
    const std::string suffix = "-" + std::to_string(index);
    chat::MessagePlanItem sub;
    sub.id = item.id + suffix;
    sub.agent_id = item.agent_id;
    sub.agent_display_name = item.agent_display_name;
    sub.agent_run_id = item.agent_run_id;
    sub.tool_call_info.id = item.tool_call_info.id + suffix;
    sub.tool_call_info.name = toolcall::tool_name_as_str(file->tool);
    sub.tool_call_info.params = file->params;
    sub.tool_call_info.result =
        file->result ? *file->result : result_value(toolcall::make_toolcall_result(ToolcallStatus::running));
    sub.tool_call_info.already_emitted_generating_event = true;
    sub.tool_call_info.already_emitted_run_event = true;
    chat::MessageConfirmInfo info;
    info.confirm_status = status;
    // The mode is set only when a file was judged again and still needs an answer. A final
    // "confirmed" or "skipped" arrives without one.
    info.run_mode_info.run_mode = run_mode;
    sub.confirm_info = std::move(info);
    chat::MessageInfo message = chat::make_message_info(std::move(sub));
    message.id = parent.id + suffix;
    (void)send_record(d.in.sender, std::move(message));
}

}  // namespace dispatch_steps

using namespace dispatch_steps;

// Answers in two stages: the call's paths are first compared with the workspace folders, and the
// user's file operation settings are asked for only if something lies outside. Calls that stay
// inside the workspace thus never wait for the configuration.
asio::awaitable<bool> needs_workspace_confirm(std::shared_ptr<const chat::AgentContext> request, std::string tool_name,
                                              bj::value params) {
    auto folders = folders_of(*request);
    const ToolName kind = toolcall::parse_tool_name(tool_name);
    // The closure takes the parameters, folders and name by value because it runs on the blocking
    // pool. A patch needs its own extraction, as its targets are read from the patch and resolved
    // with the folders.
    auto outside_of = [params = std::move(params), folders, kind, name = tool_name] {
        auto paths = is_patch_tool(name) ? toolcall::apply_patch_target_files(params, folders)
                                         : run_policy::extract_tool_file_paths(params, kind);
        CORVO_LOG_INFO("[FileOp][dispatch] tool={}, extracted file_paths={}", name, list_debug(paths));
        return run_policy::filter_outside_workspace_files(paths, folders);
    };
    auto outside = std::move(*co_await base::run_blocking(std::move(outside_of)));
    if (outside.empty()) co_return false;
    auto config = co_await run_policy::query_auto_run_config(request, false);
    co_return run_policy::file_op_needs_confirm(config.file_op, outside);
}

// Judges one file operation again after the user changed the auto-run settings. With no path
// outside the workspace it answers "no" without reading the configuration; otherwise it applies
// the current settings and also returns their mode, so the IDE can show the new mode beside a
// question that stays open.
asio::awaitable<SubDecisionRechecked> recheck_file_op_confirmation(std::shared_ptr<const chat::AgentContext> request,
                                                                   ToolName kind, bj::value params) {
    auto folders = folders_of(*request);
    auto outside_of = [params = std::move(params), folders, kind] { return outside_paths_of(params, kind, folders); };
    auto outside = std::move(*co_await base::run_blocking(std::move(outside_of)));
    SubDecisionRechecked out;
    if (outside.empty()) {
        out.needs_confirm = false;
        co_return out;
    }
    auto config = co_await run_policy::query_auto_run_config(request, false);
    out.needs_confirm = run_policy::file_op_needs_confirm(config.file_op, outside);
    out.run_mode = std::string(run_policy::file_op_mode_as_str(config.file_op.mode));
    co_return out;
}

asio::awaitable<SubDecisionRechecked> recheck_file_op_confirmation(
    std::shared_ptr<const chat::AgentContext> request,
    std::shared_ptr<const std::map<std::size_t, toolcall::PatchFileItem>> files, std::size_t index) {
    // Without a map, or for an index the map lacks, there are no parameters to judge, and a
    // default answer is returned.
    if (!files) co_return SubDecisionRechecked();
    const auto found = files->find(index);
    if (found == files->end()) co_return SubDecisionRechecked();
    auto checked = co_await recheck_file_op_confirmation(std::move(request), found->second.tool, found->second.params);
    co_return checked;
}

namespace dispatch_steps {

// The single wait: the plan item goes to the IDE and the user's decision becomes the status. An
// answer sent because the user's auto-run configuration changed is judged again; modified
// parameters replace the call's in every copy.
asio::awaitable<std::expected<void, TaskExecError>> await_user_decision(Dispatch& d, PreparedCall& p) {
    using Result = std::expected<void, TaskExecError>;
    // An answer can only arrive through the task control, so its absence is an error at once and
    // not a wait without end.
    if (!d.control) co_return std::unexpected(TaskExecError::system("no task control to wait for the user"));
    auto& status = p.plan_item.tool_call.status;
    auto& record = d.record(p.position);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Registration comes before sending. In the other order the user could answer an item
        // whose key nobody has registered yet. Each round of the loop needs a new ticket, because
        // wait_for_decision releases the one it is given.
        auto ticket = d.control->register_user_decision(p.plan_item.plan_item_id, ex);
        auto shown = file_op_split_confirm(*d.request, d.in.sender, record);
        if (!shown) co_return std::unexpected(std::move(shown.error()));
        auto action = co_await wait_for_decision(d.decision_wait(), std::move(ticket));
        if (!action) co_return std::unexpected(std::move(action.error()));
        // Such an action carries no verdict on the call, only the news that the settings changed,
        // so its decision field is not read. If the policy still wants an answer, the loop
        // registers and shows the item again; if not, the call counts as confirmed and
        // build_manual_confirm_info has already sent it.
        if (action->by_config_change.value_or(false)) {
            auto again = co_await build_manual_confirm_info(d, p, std::nullopt);
            if (!again) co_return std::unexpected(std::move(again.error()));
            p.confirm = *again;
            if (again->need_manual_confirm) continue;
            status = ToolStatus::Confirmed;
        } else {
            // Anything other than an approval skips the call.
            status = action->decision == UserActionDecision::Approve ? ToolStatus::Confirmed : ToolStatus::Skipped;
            const auto* modified =
                action->payload ? std::get_if<framework::core::ToolModifyParams>(&*action->payload) : nullptr;
            // Changed parameters count only together with an approval. They go into the prepared
            // plan item, the prepared call and the stored record, as a copy left out would let the
            // shown call and the executed one differ.
            if (status == ToolStatus::Confirmed && modified) {
                p.plan_item.tool_call.tool_params = modified->params;
                p.call.params = modified->params;
                record.plan_item->tool_call_info.params = modified->params;
            }
        }
        break;
    }
    co_return Result{};
}

// A command the run policy sent into the sandbox runs at once. When the sandbox asks for a run
// outside it, the user decides: approved, the call runs again outside the sandbox; declined, the
// sandboxed result stands.
asio::awaitable<std::expected<void, TaskExecError>> sandbox_pre_run(Dispatch& d, PreparedCall& p) {
    using Result = std::expected<void, TaskExecError>;
    // Calls that do not run in the sandbox, or that have no tool service to run them, leave here
    // without a stored result.
    if (!run_policy::runs_in_sandbox(*d.request, p.tool_id)) co_return Result{};
    if (!d.collect.service) co_return Result{};
    auto input = run_input_of(d.collect, d.request, d.model, d.in.state.results, p);
    auto entity = co_await toolcall::run_tool(std::move(input));
    // Holds a value only when the sandboxed run asks to be repeated outside. It is taken before
    // the result is moved into the prepared call and is later given to the policy as the earlier
    // attempt.
    std::optional<bj::value> prior = run_policy::retry_confirm_payload(entity.result);
    p.pre_run = std::move(entity);
    // The sandboxed result counts from the start, so both a run that asks for nothing and a
    // declined repeat can return without touching the flag again. Only an approved repeat clears
    // it.
    p.pre_run_stands = true;
    if (!prior) co_return Result{};

    CORVO_LOG_INFO("[PlanServiceV2] sandboxed run of {} asks for a manual confirm, toolcall_id={}", p.tool_name, p.tool_id);
    // A copy from before the question, so that a declined repeat can restore the parameters the
    // kept result was produced with.
    bj::value kept = p.plan_item.tool_call.tool_params;
    auto decided = co_await build_manual_confirm_info(d, p, std::move(prior));
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    auto again = std::move(*decided);
    auto& status = p.plan_item.tool_call.status;
    if (again.need_manual_confirm) {
        auto waited = co_await await_user_decision(d, p);
        if (!waited) co_return std::unexpected(std::move(waited.error()));
    } else {
        status = ToolStatus::Confirmed;
    }
    // Skipped here refers to the repeat and not to the call, which has already run once.
    if (status == ToolStatus::Skipped) {
        // Declined: the sandboxed result is the call's.
        status = ToolStatus::Confirmed;
        p.plan_item.tool_call.tool_params = std::move(kept);
        co_return Result{};
    }
    p.confirm = std::move(again);
    // From here on the stored sandbox result no longer counts as the call's result, although it
    // stays in place.
    p.pre_run_stands = false;
    co_return Result{};
}

// The confirmation step of one call whose status is UnConfirmed.
asio::awaitable<std::expected<void, TaskExecError>> confirm_call(Dispatch& d, PreparedCall& p) {
    using Result = std::expected<void, TaskExecError>;
    auto& status = p.plan_item.tool_call.status;
    CORVO_LOG_INFO("[FileOp][confirm] entering confirm flow for tool={}, toolcall_id={}", p.tool_name,
                   optional_debug(p.tool_id));
    auto decided = co_await build_manual_confirm_info(d, p, std::nullopt);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    const auto decision = std::move(*decided);
    // The decision is stored before any wait, so the prepared call already carries it while the
    // user is being asked.
    p.confirm = decision;
    auto& record = d.record(p.position);
    if (!decision.need_manual_confirm) {
        status = ToolStatus::Confirmed;
        CORVO_LOG_INFO("[FileOp][confirm] auto confirmed, no manual confirm needed");
        co_return Result{};
    }
    // Both the wait per file and the single wait need the control, so it is checked once before
    // the paths divide.
    if (!d.control) co_return std::unexpected(TaskExecError::system("no task control to wait for the user"));

    if (is_patch_tool(p.tool_name)) {
        CORVO_LOG_INFO("[FileOp][confirm] ApplyPatch multi-file confirm, plan_item_id={}", p.plan_item.plan_item_id);
        bool parsed = false;
        auto entries = sub_decision_entries(d, p, parsed);
        // The policy asked for a confirmation, yet no file lies outside the workspace, so there is
        // nobody to wait for. The files still go to the IDE, where each shows as confirmed
        // automatically.
        if (parsed && entries.empty()) {
            status = ToolStatus::Confirmed;
            auto sent = file_op_split_confirm(*d.request, d.in.sender, record);
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            co_return Result{};
        }
        std::string listed;
        for (const auto& e : entries) listed += (listed.empty() ? "" : ", ") + e.key + "#" + std::to_string(e.index);
        CORVO_LOG_INFO("[FileOp][confirm] waiting for {} sub-toolcall confirms: [{}]", entries.size(), listed);
        // References to the dispatch and the call are enough here, because the callback runs only
        // while this coroutine is suspended in the wait below. Without a parsed patch there is no
        // item per file to update.
        SubDecisionSeen seen = [&d, &p, parsed](const SubDecision& e, const std::string& status,
                                                const std::optional<std::string>& run_mode) {
            if (parsed) send_sub_toolcall_status(d, p, e.index, status, run_mode);
        };
        SubDecisionRecheck recheck;
        if (parsed) {
            // The files are split out once and shared by index, so judging one again needs no new
            // parse. Only a parsed patch gets a recheck function.
            auto split = toolcall::split_apply_patch_call(*d.request, p.tool_id, p.plan_item.tool_call.tool_params,
                                                          bj::object());
            auto files = std::make_shared<std::map<std::size_t, toolcall::PatchFileItem>>();
            if (split)
                for (auto& file : *split) files->emplace(file.index, std::move(file));
            recheck = [request = d.request, files](SubDecision e) -> asio::awaitable<SubDecisionRechecked> {
                auto checked = co_await recheck_file_op_confirmation(request, files, e.index);
                co_return checked;
            };
        }
        // The items go out once every file's decision can reach its wait.
        SubDecisionsShown show = [&d, &record]() { return file_op_split_confirm(*d.request, d.in.sender, record); };
        auto wait = d.decision_wait();
        auto decided = co_await wait_for_sub_decisions(wait, entries, std::move(show), std::move(seen), std::move(recheck));
        if (!decided) co_return std::unexpected(std::move(decided.error()));
        std::set<std::size_t> skipped;
        // Combining also writes the declined indices into the prepared call's parameters when at
        // least one other file was approved.
        status = combine_sub_decisions(*decided, p.plan_item.tool_call.tool_params, skipped);
        // The record needs the same list, as file_op_split_confirm reads the skipped files from
        // there. With files 0 and 2 asked about and 2 declined, a later send shows "-2" as
        // skipped.
        if (!skipped.empty()) record.plan_item->tool_call_info.params = p.plan_item.tool_call.tool_params;
        co_return Result{};
    }

    CORVO_LOG_INFO("[FileOp][confirm] need manual confirm, entering await_user_decision, plan_item_id={}",
                   p.plan_item.plan_item_id);
    auto waited = co_await await_user_decision(d, p);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    // The single wait leaves its outcome only in the status, so the record is brought in line
    // before it is shown again. The patch path does not need this, since every file's status goes
    // out as its decision arrives.
    set_confirm_status(*record.plan_item, status == ToolStatus::Skipped ? "skipped" : "confirmed");
    CORVO_LOG_INFO("[user_confirm] Immediately sending status update to frontend after user confirmation");
    (void)file_op_split_confirm(*d.request, d.in.sender, record);
    co_return Result{};
}

}  // namespace dispatch_steps

}  // namespace corvo::plan
