/*
 * Opens the event stream for one turn step, through either a create-agent-task request or a
 * compact request. Both start coroutines gather what they need from the plan context, chat, task
 * and hooks into a `TurnStartValues`, which a builder then turns into the request body. The
 * builders take that value over and move out of it, so nothing may read it once the body is built.
 * For a new agent task, the tool cache and the raw rules are worked out between gathering and
 * building, and they need the model, the decouple flag and the agent context already in place. The
 * reply stream is wrapped in a `ModelEventStream` and handed back without waiting for its first
 * event.
 */
#include "domain/agent/builtin_agents.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/history_v2/missing_histories.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/plan/simple_service_v2/header_info.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/simple_service_v2/turn_start_rules.hpp"
#include "domain/adapter/model_event_stream.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/agent_tools.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/header_map.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>

namespace corvo::plan {

namespace {

using agent_v3::AgentType;
inline constexpr std::uint32_t turn_start_error_code = 1000000;
inline constexpr std::string_view create_agent_task_path = "api/agent/v3/create_agent_task";
inline constexpr std::string_view compact_path = "api/agent/v3/compact";

// Both builders ask this with the record type, not the type sent as `agent_type`. For the other
// types the request leaves `agent_id` unset, although the start coroutines fill it in the turn
// values regardless, even with an empty string.
bool carries_agent_id(AgentType type) {
    return type == AgentType::custom || type == AgentType::custom_v3 || type == AgentType::dsl_agent;
}

// Gives failures met before the request is sent the form of a remote error. They share one code,
// so the message alone tells them apart.
task::TaskExecError turn_start_error(std::string message) {
    return task::TaskExecError::remote(static_cast<std::int32_t>(turn_start_error_code), std::move(message));
}

// The agent's own tools as integrated cache records: each under the group it names, or alone in a
// group of its own name.
std::vector<IntegratedToolRecord> integrated_records(const chat::TurnTools& tools) {
    std::vector<IntegratedToolRecord> out;
    for (const auto& tool : tools) {
        // A tool list may hold null entries; they are skipped here and also in the `run_mcp`
        // search of `apply_tool_cache`.
        if (!tool) continue;
        const auto& d = tool->definition();
        out.push_back(IntegratedToolRecord{d.name, d.description, d.defer_loading_group_name.value_or(d.name),
                                           d.parameters});
    }
    return out;
}

std::string_view rule_kind_name(rules::RuleApplyMode mode) {
    switch (mode) {
        case rules::RuleApplyMode::always_apply: return "AlwaysApply";
        case rules::RuleApplyMode::apply_to_specific_files: return "ApplyToSpecificFiles";
        case rules::RuleApplyMode::manual: return "Manual";
        // Leaves the switch so that `model_decision` shares the final return with a value outside
        // the listed modes; the function thus returns a name on every path.
        case rules::RuleApplyMode::model_decision: break;
    }
    return "ModelDecision";
}

// The rules a decoupled turn sends: the project's and the global rules of the context's rule
// service, brand-masked when masking applies to the model outside max mode 1, cut to the
// dynamic configuration's budget.
boost::asio::awaitable<std::vector<adapter::RawRule>> turn_raw_rules(
    std::optional<context_enricher::EnricherServices> services, chat::AgentContext context, model::CustomModel model) {
    std::size_t budget = default_raw_rules_max_chars;
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(context);
    // The default budget stands unless the fetched configuration, its feature section and the
    // number itself are all present.
    if (config && config->kesto_app.ai_features && config->kesto_app.ai_features->raw_rules_max_chars)
        budget = static_cast<std::size_t>(*config->kesto_app.ai_features->raw_rules_max_chars);

    RawRulesScan scan;
    std::shared_ptr<rules::RuleService> rule_service;
    // Without a rule service the scan stays empty, but masking is still worked out and
    // `raw_rules_for_turn` still runs, so the turn gets a result either way.
    if (services && services->rules) rule_service = co_await services->rules->get_project_rule_service(context);
    if (rule_service) {
        auto scanned = [](const rules::SharedRule& rule) {
            // The path is turned into valid UTF-8 text here, as a file path may hold bytes that
            // are not; content and description are taken as they are.
            return ScannedRule{json::utf8_lossy(rule->path), rule->content, rule->description};
        };
        for (const auto& [mode, group] : rule_service->get_workspace_rules()) {
            if (group.empty()) continue;
            // The kind is noted for each group that is not empty, including file-specific and
            // manual ones. Those two get a null target below, so the scan knows that such rules
            // exist but carries none of their text.
            scan.project_kinds.push_back(rule_kind_name(mode));
            auto* into = mode == rules::RuleApplyMode::always_apply     ? &scan.always_apply
                         : mode == rules::RuleApplyMode::model_decision ? &scan.model_decision
                                                                        : nullptr;
            if (into)
                for (const auto& rule : group) into->push_back(scanned(rule));
        }
        for (const auto& rule : rule_service->get_global_rules()) scan.global.push_back(scanned(rule));
    }

    std::shared_ptr<branding::MbConfigSource> source;
    // The services' own mask source wins; the dynamic configuration is the fallback when there are
    // no services or they bring no source.
    if (services) source = services->mask_config;
    if (!source) source = std::make_shared<dynamic_config::DynamicMbConfigSource>(context);
    auto mask_rules = co_await context_enricher::load_mask_rules(source.get(), model.config_name);
    RawRuleMask mask;
    // The mask stays empty when no mask rules were loaded or the max mode is 1. Otherwise the
    // lambda takes ownership of the rules, because `mask_rules` is moved from and must not be read
    // afterwards.
    if (mask_rules && model::model_max_mode(model) != 1)
        mask = [rules = std::move(mask_rules)](std::string_view text) { return context_enricher::masked(text, rules); };
    co_return raw_rules_for_turn(std::move(scan), mask, budget);
}

}  // namespace

// Fills the tool-cache fields of the turn in one of two ways. A decoupled turn writes no files: it
// names the base folder and takes a snapshot of the groups held in memory. Another turn writes the
// tools to the cache folder, if its model switches that on, and records where they went. The agent
// context, model, task MCP servers and custom agents must already be set in `v`.
void apply_tool_cache(TurnStartValues& v, ToolCacheTurnInputs in) {
    const auto& folders = v.agent_context.workspace_folders;
    if (v.decouple) {
        if (folders)
            if (auto base = get_tool_cache_base_dir(*folders)) v.mcp_folder_base_path = base->string();
        // Without a tool-cache memory the cached groups stay unset, which differs from an empty
        // snapshot.
        if (in.memory) v.cached_tool_groups = in.memory->snapshot_cached_tool_groups();
        return;
    }
    // A model without extra configuration, or with the switch unset, counts as off, and the turn
    // then gets no folder information at all.
    const bool dynamic = v.model.extra_config && v.model.extra_config->dynamic_tool_loading_filesystem.value_or(false);
    CORVO_LOG_INFO("dynamic_tool_loading_filesystem: {}", dynamic);
    if (!dynamic) return;

    AgentToolGroups main_agent;
    main_agent.agent_id = std::move(in.main_agent_id);
    main_agent.records = integrated_records(in.tools);
    const bool run_mcp = std::any_of(in.tools.begin(), in.tools.end(),
                                     [](const auto& t) { return t && t->definition().name == "run_mcp"; });
    // The main agent's MCP groups are written only if it has the `run_mcp` tool; otherwise just
    // its integrated tools go to the cache.
    if (run_mcp) main_agent.mcp_groups = v.task_mcp_servers;
    std::vector<AgentToolGroups> subs;
    const auto& list = v.custom_agents.custom_agent_list;
    for (std::size_t i = 0; i < list.size(); ++i) {
        AgentToolGroups sub;
        sub.agent_id = list[i].agent_id;
        // The MCP infos are matched to the agents by position, so both lists must keep the same
        // order. An agent beyond the end of the shorter info list is still passed on, with no MCP
        // groups.
        if (i < v.custom_agents.subagent_mcp_infos.size()) sub.mcp_groups = v.custom_agents.subagent_mcp_infos[i];
        subs.push_back(std::move(sub));
    }
    // `subs` is passed without a move because the loop below still needs its agent ids to look up
    // the results.
    auto written = write_tools_to_cache_dir(folders, main_agent, subs);
    std::vector<agent::McpFolderInfo> infos;
    if (written.main) infos.push_back(*written.main);
    for (const auto& sub : subs) {
        auto found = written.sub_agents.find(sub.agent_id);
        if (found == written.sub_agents.end()) continue;
        // Keeps one entry per path, and the later agent wins. With the main agent at A, one
        // sub-agent at B and another at A, the main entry is dropped and the list ends as B, A,
        // the last holding the second sub-agent's info.
        std::erase_if(infos, [&](const agent::McpFolderInfo& i) { return i.path == found->second.path; });
        infos.push_back(found->second);
    }
    // Each sub-agent also gets its own folder on its list entry, even if its info was replaced in
    // the shared list above. Agents with no written folder keep what they had.
    for (auto& entry : v.custom_agents.custom_agent_list)
        if (auto found = written.sub_agents.find(entry.agent_id); found != written.sub_agents.end())
            entry.mcp_folder_info = std::vector<agent::McpFolderInfo>{found->second};
    // Left unset rather than set to an empty list when nothing was written.
    if (!infos.empty()) v.mcp_folder_info = std::move(infos);
}

// Maps the gathered values to the request without any I/O. It owns `v` and moves fields out as it
// goes, so a field that is needed twice has to be copied at its first use.
adapter::CreateAgentTaskRequest build_create_agent_task_request(TurnStartValues v) {
    adapter::CreateAgentTaskRequest r;
    // Copied, not moved, since the static DSL name further down is derived from the same id.
    if (carries_agent_id(v.agent_record_type)) r.agent_id = v.agent_id;
    r.tunnel_id = v.tunnel_id;
    r.is_custom_model = v.model.config_source.value >= 2;
    r.provider = v.model.provider;
    r.conversation_id = std::move(v.conversation_id);
    r.session_id = std::move(v.session_id);
    r.plugin_channel = v.agent_context.plugin_channel;
    r.user_id = v.agent_context.user_info.user_id;
    r.device_id = v.agent_context.device_id;
    r.agent_type = v.agent_type;
    r.config_name = v.model.config_name;
    r.model_name = v.model.model_name;
    r.ide_version = std::move(v.ide_version);
    r.config_source = v.model.config_source.value;
    r.user_input = std::move(v.user_input);
    r.history_id_list = std::move(v.history_id_list);
    r.missing_history = std::move(v.missing_history);
    // Each tool name once, in order.
    for (auto& name : v.tools)
        if (std::find(r.available_tool_list.begin(), r.available_tool_list.end(), name) == r.available_tool_list.end())
            r.available_tool_list.push_back(std::move(name));
    if (v.task_mcp_servers) {
        std::map<std::string, std::vector<std::string>> names;
        for (const auto& group : *v.task_mcp_servers) {
            std::vector<std::string> tools;
            for (const auto& tool : group.tools) tools.push_back(tool.name);
            // Groups that share a server name collapse here and the last one wins, whereas
            // `mcp_tool_list` below keeps them all. An empty server list still yields a map, just
            // an empty one; without a list the field stays unset.
            names[group.server_name] = std::move(tools);
        }
        r.mcp_tool_name = std::move(names);
        for (const auto& group : *v.task_mcp_servers) r.mcp_tool_list.push_back(group);
    }
    // The sub-agents' groups follow the task's own in the flat list. They are not added to
    // `mcp_tool_name`, and repeated groups are not removed.
    for (const auto& sub : v.custom_agents.subagent_mcp_infos)
        if (sub) r.mcp_tool_list.insert(r.mcp_tool_list.end(), sub->begin(), sub->end());
    r.render_context = std::move(v.render_context);
    r.custom_agent_list = std::move(v.custom_agents.custom_agent_list);
    r.agent_version = v.agent_version;
    r.ab_info = v.agent_context.evaluation_traffic_control;
    if (v.decouple) {
        r.mode_type = model::smart_selection_mode(v.model).value_or(0);
    } else {
        const std::uint8_t mode = model::model_max_mode(v.model);
        // Max mode 3 is sent as 0 and the others unchanged, so 1 stays 1. A decoupled turn doesn't
        // look at the max mode; it sends the smart selection mode, or 0 when there is none.
        r.mode_type = mode == 3 ? std::uint8_t{0} : mode;
    }
    if (!v.custom_agents.agent_members.empty()) r.custom_subagent_info = std::move(v.custom_agents.agent_members);

    auto& extra = r.extra_config;
    if (v.agent_type == AgentType::dsl_agent) {
        extra.disable_parallel_agent = false;
    } else if (v.agent_type == AgentType::vond_coder) {
        // Parallel agents are disabled for this type only if the turn is not decoupled and the
        // model's switch is set to true. A missing configuration or an unset switch gives false,
        // so they stay enabled.
        extra.disable_parallel_agent =
            !v.decouple && v.model.extra_config && v.model.extra_config->v3_parallel_agents_disabled.value_or(false);
    } else {
        extra.disable_parallel_agent = true;
    }
    extra.enable_todo_list = v.enable_todo_list;
    // Compares against an optional so that unset counts as "not true". With memory mode 1, an
    // unset or false user setting turns core memory on and true turns it off; from mode 2 upwards
    // it is off whatever the setting.
    extra.enable_core_memory = v.chat_memory_user_config != std::optional<bool>(true) && v.memory_mode < 2;
    extra.enable_chat_memory_user_config = v.chat_memory_user_config;
    extra.disable_exit_plan_mode_tool = true;
    // Written only when true, so an ordinary turn leaves the field at its default instead of
    // sending an explicit false.
    if (v.prev_turn_user_canceled) extra.prev_turn_user_canceled = true;

    if (v.agent_record_type == AgentType::dsl_agent && v.agent_id) r.agent_static_dsl_name = agent::dsl_name_of(*v.agent_id);
    // The written folders and the decoupled fields below exclude each other, matching the two ways
    // of `apply_tool_cache`.
    if (!v.decouple) r.mcp_folder_info = std::move(v.mcp_folder_info);
    if (v.decouple) {
        r.mcp_folder_base_path = std::move(v.mcp_folder_base_path);
        r.cached_tool_groups = std::move(v.cached_tool_groups);
        r.enable_decouple_model_extra_config = true;
        r.raw_rules = std::move(v.raw_rules);
        // A decoupled request has a rule list in any case, empty if none was gathered; for other
        // turns the field is not touched.
        if (!r.raw_rules) r.raw_rules = std::vector<adapter::RawRule>{};
    }
    r.access_type = static_cast<std::uint8_t>(v.agent_context.request_client_type);
    r.is_remote_req = v.is_remote;
    r.history_message_limit = v.history_message_limit;
    r.function = std::string(adapter::agent_scene_function(v.agent_type));
    return r;
}

// Gathers the values in an order that later steps depend on, then opens the stream. A failed
// custom-agent lookup or agent version ends the step before anything is sent. A failed lookup of
// missing histories does not.
boost::asio::awaitable<OpenedStream> SimplePlanServiceImpl::start_agent_gen_plan(
    PlanContext plan_context, chat::SharedChatContextEntity chat_context, TurnStepRequest request,
    SharedTaskEntity task) {
    CORVO_LOG_INFO("start agent gen plan");
    auto provider = chat_context->agent_provider();
    // Without a provider the id is empty, which skips the custom-agent lookup, and the record type
    // falls back to the chat's own type.
    const std::string agent_id = provider ? provider->agent_id() : std::string();
    const AgentType record_type = provider ? provider->agent_type() : chat_context->agent_type();
    const chat::AgentContext& agent_context = plan_context.agent();
    const bool decouple = chat_context->is_model_decoupling_enabled();

    // The agent's tools for this turn, as the agent server offers them to the model.
    auto turn_tools = co_await chat_context->tool_provider(plan_context.model_info(), false);
    task->set_tool_names(toolcall::tool_list_names(turn_tools));

    TurnStartValues v;
    CORVO_LOG_INFO("before get_custom_agent_infos, agent_id={}", agent_id);
    if (!agent_id.empty() && agents_) {
        auto infos = co_await get_custom_agent_infos(*agents_, agent_context, agent_id, decouple,
                                                     chat_context->agent_type(), task,
                                                     agent_mcp_cap(turn_context_hooks(), chat_context));
        if (!infos) co_return std::unexpected(turn_start_error(task::display_text(infos.error())));
        v.custom_agents = std::move(*infos);
    }
    CORVO_LOG_INFO("after get_custom_agent_infos");
    v.task_mcp_servers = task->read_all_mcp_servers();

    // The model travels with the turn; its session token reaches the provider with each call,
    // never through the process environment.
    auto model = plan_context.model_info();
    // With no model in the plan a default one is used, so the reads of its fields below need no
    // null check.
    v.model = model ? *model : model::CustomModel{};
    const bool is_custom_model = v.model.config_source.value >= 2;
    CORVO_LOG_INFO("before get tunnel_id, is_custom_model={}", is_custom_model);
    if (is_custom_model && hooks_.tunnel_id) {
        v.tunnel_id = co_await hooks_.tunnel_id(agent_context, v.model);
        // The task keeps the tunnel id as well, including an empty result from the hook. A
        // compaction sets it on its request alone.
        task->set_tunnel_id(v.tunnel_id);
    }
    CORVO_LOG_INFO("after get tunnel_id");

    CORVO_LOG_INFO("before get_server_history_ids_from_cache: session_id={}", plan_context.chat_session_id);
    if (hooks_.history_ids) v.history_id_list = co_await hooks_.history_ids(agent_context, plan_context.chat_session_id);
    CORVO_LOG_INFO("after get_server_history_ids_from_cache: session_id={}, count={}", plan_context.chat_session_id,
                   v.history_id_list.size());

    // A failure here is logged and the turn goes on with `missing_history` unset;
    // `start_micro_compact` treats the same failure as fatal.
    if (!request.missing_history_ids.empty() && history_) {
        auto missing = co_await history_v2::get_server_histories_from_missing_ids(std::nullopt, *history_,
                                                                                 request.missing_history_ids);
        if (missing)
            v.missing_history = std::move(*missing);
        else
            CORVO_LOG_WARN("Get server histories from missing ids error: {}", missing.error().message);
    }

    // The DSL type is sent only if both the record type and the id say so. The two types can
    // therefore differ: a DSL record with another kind of id goes out under the chat's type, while
    // the builder still attaches its `agent_id` by record type.
    v.agent_type = record_type == AgentType::dsl_agent && agent::is_dsl_agent_id(agent_id) ? AgentType::dsl_agent
                                                                                           : chat_context->agent_type();
    auto version = agent::get_cloud_agent_version(v.agent_type);
    if (!version) co_return std::unexpected(turn_start_error("Failed to get cloud agent version: " + version.error()));
    v.agent_version = *version;
    CORVO_LOG_INFO("agent version: {}", adapter::cloud_agent_version_label(*version));

    auto tools = task->task_tools_for_key(request.message_id);
    // Narrows the list of names offered to the server in a worktree. `turn_tools` is left as it
    // was, so the tool cache below still sees both tools.
    if (agent_context.is_worktree.value_or(false))
        std::erase_if(tools, [](const std::string& name) { return name == "deploy_to_remote" || name == "GetDiagnostics"; });
    v.tools = std::move(tools);
    if (decouple) task->store_agent_mcp_map(v.custom_agents.subagent_mcp_map);

    v.agent_id = agent_id;
    v.agent_record_type = record_type;
    v.conversation_id = plan_context.chat_session_id;
    v.session_id = task->user_message_id();
    v.agent_context = agent_context;
    v.ide_version = base::read_env_var(base::env::app_version).value_or("");
    v.user_input.id = request.user_input_id;
    // Without a task context the user input has just its id, and the history limit keeps its
    // default.
    if (auto input = chat_context->gen_task_context()) {
        v.user_input.messages = input->user_query;
        v.history_message_limit = input->server_history_cache_limit;
    }
    v.decouple = decouple;
    if (request.render_context) v.render_context = std::move(*request.render_context);
    {
        // Takes over `turn_tools`, which must not be used afterwards. The agent type has to be
        // settled by now, because its name stands in as the main agent's id when the provider gave
        // none.
        ToolCacheTurnInputs cache_inputs{std::move(turn_tools),
                                         agent_id.empty() ? std::string(agent_v3::agent_type_as_str(v.agent_type))
                                                          : agent_id,
                                         hooks_.tools.tool_cache};
        // The step holds `v` by reference, so the coroutine must await it before reading or moving
        // `v`. The cache folder is written inside it, which is why it goes through `run_blocking`.
        auto cache_step = [&v, in = std::move(cache_inputs)]() mutable {
            apply_tool_cache(v, std::move(in));
            return true;
        };
        co_await base::run_blocking(std::move(cache_step));
    }
    if (decouple) v.raw_rules = co_await turn_raw_rules(hooks_.enricher, agent_context, v.model);
    v.prev_turn_user_canceled = co_await chat_context->previous_turn_user_canceled();
    CORVO_LOG_INFO("[create_agent_task] enable_chat_memory_user_config=None, enable_core_memory={}", v.memory_mode < 2);

    const bool dsl = record_type == AgentType::dsl_agent;
    // Ends the use of `v`: values needed later, such as the DSL flag, come from elsewhere.
    auto body = build_create_agent_task_request(std::move(v));
    CORVO_LOG_INFO("start create agent task");
    http::HTTPClient client = plan::with_dsl_header(agent_client(agent_context), dsl);
    http::StreamRequestOptions options;
    // A tunnel id that is no valid header value is left out of the headers but still travels in
    // the body. The header is set here because the body is moved into the request below.
    if (body.tunnel_id && http::is_valid_header_value(*body.tunnel_id)) {
        http::HeaderMap headers;
        headers.insert("X-Tunnel-ID", *body.tunnel_id);
        options.headers = std::move(headers);
    }
    options.on_response_headers = make_header_info_callback();
    auto token = chat_context->child_cancellation_token();
    // Not awaited, so the error side of this coroutine's result covers only failures met before
    // this point; what goes wrong on the connection has to show in the events.
    auto events = http::fetch_stream_v2(client, std::string(create_agent_task_path), std::move(body),
                                        std::move(options), std::move(token));
    adapter::LLMEventStream stream = std::make_unique<adapter::ModelEventStream>(std::move(events));
    co_return stream;
}

// Returns the text after the compact command, trimmed at both ends. None means that the text is no
// such command or that nothing but blanks follows it.
std::optional<std::string> parse_compact_command(std::string user_text) {
    if (!is_compact_command(user_text)) return std::nullopt;
    // Relies on `is_compact_command` accepting no text shorter than the command, as `substr`
    // throws when the start lies past the end.
    std::string_view rest = std::string_view(user_text).substr(compact_command.size());
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = rest.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = rest.find_last_not_of(blanks);
    // The end index is inclusive, hence the + 1. If "  keep tests \n" follows the command, first
    // is 2 and last is 11, which gives the 10 characters "keep tests".
    return std::string(rest.substr(first, last - first + 1));
}

std::string user_message_text(const std::vector<chat::ContentPart>& parts) {
    std::string text;
    bool first = true;
    for (const auto& part : parts) {
        // Parts of other kinds are dropped without leaving a gap: "a", a part of another kind,
        // then "b" gives "a\nb". A part of kind 0 must have its text set, since it is dereferenced
        // below.
        if (part.kind != 0) continue;
        // Uses a flag instead of testing for empty text, so an empty first part still counts: ""
        // and "x" give "\nx".
        if (!first) text += '\n';
        text += *part.text;
        first = false;
    }
    return text;
}

// Builds the smaller compact body. It has no user input, tool lists, rules or cache folders; what
// it adds is the user's optional instruction. Like the other builder it owns `v` and moves from
// it.
adapter::CompactRequest build_compact_request(TurnStartValues v, std::optional<std::string> instruction) {
    adapter::CompactRequest r;
    if (carries_agent_id(v.agent_record_type)) r.agent_id = v.agent_id;
    r.tunnel_id = v.tunnel_id;
    r.provider = v.model.provider;
    r.is_custom_model = v.model.config_source.value >= 2;
    r.conversation_id = std::move(v.conversation_id);
    r.session_id = std::move(v.session_id);
    r.plugin_channel = v.agent_context.plugin_channel;
    r.user_id = v.agent_context.user_info.user_id;
    r.device_id = v.agent_context.device_id;
    r.agent_type = v.agent_type;
    if (v.model.is_preset) {
        r.config_name = v.model.config_name;
        r.model_name = v.model.model_name;
    } else {
        // For a model that is not a preset, the name is what follows the last "//": "a//b//c"
        // becomes "c", and a name without "//" is kept whole. The same result serves as model
        // name, so the model's own `model_name` is not sent.
        const auto cut = v.model.config_name.rfind("//");
        r.config_name = cut == std::string::npos ? v.model.config_name : v.model.config_name.substr(cut + 2);
        r.model_name = r.config_name;
    }
    if (v.decouple) {
        r.mode_type = model::smart_selection_mode(v.model).value_or(0);
    } else {
        const std::uint8_t mode = model::model_max_mode(v.model);
        r.mode_type = mode == 3 ? std::uint8_t{0} : mode;
    }
    r.ab_info = v.agent_context.evaluation_traffic_control;
    r.ide_version = std::move(v.ide_version);
    r.config_source = v.model.config_source.value;
    r.history_id_list = std::move(v.history_id_list);
    r.missing_history = std::move(v.missing_history);
    r.agent_version = v.agent_version;
    r.additional_instruction = std::move(instruction);
    // An empty agent list leaves the field unset here, whereas the create request assigns its list
    // even when it is empty.
    if (!v.custom_agents.custom_agent_list.empty()) r.custom_agent_list = std::move(v.custom_agents.custom_agent_list);
    if (!v.custom_agents.agent_members.empty()) r.custom_subagent_info = std::move(v.custom_agents.agent_members);
    r.render_context = std::move(v.render_context);
    if (v.decouple) r.enable_decouple_model_extra_config = true;
    return r;
}

// Follows the same path as `start_agent_gen_plan` with fewer steps: no tools are collected, no
// tool cache is written and no rules are read. The custom agents, missing histories and agent
// version must all succeed, or the step ends before the request.
boost::asio::awaitable<OpenedStream> SimplePlanServiceImpl::start_micro_compact(PlanContext plan_context,
                                                                                chat::SharedChatContextEntity chat_context,
                                                                                TurnStepRequest request,
                                                                                SharedTaskEntity task) {
    CORVO_LOG_INFO("start micro compact");
    auto provider = chat_context->agent_provider();
    const std::string agent_id = provider ? provider->agent_id() : std::string();
    const chat::AgentContext& agent_context = plan_context.agent();
    const bool decouple = chat_context->is_model_decoupling_enabled();

    TurnStartValues v;
    if (!agent_id.empty() && agents_) {
        auto infos = co_await get_custom_agent_infos(*agents_, agent_context, agent_id, decouple,
                                                     chat_context->agent_type(), task,
                                                     agent_mcp_cap(turn_context_hooks(), chat_context));
        if (!infos) co_return std::unexpected(turn_start_error(task::display_text(infos.error())));
        v.custom_agents = std::move(*infos);
    }
    auto model = plan_context.model_info();
    v.model = model ? *model : model::CustomModel{};
    if (!request.missing_history_ids.empty() && history_) {
        auto missing = co_await history_v2::get_server_histories_from_missing_ids(std::nullopt, *history_,
                                                                                 request.missing_history_ids);
        // Ends the step, so a compact request is never sent without the missing histories that
        // were asked for.
        if (!missing) co_return std::unexpected(turn_start_error(missing.error().message));
        v.missing_history = std::move(*missing);
    }
    if (hooks_.history_ids) v.history_id_list = co_await hooks_.history_ids(agent_context, plan_context.chat_session_id);
    // Takes the chat's type directly, without the check of the DSL agent id made for a new task.
    v.agent_type = chat_context->agent_type();
    auto version = agent::get_cloud_agent_version(v.agent_type);
    if (!version) co_return std::unexpected(turn_start_error("Failed to get cloud agent version: " + version.error()));
    v.agent_version = *version;
    if (v.model.config_source.value >= 2 && hooks_.tunnel_id) v.tunnel_id = co_await hooks_.tunnel_id(agent_context, v.model);
    v.agent_record_type = provider ? provider->agent_type() : chat_context->agent_type();
    v.agent_id = agent_id;
    v.conversation_id = plan_context.chat_session_id;
    v.session_id = task->user_message_id();
    v.agent_context = chat_context->agent_context();
    // Must follow the assignment above, which would otherwise overwrite it. The context is the
    // chat's, except for the traffic control, which comes from the plan's context and ends up as
    // `ab_info`.
    v.agent_context.evaluation_traffic_control = agent_context.evaluation_traffic_control;
    v.ide_version = base::read_env_var(base::env::app_version).value_or("");
    v.decouple = decouple;
    if (request.render_context) v.render_context = std::move(*request.render_context);

    const bool dsl = chat_context->agent_type() == AgentType::dsl_agent;
    // The instruction comes from the chat's original request, not from the step's. If that text is
    // not a compact command, the request goes out without an instruction.
    auto body = build_compact_request(std::move(v), parse_compact_command(user_message_text(chat_context->original_request())));
    http::HTTPClient client = plan::with_dsl_header(agent_client(chat_context->agent_context()), dsl);
    http::StreamRequestOptions options;
    // The same header rule as for a new task, but no callback for the response headers is set
    // here.
    if (body.tunnel_id && http::is_valid_header_value(*body.tunnel_id)) {
        http::HeaderMap headers;
        headers.insert("X-Tunnel-ID", *body.tunnel_id);
        options.headers = std::move(headers);
    }
    auto token = chat_context->child_cancellation_token();
    auto events = http::fetch_stream_v2(client, std::string(compact_path), std::move(body), std::move(options),
                                        std::move(token));
    adapter::LLMEventStream stream = std::make_unique<adapter::ModelEventStream>(std::move(events));
    co_return stream;
}

}  // namespace corvo::plan
