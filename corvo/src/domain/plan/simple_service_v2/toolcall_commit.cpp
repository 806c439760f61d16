/*
 * Turns the finished tool calls of a turn into a commit request to the agent server and opens the
 * event stream that answers it. There are two ways in. submit_toolcall_result commits everything
 * from the turn's commit_start onward and hands the stream to its caller, while
 * parallel_toolcall_commit sends one call as a job and reads the stream itself. Both go through
 * build_commit_request, which picks the results and, for background work, the agent action. They
 * share ToolTurnState: an id put in committed_in_background when a job is spawned makes the next
 * full commit leave that call out.
 */
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace corvo::plan {

namespace bj = boost::json;
using agent_v3::AgentType;
using framework::tool::ToolcallStatus;

namespace {

// A value that is not an object, a missing key and a member that is not a string all give an empty
// string, so callers cannot tell these cases apart.
std::string text_member(const bj::value& v, const char* key) {
    const auto* o = v.if_object();
    const auto* m = o ? o->if_contains(key) : nullptr;
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Decides which plan items can be committed at all: both ids must be set and the stored result
// must be present and parse. Everything else gives nullopt, which callers treat as an item to pass
// over, not as an error.
std::optional<toolcall::ToolcallResult> decoded(const PlanItem& item) {
    const auto& c = item.tool_call;
    if (c.agent_run_id.empty() || c.toolcall_id.empty() || !c.tool_result) return std::nullopt;
    auto r = json::from_text<toolcall::ToolcallResult>(*c.tool_result);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

std::vector<ToolCallResultToCommit> build_toolcall_results_to_commit(
    const std::vector<PlanItem>& items, std::size_t start, const std::vector<ToolRecordText>& records,
    const McpToolIndex& mcp_index, const std::optional<branding::MbConfig>& mask) {
    // Takes the text by value so that it can be returned unchanged when there is no mask. Error
    // messages and response texts go through it; tool names and image URLs do not.
    const auto masked = [&mask](std::string text) {
        return mask ? context_enricher::apply_brand_mask(text, mask->mb_rules) : text;
    };
    std::vector<ToolCallResultToCommit> out;
    // Entries keep plan-item order, but passed-over items leave no gap, so an index into the
    // output is not an index into the items.
    for (std::size_t i = start; i < items.size(); ++i) {
        const auto& item = items[i];
        auto result = decoded(item);
        if (!result) continue;
        ToolCallResultToCommit entry;
        entry.agent_run_id = item.tool_call.agent_run_id;
        entry.toolcall_id = item.tool_call.toolcall_id;
        entry.toolcall_error_message = masked(result->error_message);
        entry.is_truncated = result->is_truncated;
        // A call not run by the client carries its own answer: the original tool name and the
        // argument come from the result's data, not from the plan item's tool name or the records.
        // If that data cannot be read, the item is dropped from the commit.
        if (result->status == ToolcallStatus::no_need_execute) {
            auto params = json::from_value<toolcall::NoNeedExecuteParams>(result->data);
            if (!params) continue;
            entry.toolcall_name = params->origin_tool_name;
            entry.toolcall_resp = masked(params->argument);
            entry.toolcall_status = "no_need_execute";
            out.push_back(std::move(entry));
            continue;
        }
        // The client ran the tool as "run_mcp", but the model called it by its offered name, so
        // the index is searched backwards from server and tool to that name. The map is ordered,
        // so if two names refer to the same pair the alphabetically first one is taken. Without a
        // match no name is assigned.
        if (item.tool_call.tool_name == "run_mcp") {
            const auto server = text_member(item.tool_call.tool_params, "server_name");
            const auto tool = text_member(item.tool_call.tool_params, "tool_name");
            for (const auto& [name, ref] : mcp_index)
                if (ref.server_name == server && ref.tool_name == tool) {
                    entry.toolcall_name = name;
                    break;
                }
        } else {
            entry.toolcall_name = item.tool_call.tool_name;
        }
        // Texts are matched by the plan item's tool_id, and the first match wins. A record without
        // text gives an empty response; a call without any record is still committed, with its
        // status and error message.
        for (const auto& r : records)
            if (r.id == item.tool_id) {
                entry.toolcall_resp = masked(r.text.value_or(""));
                break;
            }
        entry.toolcall_status = std::string(framework::tool::toolcall_status_text(result->status));
        if (result->images) {
            std::vector<LLMRawMessageImageUrl> images;
            for (const auto& image : *result->images) {
                LLMRawMessageImageUrl url;
                url.url = image.url;
                url.detail = image.detail;
                // The size is sent only when both dimensions are known; an image with just a width
                // goes without one.
                if (image.width && image.height) url.size = LLMRawMessageImageSize{*image.width, *image.height};
                images.push_back(std::move(url));
            }
            entry.images = std::move(images);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::string background_agent_info_debug(const std::optional<BackgroundAgentInfo>& info) {
    if (!info) return "None";
    switch (*info) {
        case BackgroundAgentInfo::run_sub_agent: return "Some(RunSubAgent)";
        case BackgroundAgentInfo::resume_parent: return "Some(ResumeParent)";
        // Leaves the switch so that the final return serves this value and every path returns a
        // string.
        case BackgroundAgentInfo::await_completion: break;
    }
    return "Some(AwaitCompletion)";
}

// One background call among the items is enough to give true. Results with another status, or with
// data that does not parse, are passed over and do not end the search.
bool has_async_no_need_execute(const std::vector<PlanItem>& items, std::size_t start) {
    for (std::size_t i = start; i < items.size(); ++i) {
        auto result = decoded(items[i]);
        if (!result || result->status != ToolcallStatus::no_need_execute) continue;
        auto params = json::from_value<toolcall::NoNeedExecuteParams>(result->data);
        if (params && is_run_in_background(params->argument)) return true;
    }
    return false;
}

// One agent type always commits in parallel and one does so unless the model turns it off; the
// rest never do. For the second, only an explicit true in v3_parallel_agents_disabled counts: no
// model, no extra configuration or an unset flag all leave it enabled.
bool parallel_agents_enabled(AgentType type, const model::CustomModel* model) {
    if (type == AgentType::dsl_agent) return true;
    if (type != AgentType::vond_coder) return false;
    return !(model && model->extra_config && model->extra_config->v3_parallel_agents_disabled.value_or(false));
}

adapter::CommitToolcallResultRequest build_commit_request(std::string conversation_id, std::string task_id,
                                                          std::string user_id, const std::vector<PlanItem>& items,
                                                          std::size_t start,
                                                          const std::vector<ToolRecordText>& records,
                                                          const McpToolIndex& mcp_index,
                                                          const std::optional<branding::MbConfig>& mask,
                                                          std::optional<BackgroundAgentInfo> info,
                                                          const std::set<std::string>& left_out) {
    adapter::CommitToolcallResultRequest request;
    request.conversation_id = std::move(conversation_id);
    request.task_id = std::move(task_id);
    request.user_id = std::move(user_id);
    // Judged over all items from start, before left_out is applied, so a background call that was
    // already committed on its own still selects the background form here.
    const bool background = has_async_no_need_execute(items, start);
    CORVO_LOG_INFO("[submit_toolcall_result] has_async_no_need_execute={}, background_agent_info={}", background,
                   background_agent_info_debug(info));
    // The background-agent form goes unmasked.
    auto results = build_toolcall_results_to_commit(items, start, records, mcp_index,
                                                    background ? std::nullopt : mask);
    // Matches on the tool-call id and keeps the order of the remaining results. The list may end
    // up empty, and the request is still built.
    if (!left_out.empty())
        std::erase_if(results, [&left_out](const ToolCallResultToCommit& r) { return left_out.contains(r.toolcall_id); });
    if (background) {
        CORVO_LOG_INFO("[submit_toolcall_result] Routing to submit_background_agent_toolcall_result");
        BackgroundAgentRequest agent;
        // The default action, kept for no info, resume_parent and await_completion alike; the last
        // differs only in what is logged. An empty optional compares unequal to each enum value,
        // so it reaches the final branch.
        agent.action = "resume_parent_agent";
        if (info == BackgroundAgentInfo::run_sub_agent) {
            CORVO_LOG_INFO("[submit_background_agent_toolcall_result] Submitting run sub agent request");
            agent.action = "run_sub_agent";
        } else if (info == BackgroundAgentInfo::await_completion) {
            CORVO_LOG_INFO("[submit_background_agent_toolcall_result] Submitting await completion request");
        } else {
            CORVO_LOG_INFO(
                "[submit_background_agent_toolcall_result] Submitting main agent request with action=resume_parent_agent");
        }
        // Extra context is set only in the background form. Otherwise it stays unset, which
        // submit_toolcall_result relies on to put in its caller's.
        ExtraContext extra;
        extra.background_agent = std::move(agent);
        request.extra_context = std::move(extra);
    }
    // Calls not run here ("no_need_execute") go with the others, in plan-item order, for every agent
    // kind: the agent server learns of them only through this commit.
    request.toolcall_results = std::move(results);
    return request;
}

namespace {

// The brand-masking configuration of a commit: the given source, else the IDE's dynamic
// configuration through the tool-call service of the items' tools; none without either.
boost::asio::awaitable<std::optional<branding::MbConfig>> commit_mask(
    chat::AgentContext context, std::shared_ptr<branding::MbConfigSource> source,
    std::shared_ptr<toolcall::ToolcallService> toolcalls, std::vector<toolcall::ToolName> names,
    std::string config_name) {
    // A given source takes precedence. The service's tool collect is asked for only when there is
    // at least one tool name, and a collect without a service leaves the commit unmasked.
    if (!source && toolcalls && !names.empty()) {
        auto collect = toolcalls->get_tool_collect(std::move(names));
        if (collect && collect->service)
            source = std::make_shared<dynamic_config::DynamicMbConfigSource>(context, collect->service->dynamic_config());
    }
    if (!source) co_return std::nullopt;
    auto mask = co_await branding::load_mask_brand_config(*source, std::move(config_name));
    co_return mask;
}

// Needs a task with a plan service, since neither pointer is checked here. The request carries the
// chat context's child cancellation token, so the stream is tied to the stop of the turn.
adapter::LLMEventStream open_commit(const SharedTaskEntity& task, const chat::SharedChatContextEntity& chat_context,
                                    const chat::AgentContext& context, adapter::CommitToolcallResultRequest request) {
    auto service = task->plan_service();
    http::HTTPClient client = service->agent_client(context);
    return adapter::commit_toolcall_result(client, std::move(request), task->tunnel_id(),
                                           chat_context->child_cancellation_token(),
                                           chat_context->agent_type() == AgentType::dsl_agent);
}

}  // namespace

boost::asio::awaitable<adapter::LLMEventStream> submit_toolcall_result(CommitInputs in) {
    const auto& context = in.plan_context.agent();
    // The texts were built as each call finished; once committed they are not needed again.
    std::vector<ToolRecordText> records;
    // Moves the texts out of the shared state before the first suspension, so results added while
    // the mask loads belong to a later commit and are not cleared by this one.
    for (auto& r : in.state.tool_results) records.push_back(ToolRecordText{std::move(r.toolcall_id), std::move(r.text)});
    in.state.tool_results.clear();
    // Results already committed on their own are not sent again.
    std::set<std::string> left_out;
    std::vector<toolcall::ToolName> names;
    for (std::size_t i = in.state.commit_start; i < in.plan_items.size(); ++i) {
        const auto& id = in.plan_items[i].tool_call.toolcall_id;
        // erase returns 1 when the id was marked, so one step both tests and uses up the mark. Ids
        // of items before commit_start are not touched.
        if (in.state.committed_in_background.erase(id) > 0) left_out.insert(id);
        names.push_back(toolcall::parse_tool_name(in.plan_items[i].tool_call.tool_name));
    }
    // With commit_start 3, five plan items and one marked id, this logs "1 of 2 results".
    if (!left_out.empty())
        CORVO_LOG_INFO("[submit_toolcall_result] {} of {} results were committed on their own", left_out.size(),
                       in.plan_items.size() - in.state.commit_start);
    auto model = in.plan_context.model_info();
    std::string config_name = model ? model->config_name : std::string();
    auto mask = co_await commit_mask(context, in.mask_config, in.services.toolcalls, std::move(names),
                                     std::move(config_name));
    auto request = build_commit_request(in.plan_context.chat_session_id, in.task->task_id(), context.user_info.user_id,
                                        in.plan_items, in.state.commit_start, records, in.state.mcp_index, mask,
                                        in.state.background_agent_info, left_out);
    // The background form's own extra context wins; the caller's is used only when
    // build_commit_request set none.
    if (!request.extra_context) request.extra_context = std::move(in.extra_context);
    // Cleared once the request is built and before the stream is opened, so this function does not
    // set it again if the stream later reports an error. commit_start is not advanced here.
    in.state.commit_pending = false;
    co_return open_commit(in.task, in.chat_context, context, std::move(request));
}

// ---- results committed on their own ----

ParallelCommitDecision parallel_commit_decision(std::string_view result_text, AgentType type,
                                                const model::CustomModel* model) {
    // Looks at the shape of the result's data without checking its status. A background call is
    // committed on its own for any agent type and asks for run_sub_agent; anything else, including
    // text that does not parse, depends on parallel_agents_enabled and carries no info.
    ParallelCommitDecision out;
    if (auto result = json::from_text<toolcall::ToolcallResult>(result_text)) {
        auto params = json::from_value<toolcall::NoNeedExecuteParams>(result->data);
        if (params && is_run_in_background(params->argument)) {
            out.needed = true;
            out.info = BackgroundAgentInfo::run_sub_agent;
            return out;
        }
    }
    out.needed = parallel_agents_enabled(type, model);
    return out;
}

// Runs as a job of the task, so it takes its inputs by value and reports failures only in the log:
// every path returns an empty JobResult.
boost::asio::awaitable<JobResult> parallel_toolcall_commit(ParallelCommitInputs in) {
    const std::string id = in.item.tool_call.toolcall_id;
    if (!in.task || !in.chat_context || !in.task->plan_service()) {
        CORVO_LOG_ERROR("[parallel_toolcall_commit] no task to commit toolcall {} with", id);
        co_return JobResult{};
    }
    const chat::AgentContext& context = in.plan_context.agent();
    std::vector<toolcall::ToolName> names{toolcall::parse_tool_name(in.item.tool_call.tool_name)};
    auto model = in.plan_context.model_info();
    std::string config_name = model ? model->config_name : std::string();
    auto mask = co_await commit_mask(context, in.mask_config, in.toolcalls, std::move(names), config_name);
    // A list of one, committed from index 0 with no record texts. A no_need_execute result needs
    // none, because its text comes from its own data.
    std::vector<PlanItem> items{in.item};
    auto request = build_commit_request(in.plan_context.chat_session_id, in.task->task_id(), context.user_info.user_id,
                                        items, 0, {}, in.mcp_index, mask, in.info);
    // Happens when the item's result is missing or unreadable; no request is sent then.
    if (request.toolcall_results.empty()) {
        CORVO_LOG_ERROR("[parallel_toolcall_commit] toolcall {} has no result to commit", id);
        co_return JobResult{};
    }
    auto stream = open_commit(in.task, in.chat_context, context, std::move(request));

    auto service = in.task->plan_service();
    const auto steps = service->stream_services();
    // Unlike the commit's mask, the history always gets a source, falling back to the dynamic
    // configuration built from the context alone.
    std::shared_ptr<branding::MbConfigSource> history_mask =
        in.mask_config ? in.mask_config : std::make_shared<dynamic_config::DynamicMbConfigSource>(context);
    ServerHistoryIdAppend append;
    if (steps.append_server_history_id) {
        // The hook is copied into the lambda. Its failure is logged and turned into success, so
        // that a failed append does not make the history handling fail.
        append = [hook = steps.append_server_history_id](const chat::AgentContext& c, std::string history_id,
                                                         std::uint32_t limit) -> std::expected<void, std::string> {
            auto appended = hook(c, std::move(history_id), limit);
            if (!appended) CORVO_LOG_WARN("Append to history cache error: {}", appended.error());
            return {};
        };
    }
    // Reads until the stream ends. A transport failure or an error event stops the loop; events
    // other than history are passed over.
    while (auto next = co_await stream->next()) {
        if (!*next) {
            CORVO_LOG_ERROR("[parallel_toolcall_commit] commit of toolcall {} failed: {}", id, http::display_text(next->error()));
            break;
        }
        auto& event = **next;
        if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            CORVO_LOG_ERROR("[parallel_toolcall_commit] commit of toolcall {} answered error {}: {}", id, error->code,
                            error->message);
            break;
        }
        auto* history = std::get_if<adapter::HistoryEvent>(&event);
        if (!history) continue;
        // Built anew for each history event because the handler takes the inputs by move.
        HistoryEventInputs inputs{steps.history,
                                  in.task,
                                  in.chat_context,
                                  history_mask,
                                  model ? model->model_name : std::string(),
                                  std::nullopt,
                                  append,
                                  steps.agent_runs};
        // A history event that could not be kept is logged and reading goes on, so later ones are
        // still handled.
        auto kept = co_await handle_history_event(std::move(inputs), std::move(*history));
        if (!kept)
            CORVO_LOG_ERROR("[parallel_toolcall_commit] history of toolcall {} not kept: {}", id,
                            task::display_text(kept.error()));
    }
    co_return JobResult{};
}

void spawn_parallel_toolcall_commit(ToolTurnState& state, ParallelCommitInputs in) {
    CORVO_LOG_INFO("[execute_tool_call] spawning parallel toolcall commit, toolcall_id={}, background_agent_info={}",
                   in.item.tool_call.toolcall_id, background_agent_info_debug(in.info));
    // Marked before the job starts, so a full commit made while the job is running already leaves
    // this call out. The mark does not depend on the job's outcome.
    state.committed_in_background.insert(in.item.tool_call.toolcall_id);
    // Copied first because in is moved into the coroutine on the next line while the task's job
    // list is in use. The task must not be null here.
    auto task = in.task;
    task->jobs().spawn(parallel_toolcall_commit(std::move(in)));
}

}  // namespace corvo::plan
