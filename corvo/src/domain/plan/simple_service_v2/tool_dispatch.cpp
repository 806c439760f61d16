#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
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

// What the tool-call service needs to run one call.
toolcall::RunToolInput run_input_of(toolcall::ToolCollect collect, std::shared_ptr<const chat::AgentContext> request,
                                    std::shared_ptr<const model::CustomModel> model, toolcall::SharedToolcallMap results,
                                    const PreparedCall& p) {
    toolcall::RunToolInput input;
    input.collect = std::move(collect);
    input.request = std::move(request);
    input.tool_name = p.tool_name;
    input.toolcall_id = p.tool_id;
    input.caller_text = p.call.agent_run_id;
    input.run_argument = p.call.thought;
    input.params = p.plan_item.tool_call.tool_params;
    input.model = std::move(model);
    input.map = std::move(results);
    if (p.chat_context) input.caller = std::make_shared<const toolcall::ChatContextCaller>(p.chat_context);
    return input;
}

}  // namespace dispatch_steps

using namespace dispatch_steps;

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_writing_tool(std::string_view name) {
    return name == "Write" || name == "write_to_file" || name == "write_to_product_document";
}

ToolCallEventValues analytics_values(const Dispatch& d, const PreparedCall& p) {
    ToolCallEventValues v;
    v.session_id = d.in.plan_context.chat_session_id;
    v.message_id = d.in.task ? d.in.task->user_message_id() : std::string();
    v.tool_id = p.tool_id;
    v.tool_type = p.tool_name;
    const auto* params = p.call.params.if_object();
    if (p.tool_name == "no_need_execute") {
        const auto* origin = params ? params->if_contains("origin_tool_name") : nullptr;
        v.tool_type = origin && origin->is_string() ? std::string(origin->get_string()) : std::string();
    }
    if (p.tool_name == "Skill")
        if (const auto* name = params ? params->if_contains("name") : nullptr; name && name->is_string())
            v.skill_name = std::string(name->get_string());
    if (d.in.chat_context) {
        v.agent_type = std::string(agent_v3::agent_type_as_str(d.in.chat_context->agent_type()));
        v.agent_name = d.in.chat_context->agent_name();
    }
    v.chat_type = v.agent_type;
    if (d.model) {
        v.chat_model = d.model->model_name;
        v.is_custom_model = !d.model->is_preset;
        v.model_source = d.model->config_source.value;
    }
    v.confirm = p.confirm;
    return v;
}

asio::awaitable<std::optional<std::string>> locate_skill(std::shared_ptr<skill::SkillIde> ide,
                                                         chat::AgentContext context, skill::Skill found) {
    auto folders = context.workspace_folders.value_or(std::vector<std::string>{});
    auto path = co_await skill::find_skill_path(*ide, std::move(folders), std::move(found), std::move(context));
    if (!path) co_return std::nullopt;
    co_return std::move(*path);
}

// The repository of the workspace folder holding the named skill, for the call's analytics; only
// an internal user's calls look for it.
asio::awaitable<std::optional<WorkspaceGitMeta>> skill_repository(std::shared_ptr<const chat::AgentContext> request,
                                                                  std::string name) {
    if (!request || !request->user_info.is_internal.value_or(false) || !request->workspace_folders)
        co_return std::nullopt;
    auto ide = skill::ide_skill_settings();
    skill::SkillListingServices services;
    services.ide = ide;
    auto listed = co_await skill::list_skills_for_tool(services, *request);
    if (!listed) co_return std::nullopt;
    SkillLocator locate = [ide, context = *request](skill::Skill found) { return locate_skill(ide, context, std::move(found)); };
    auto meta = co_await git_meta_for_skill(*request, std::move(*listed), std::move(name), std::move(locate));
    co_return meta;
}

}  // namespace

telemetry::QuenbyEventKind quenby_kind_of(ToolCallEventKind kind) {
    switch (kind) {
        case ToolCallEventKind::run: return telemetry::QuenbyEventKind::tool_call_run;
        case ToolCallEventKind::success: return telemetry::QuenbyEventKind::tool_call_success;
        case ToolCallEventKind::failed: return telemetry::QuenbyEventKind::tool_call_failed;
        case ToolCallEventKind::skip: break;
    }
    return telemetry::QuenbyEventKind::tool_call_skip;
}

telemetry::AgentToolCallQuenbyParams build_tool_call_event(ToolCallEventKind kind, const ToolCallEventValues& v,
                                                           std::optional<std::string> reason,
                                                           std::optional<std::uint64_t> run_duration_ms) {
    telemetry::AgentToolCallQuenbyParams r;
    r.session_id = v.session_id;
    r.message_id = v.message_id;
    r.tool_id = v.tool_id;
    r.tool_type = v.tool_type;
    r.chat_type = v.chat_type;
    r.agent_name = v.agent_name;
    r.agent_type = v.agent_type;
    r.chat_model = v.chat_model;
    r.is_custom_model = v.is_custom_model ? 1 : 0;
    r.model_source = v.model_source;
    const bool need_confirm = v.confirm && v.confirm->need_manual_confirm;
    if (kind == ToolCallEventKind::run || kind == ToolCallEventKind::success) r.auto_run = need_confirm ? 0 : 1;
    if (kind == ToolCallEventKind::failed) {
        r.auto_run = need_confirm ? 1 : 0;
        r.reason = std::move(reason);
    }
    if (kind == ToolCallEventKind::success || kind == ToolCallEventKind::failed) r.run_duration = run_duration_ms;
    if (v.confirm) {
        r.auto_run_mode = v.confirm->run_mode_info.run_mode;
        r.run_mode_version = v.confirm->run_mode_info.run_mode_version;
    }
    const auto& now_run_mode = v.confirm ? v.confirm->run_mode_info.now_run_mode : std::nullopt;
    r.now_run_mode = now_run_mode.value_or("auto");
    r.is_cloud_agent = 1;
    r.skill_name = v.skill_name;
    if (kind != ToolCallEventKind::skip) {
        r.git_repo_url = v.git_repo_url;
        r.git_branch = v.git_branch;
    }
    return r;
}

std::int64_t tool_result_token_total(const std::vector<toolcall::RenderedToolcall>& results) {
    const auto estimate = [](std::string_view text) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(telemetry::estimate_tokens(text), std::numeric_limits<std::int32_t>::max()));
    };
    std::int64_t total = 0;
    for (const auto& r : results) {
        if (r.text) total += estimate(*r.text);
        total += estimate(bj::serialize(r.params));
    }
    return total;
}

bool failure_code_stops(std::string_view tool_name, const std::vector<toolcall::RenderedToolcall>& results) {
    const ToolName kind = toolcall::parse_tool_name(tool_name);
    if (kind != ToolName::supabase_get_project && kind != ToolName::stripe_get_config) return false;
    if (results.empty() || results.front().result.status != ToolcallStatus::success) return false;
    const auto& data = results.front().result.data;
    if (kind == ToolName::supabase_get_project) {
        auto decoded = json::from_value<ide_command::SupabaseResponse>(data);
        return decoded && decoded->code != 0;
    }
    auto decoded = json::from_value<ide_command::StripeResponse>(data);
    return decoded && decoded->code != 0;
}

namespace {

// Runs the tool (or records its skip) and gives the record that the result map now holds.
asio::awaitable<Outcome> handle_tool_execute_result(toolcall::ToolCollect collect,
                                                    std::shared_ptr<const chat::AgentContext> request,
                                                    std::shared_ptr<const model::CustomModel> model,
                                                    toolcall::SharedToolcallMap results, PreparedCall p,
                                                    std::shared_ptr<ToolCacheMemory> tool_cache) {
    // A tool-cache event being handled rewrites files the tool may read.
    if (tool_cache) co_await tool_cache->wait_for_tool_cache_write();
    const auto started = std::chrono::steady_clock::now();
    const auto report = [&p](ToolCallEventKind kind, std::optional<std::string> reason,
                             std::optional<std::uint64_t> ms) {
        if (p.report) p.report(build_tool_call_event(kind, p.analytics, std::move(reason), ms), quenby_kind_of(kind));
    };
    if (p.run_event) report(ToolCallEventKind::run, std::nullopt, std::nullopt);
    const auto run_start = std::chrono::steady_clock::now();
    const auto status = p.plan_item.tool_call.status;
    toolcall::ToolcallEntity entity;
    const auto hook_input = [&](std::uint8_t phase, bj::value params) {
        toolcall::ToolHookInput hook;
        hook.collect = collect;
        hook.request = request;
        hook.model = model;
        if (p.chat_context) hook.caller = std::make_shared<const toolcall::ChatContextCaller>(p.chat_context);
        hook.event.tool_name = p.tool_name;
        hook.event.toolcall_id = p.tool_id;
        hook.event.agent_run_id = p.call.agent_run_id;
        hook.event.params = std::move(params);
        hook.event.phase = phase;
        return hook;
    };
    // The tool hears of its run with the formatted result (null when it does not encode).
    const auto after_run = [&](const toolcall::ToolcallEntity& ran) {
        auto hook = hook_input(2, p.plan_item.tool_call.tool_params);
        bj::value formatted = toolcall::toolcall_result_json(toolcall::format_toolcall_result(ran.result));
        hook.event.outcome = std::expected<bj::value, std::string>(std::move(formatted));
        hook.record = ran;
        return hook;
    };
    if (p.pre_run_stands && p.pre_run) {
        entity = std::move(*p.pre_run);
        if (collect.service) {
            auto hook = after_run(entity);
            co_await toolcall::run_tool_hook(std::move(hook));
        }
    } else if (!collect.service) {
        const auto failed = toolcall::make_toolcall_result(ToolcallStatus::failed,
                                                           std::string("the tool-call service cannot run tools"));
        entity = toolcall::new_toolcall_entity(p.tool_id, p.tool_name, ToolcallStatus::failed,
                                               bj::serialize(p.plan_item.tool_call.tool_params),
                                               bj::serialize(result_value(failed)), "system", p.call.agent_run_id);
        entity.display_params = p.plan_item.tool_call.tool_params;
        entity.display_result = result_value(failed);
        results->insert(p.tool_id, entity);
    } else if (status == ToolStatus::Confirmed || status == ToolStatus::InProgress) {
        auto input = run_input_of(collect, request, model, results, p);
        entity = co_await toolcall::run_tool(std::move(input));
        auto hook = after_run(entity);
        co_await toolcall::run_tool_hook(std::move(hook));
    } else if (status == ToolStatus::Skipped) {
        // The tool hears of the skip before it is recorded, with the model's own parameters.
        auto hook = hook_input(3, p.call.params);
        co_await toolcall::run_tool_hook(std::move(hook));
        entity = co_await toolcall::skip_tool(p.tool_name, p.call.agent_run_id, p.tool_id, p.call.params,
                                              std::move(collect), std::move(request), results);
    } else {
        const std::string text = "plan tool call invalid status: " + std::string(tool_status_name(status)) +
                                 ", toolcall_name: " + p.tool_name + ", user_message_id: " + p.analytics.message_id +
                                 ", task_id: " + p.plan_item.task_id;
        CORVO_LOG_ERROR("{}", text);
        co_return std::unexpected(TaskExecError::system(text));
    }
    CORVO_LOG_DEBUG("[PlanServiceV2] tool execute: {} -> {} {}", p.tool_name, entity.id,
                    toolcall::toolcall_status_text(entity.status));
    const auto run_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_start).count());
    if (entity.status == ToolcallStatus::failed || entity.status == ToolcallStatus::partial_success) {
        CORVO_LOG_WARN("Dispatch toolcall failed for name {}, id {}: {}", p.tool_name,
                       p.tool_id.empty() ? std::string("None") : p.tool_id, entity.result);
        std::string reason;
        if (p.tool_name == "supabase_apply_migration") {
            reason = entity.result;
        } else if (auto decoded = json::from_text<toolcall::ToolcallResult>(entity.result);
                   decoded && decoded->data.is_null()) {
            reason = decoded->error_message;
        }
        if (!p.known_tool) p.analytics.tool_type = "unknown";
        report(ToolCallEventKind::failed, std::move(reason), run_ms);
    } else if (entity.status == ToolcallStatus::skipped) {
        if (p.known_tool) report(ToolCallEventKind::skip, std::nullopt, std::nullopt);
    } else if (p.known_tool) {
        report(ToolCallEventKind::success, std::nullopt, run_ms);
    }
    CORVO_LOG_INFO("plan tool call finish cost: {}ms, toolcall_name: {}, status: {}, user_message_id: {}, task_id: {}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                   p.tool_name, toolcall::toolcall_status_text(entity.status), p.analytics.message_id,
                   p.plan_item.task_id);
    ToolExecutionOutcome out;
    out.tool_id = p.tool_id;
    out.tool_name = p.tool_name;
    out.plan_item = std::move(p.plan_item);
    out.record = std::move(entity);
    co_return out;
}

// Everything of one call up to its result handling; nothing when it failed at once (NotifyUser).
asio::awaitable<std::expected<std::variant<PreparedCall, ToolExecutionOutcome>, TaskExecError>> handle_plan_tool_call(
    Dispatch& d, PlanItemLLMResponseToolcall call, std::string tool_id, std::size_t position) {
    using Result = std::expected<std::variant<PreparedCall, ToolExecutionOutcome>, TaskExecError>;
    PreparedCall p;
    p.chat_context = d.in.chat_context;
    p.tool_name = toolcall::resolve_tool_name_alias(d.collect, call.name).value_or(call.name);
    p.tool_id = tool_id;
    p.position = position;
    CORVO_LOG_DEBUG("[PlanServiceV2] tool call: {}", debug_form(call));
    auto& record = d.record(position);
    auto& message_call = record.plan_item->tool_call_info;
    message_call.id = tool_id;
    message_call.name = p.tool_name;
    message_call.params = call.params;
    if (message_call.result.is_null()) message_call.result = bj::object();

    auto& item = p.plan_item;
    item.plan_item_id = record.plan_item->id;
    item.task_id = d.in.plan_context.task_id;
    item.tool_call.agent_run_id = call.agent_run_id;
    item.tool_call.toolcall_id = call.toolcall_id;
    item.tool_call.tool_name = p.tool_name;
    item.tool_call.tool_params = call.params;
    item.tool_call.status = run_policy::needs_confirm_policy(p.tool_name) ? ToolStatus::UnConfirmed : ToolStatus::InProgress;
    item.tool_call.tool_meta = message_call.meta;
    item.thought = call.thought;
    item.created_at = item.updated_at = now_ms();
    item.agent_type = d.in.agent_type;
    CORVO_LOG_DEBUG("[PlanServiceV2] create plan item: {}", debug_form(item));
    p.call = std::move(call);

    bool outside = false;
    if (d.file_op_switch) outside = co_await needs_workspace_confirm(d.request, p.tool_name, item.tool_call.tool_params);
    CORVO_LOG_INFO("[FileOp][dispatch] tool={}, needs_workspace_confirm={}, current_status={}", p.tool_name, outside,
                   tool_status_name(item.tool_call.status));
    if (outside && item.tool_call.status == ToolStatus::InProgress) {
        item.tool_call.status = ToolStatus::UnConfirmed;
        CORVO_LOG_INFO("[FileOp][dispatch] set tool status to UnConfirmed: toolcall_id={}, tool={}",
                       item.tool_call.toolcall_id, p.tool_name);
    }

    if (p.tool_name == "NotifyUser") {
        const auto* o = item.tool_call.tool_params.if_object();
        std::optional<std::string> problem;
        if (!o) problem = "expected an object";
        else if (const auto* paths = o->if_contains("file_paths"); !paths || !paths->is_array())
            problem = "missing or invalid field `file_paths`";
        else if (std::any_of(paths->get_array().begin(), paths->get_array().end(),
                             [](const bj::value& v) { return !v.is_string(); }))
            problem = "invalid type in `file_paths`";
        else if (const auto* text = o->if_contains("explanation"); !text || !text->is_string())
            problem = "missing or invalid field `explanation`";
        if (problem) {
            const std::string message = "NotifyUser params validation failed: " + *problem;
            CORVO_LOG_WARN("[PlanServiceV2] NotifyUser params validation failed: {}", message);
            auto failed = toolcall::make_toolcall_result(ToolcallStatus::failed, message);
            item.tool_call.status = ToolStatus::Failed;
            item.tool_call.tool_result = message;
            message_call.result = result_value(failed);
            auto sent = file_op_split_confirm(*d.request, d.in.sender, record);
            if (!sent) co_return std::unexpected(std::move(sent.error()));
            auto entity = toolcall::new_toolcall_entity(p.tool_id, p.tool_name, ToolcallStatus::failed,
                                                        bj::serialize(item.tool_call.tool_params),
                                                        bj::serialize(message_call.result), "system", p.call.agent_run_id);
            entity.display_params = item.tool_call.tool_params;
            entity.display_result = message_call.result;
            d.in.state.results->insert(p.tool_id, entity);
            ToolExecutionOutcome out;
            out.tool_id = p.tool_id;
            out.tool_name = p.tool_name;
            out.plan_item = std::move(item);
            out.record = std::move(entity);
            co_return Result(std::in_place, std::move(out));
        }
    }

    if (item.tool_call.status == ToolStatus::UnConfirmed) {
        auto confirmed = co_await confirm_call(d, p);
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    }
    if (item.tool_call.status != ToolStatus::Skipped) {
        auto pre_run = co_await sandbox_pre_run(d, p);
        if (!pre_run) co_return std::unexpected(std::move(pre_run.error()));
    }
    if (is_writing_tool(p.tool_name)) {
        p.run_event = !message_call.already_emitted_run_event;
    }
    if (p.run_event) message_call.already_emitted_run_event = true;
    if (d.in.state.log) d.in.state.log->update_toolcall(p.tool_id, ToolcallStatus::running, std::nullopt, std::nullopt);
    p.known_tool = toolcall::parse_tool_name(p.tool_name) != toolcall::ToolName::unknown;
    p.analytics = analytics_values(d, p);
    if (p.analytics.skill_name) {
        auto repository = co_await skill_repository(d.request, *p.analytics.skill_name);
        if (repository) {
            p.analytics.git_repo_url = std::move(repository->remote_url);
            p.analytics.git_branch = std::move(repository->branch);
        }
    }
    p.report = d.in.services.report_tool_call;
    if (!p.report) {
        telemetry::QuenbyRequestContext context{d.request->user_info, d.request->common_params};
        p.report = [context](const telemetry::AgentToolCallQuenbyParams& params, telemetry::QuenbyEventKind kind) {
            telemetry::quenby_report_tool_call(context, params, kind);
        };
    }
    co_return Result(std::in_place, std::move(p));
}

// The built result of one finished call, for the commit and the token count; none when the
// call's tool has no result for the model or nothing can build it.
asio::awaitable<std::vector<toolcall::RenderedToolcall>> built_results_of(Dispatch& d, std::string tool_id) {
    std::vector<toolcall::RenderedToolcall> out;
    if (!d.collect.service) co_return out;
    std::optional<bj::value> extra;
    if (d.model && d.model->extra_config) extra = json::encode(*d.model->extra_config);
    std::vector<std::string> ids{tool_id};
    auto rendering = toolcall::render_toolcall_results(std::move(ids), d.collect, d.in.state.results, d.request,
                                                       std::move(extra));
    auto rendered = co_await std::move(rendering);
    if (auto found = rendered.find(tool_id); found != rendered.end()) out.push_back(std::move(found->second));
    co_return out;
}

void report_token_usage(const Dispatch& d, const ToolTokenUsage& usage) {
    if (d.in.services.report_tokens) {
        d.in.services.report_tokens(*d.request, usage);
        return;
    }
    telemetry::PlanToolTokenUsageParams params{usage.model_name, usage.tool_name};
    telemetry::PlanToolTokenUsageMetrics metrics;
    metrics.total_token = static_cast<std::uint64_t>(usage.total_token);
    telemetry::end_drelm_event_with_metrics(telemetry::DrelmEvent(), telemetry::drelm_context_of(*d.request),
                                            telemetry::DrelmName::task_plan_tool_token_usage, params, metrics);
}

// Finishes a call's message record and plan item with its outcome; a failed dispatch becomes a
// failed result. Answers whether the step is to stop after this call.
asio::awaitable<bool> execute_tool_call(Dispatch& d, Outcome outcome, std::size_t position) {
    auto& record = d.record(position);
    auto& message_call = record.plan_item->tool_call_info;
    if (!outcome) {
        const std::string text = task::display_text(outcome.error());
        CORVO_LOG_ERROR("Dispatch tool failed: {}", text);
        message_call.result = result_value(toolcall::make_toolcall_result(ToolcallStatus::failed, text, bj::object()));
        if (d.in.state.log) d.in.state.log->update_toolcall(message_call.id, ToolcallStatus::failed, std::nullopt, text);
        co_return false;
    }
    if (!outcome->tool_id || !outcome->record) co_return false;
    auto& out = *outcome;
    const auto& entity = *out.record;
    const ToolName kind = toolcall::parse_tool_name(out.tool_name);
    if (entity.status == ToolcallStatus::success && d.in.task) {
        if (kind == ToolName::browser_lock) d.in.task->set_browser_locked(true);
        if (kind == ToolName::browser_unlock) d.in.task->set_browser_locked(false);
    }
    const bool skipped = out.plan_item.tool_call.status == ToolStatus::Skipped;
    set_confirm_status(*record.plan_item, skipped ? "skipped" : "confirmed");
    message_call.id = *out.tool_id;
    if (!skipped) {
        message_call.params = entity.display_params.is_null() ? out.plan_item.tool_call.tool_params : entity.display_params;
        message_call.result = entity.display_result;
        if (message_call.result.is_null()) {
            boost::system::error_code ec;
            auto parsed = bj::parse(entity.result, ec);
            message_call.result = ec ? bj::value(bj::object()) : std::move(parsed);
        }
    }
    auto& item = out.plan_item;
    item.tool_call.tool_result = entity.result;
    item.tool_call.status = ToolStatus::Completed;
    item.tool_id = *out.tool_id;
    item.updated_at = now_ms();
    item.agent_type = d.in.agent_type;
    CORVO_LOG_INFO("[PlanServiceV2] toolcall_name_and_params_changed: false");
    if (entity.status == ToolcallStatus::no_need_execute && d.in.task) {
        // The server's own call goes back to it at once, by itself.
        auto decision = parallel_commit_decision(entity.result, d.in.agent_type, d.model.get());
        if (decision.needed) {
            ParallelCommitInputs job{item,           decision.info,        d.in.plan_context,
                                     d.in.chat_context, d.in.task,         d.in.state.mcp_index,
                                     d.in.services.toolcalls, nullptr};
            spawn_parallel_toolcall_commit(d.in.state, std::move(job));
        }
    }
    if (d.in.state.log) {
        std::optional<std::string> error;
        if (entity.status == ToolcallStatus::failed) {
            auto decoded = json::from_text<toolcall::ToolcallResult>(entity.result);
            error = decoded ? decoded->error_message : entity.result;
        }
        d.in.state.log->update_toolcall(*out.tool_id, entity.status, entity.result, std::move(error));
    }

    auto built = co_await built_results_of(d, *out.tool_id);
    ToolTokenUsage usage{d.model ? d.model->model_name : std::string(), out.tool_name, tool_result_token_total(built)};
    for (const auto& r : built) d.in.state.tool_results.push_back(r);
    report_token_usage(d, usage);

    d.in.plan_items.push_back(item);
    if (d.in.task) d.in.task->append_plan_item(std::move(item));
    const bool stop = failure_code_stops(out.tool_name, built);
    if (stop) CORVO_LOG_INFO("SupabaseGetProject run failed, stop immediately");
    co_return stop;
}

}  // namespace

std::string debug_form(const PlanItemLLMResponseToolcall& c) {
    return "PlanItemLLMResponseToolcall { toolcall_id: " + json_quoted(c.toolcall_id) + ", agent_run_id: " +
           json_quoted(c.agent_run_id) + ", name: " + json_quoted(c.name) + ", thought: " + json_quoted(c.thought) +
           ", params: " + bj::serialize(c.params) + ", parent_agent_run_id: " + optional_debug(c.parent_agent_run_id) +
           " }";
}

McpToolIndex mcp_tool_index(const std::optional<std::vector<toolcall::AgentExtension>>& extensions) {
    McpToolIndex index;
    for (auto& [name, target] : collect_mcp_tools(extensions))
        index.emplace(name, McpToolRef{target.extension_id, target.tool_name});
    return index;
}

std::expected<std::vector<PlanItemLLMResponseToolcall>, TaskExecError> prepare_tool_call_params(
    std::string_view content, const std::vector<adapter::ToolCallEvent>& events, bool is_finish, bool run_all_remote,
    const McpToolIndex& mcp_index, std::deque<PlanItemLLMResponseToolcall>& deferred) {
    std::vector<PlanItemLLMResponseToolcall> calls;
    std::vector<PlanItemLLMResponseToolcall> to_defer;
    bool remote_taken = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        bj::value parsed = bj::object();
        if (!e.arguments.empty()) {
            boost::system::error_code ec;
            bj::value v = bj::parse(e.arguments, ec);
            if (ec)
                return std::unexpected(
                    TaskExecError::of(TaskExecError::Kind::LLMInvalidJSONError, "parse toolcall params failed, err: " + ec.message()));
            parsed = std::move(v);
        }
        PlanItemLLMResponseToolcall c;
        c.toolcall_id = e.toolcall_id;
        c.agent_run_id = e.agent_run_id;
        c.thought = i == 0 ? std::string(content) : std::string();
        if (e.parent_agent_run_id && !e.parent_agent_run_id->empty()) c.parent_agent_run_id = e.parent_agent_run_id->back();
        auto mcp = e.tool_name.starts_with("mcp_") ? mcp_index.find(e.tool_name) : mcp_index.end();
        if (mcp != mcp_index.end()) {
            c.name = "run_mcp";
            c.params = bj::object{{"server_name", mcp->second.server_name},
                                  {"tool_name", mcp->second.tool_name},
                                  {"args", std::move(parsed)}};
        } else if (e.require_local_execution && e.tool_name == "run_mcp") {
            auto text_of = [&](const char* key) {
                const auto* o = parsed.if_object();
                const auto* v = o ? o->if_contains(key) : nullptr;
                return v && v->is_string() ? std::string(v->get_string()) : std::string();
            };
            std::string server = text_of("server_name");
            std::string tool = text_of("tool_name");
            bj::value args = bj::object();
            if (const auto* o = parsed.if_object(); o && o->contains("args")) {
                const auto& a = o->at("args");
                if (!(a.is_string() && a.get_string().empty())) args = a;
            }
            if (server.starts_with("integrated_")) {
                c.name = tool;
                c.params = std::move(args);
            } else if (server.starts_with("mcp_")) {
                auto found = mcp_index.find(server + "_" + tool);
                server = found != mcp_index.end() ? found->second.server_name : std::string();
                tool = found != mcp_index.end() ? found->second.tool_name : std::string();
                c.name = "run_mcp";
                c.params = bj::object{{"server_name", server}, {"tool_name", tool}, {"args", std::move(args)}};
            } else {
                c.name = e.tool_name;
                c.params = std::move(parsed);
            }
        } else if (e.require_local_execution) {
            c.name = e.tool_name;
            c.params = std::move(parsed);
        } else {
            c.name = "no_need_execute";
            c.params = bj::object{{"argument", bj::serialize(parsed)}, {"origin_tool_name", e.tool_name}};
        }
        if (e.require_local_execution || !remote_taken || run_all_remote) {
            if (!e.require_local_execution) remote_taken = true;
            calls.push_back(std::move(c));
        } else {
            to_defer.push_back(std::move(c));
        }
    }
    for (auto& c : to_defer) deferred.push_back(std::move(c));
    const bool only_finish = calls.size() == 1 && (calls[0].name == "finish" || calls[0].name == "agent_finish" ||
                                                   calls[0].name == "response_to_user");
    if (is_finish && (calls.empty() || only_finish) && !deferred.empty()) {
        calls.push_back(std::move(deferred.front()));
        deferred.pop_front();
    }
    return calls;
}

// ---- the streaming tools of a task ----

std::shared_ptr<const toolcall::StreamingToolList> task_streaming_tools(
    const SharedTaskEntity& task, const std::shared_ptr<toolcall::ToolcallService>& toolcalls) {
    if (!task || !toolcalls) return std::make_shared<const toolcall::StreamingToolList>();
    return task->streaming_tools_for_key(task->message_id(), [&toolcalls] { return toolcalls->streaming_tool_list(); });
}

void add_streaming_tools(toolcall::ToolCollect& collect, const toolcall::StreamingToolList& list) {
    for (const auto& tool : list.tools) {
        const auto& d = tool->definition();
        collect.tool_map.try_emplace(toolcall::tool_name_as_str(d.tool), tool);
        collect.tool_map.try_emplace(d.name, tool);
    }
}

asio::awaitable<void> send_stream_lifecycle_event(StreamLifecycleEvent e) {
    auto list = task_streaming_tools(e.task, e.toolcalls);
    if (!list->handlers.contains(e.tool_name)) co_return;
    auto collect = e.toolcalls->get_tool_collect({toolcall::parse_tool_name(e.tool_name)});
    if (!collect) co_return;
    add_streaming_tools(*collect, *list);
    toolcall::StreamToolCallInput in;
    in.tool_name = std::move(e.tool_name);
    in.toolcall_id = std::move(e.toolcall_id);
    in.collect = std::move(*collect);
    in.params = std::move(e.params);
    in.request = std::move(e.request);
    in.model = e.model ? std::move(e.model) : std::make_shared<const model::CustomModel>();
    in.handlers = list->handlers;
    in.kind = e.kind;
    co_await toolcall::stream_tool_call(std::move(in));
}

// ---- the dispatch of one response ----

asio::awaitable<std::expected<bool, TaskExecError>> dispatch_tool_calls(ToolDispatchInputs in,
                                                                        std::vector<PlanItemLLMResponseToolcall> calls) {
    using Result = std::expected<bool, TaskExecError>;
    bool stop = false;
    Dispatch d{in, in.plan_context.agent_context ? in.plan_context.agent_context
                                                 : std::make_shared<const chat::AgentContext>(in.plan_context.agent()),
               in.plan_context.model_info(), {}, in.task ? in.task->control() : std::nullopt, false, false};
    d.internal_user = d.request->user_info.is_internal.value_or(false);
    if (!d.internal_user) {
        // Evaluation runs are trusted as internal users are.
        chat::AgentContext context = *d.request;
        if (in.services.evaluation_enabled)
            d.internal_user = co_await in.services.evaluation_enabled(std::move(context));
        else
            d.internal_user = co_await dynamic_config::get_evaluation_config(std::move(context));
    }
    if (!d.model) d.model = std::make_shared<const model::CustomModel>();
    if (in.services.toolcalls) {
        std::vector<ToolName> names;
        for (const auto& c : calls) names.push_back(toolcall::parse_tool_name(c.name));
        auto collect = in.services.toolcalls->get_tool_collect(std::move(names));
        if (collect) {
            d.collect = std::move(*collect);
            add_streaming_tools(d.collect, *task_streaming_tools(in.task, in.services.toolcalls));
        }
        if (auto* impl = d.collect.service.get(); impl && impl->configuration()) {
            chat::AgentContext context = *d.request;
            d.file_op_switch = co_await user_configuration::is_file_op_outside_workspace_enabled(*impl->configuration(),
                                                                                                  std::move(context));
        }
    }

    // The memories the finished response cites count for its plan items: the first gets the
    // response's text, the others their own reasoning only; one after another.
    if (in.services.hit_core_memories) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& item = *d.record(in.first_position + i).plan_item;
            std::string extra = i == 0 ? calls[0].thought : std::string();
            std::string id = item.id;
            std::string reasoning = item.reasoning_content;
            co_await try_hit_core_memories(in.services.hit_core_memories, *d.request, std::move(id),
                                           std::move(reasoning), std::move(extra));
        }
    }

    const bool background = calls.size() > 1;
    TaskJobs jobs(co_await asio::this_coro::executor);
    auto outputs = std::make_shared<std::vector<std::optional<Outcome>>>(calls.size());
    std::vector<std::size_t> spawned;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::size_t position = in.first_position + i;
        std::string tool_id = calls[i].toolcall_id.empty() ? chat::new_message_id() : calls[i].toolcall_id;
        if (in.state.log)
            in.state.log->log_toolcall_start(tool_id, calls[i].name, calls[i].params, calls[i].thought, std::nullopt,
                                             std::string(agent_v3::agent_type_as_str(in.agent_type)));
        // The complete arguments end the call's stream before the call runs.
        if (in.services.toolcalls) {
            StreamLifecycleEvent generated{in.task, in.services.toolcalls, d.request, d.model, calls[i].name, tool_id,
                                           calls[i].params, 0};
            co_await send_stream_lifecycle_event(std::move(generated));
        }
        auto handled = co_await handle_plan_tool_call(d, std::move(calls[i]), tool_id, position);
        if (!handled) {
            if (handled.error().kind == TaskExecError::Kind::TaskCanceled) co_return std::unexpected(handled.error());
            Outcome failed(std::unexpected(std::move(handled.error())));
            stop = co_await execute_tool_call(d, std::move(failed), position) || stop;
            continue;
        }
        if (auto* done = std::get_if<ToolExecutionOutcome>(&*handled)) {
            Outcome finished(std::move(*done));
            stop = co_await execute_tool_call(d, std::move(finished), position) || stop;
            continue;
        }
        auto prepared = std::get<PreparedCall>(std::move(*handled));
        auto run = handle_tool_execute_result(d.collect, d.request, d.model, in.state.results, std::move(prepared),
                                              in.services.tool_cache);
        if (!background) {
            auto outcome = co_await std::move(run);
            stop = co_await execute_tool_call(d, std::move(outcome), position) || stop;
            continue;
        }
        // The result handling runs as a job of this dispatch; its output is taken in spawn order.
        auto job = [](asio::awaitable<Outcome> work, std::shared_ptr<std::vector<std::optional<Outcome>>> out,
                      std::size_t slot) -> asio::awaitable<JobResult> {
            auto outcome = co_await std::move(work);
            (*out)[slot] = std::move(outcome);
            co_return JobResult{};
        };
        jobs.spawn(job(std::move(run), outputs, i));
        spawned.push_back(i);
    }
    if (!spawned.empty()) {
        auto drained = co_await jobs.drain();
        if (!drained) co_return std::unexpected(TaskExecError::system(task::display_text(drained.error())));
        for (auto i : spawned) {
            auto& out = (*outputs)[i];
            if (out) stop = co_await execute_tool_call(d, std::move(*out), in.first_position + i) || stop;
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto& record = d.record(in.first_position + i);
        if (record.plan_item && record.plan_item->tool_call_info.name == "special_get_diagnostics_after_finish") continue;
        (void)file_op_split_confirm(*d.request, in.sender, record);
    }
    co_return Result(stop);
}

}  // namespace corvo::plan
