#include "domain/plan/simple_service_v2/toolcall_commit.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_service.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace corvo::plan {

namespace bj = boost::json;
using agent_v3::AgentType;
using framework::tool::ToolcallStatus;

namespace {

std::string text_member(const bj::value& v, const char* key) {
    const auto* o = v.if_object();
    const auto* m = o ? o->if_contains(key) : nullptr;
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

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
    const auto masked = [&mask](std::string text) {
        return mask ? context_enricher::apply_brand_mask(text, mask->mb_rules) : text;
    };
    std::vector<ToolCallResultToCommit> out;
    for (std::size_t i = start; i < items.size(); ++i) {
        const auto& item = items[i];
        auto result = decoded(item);
        if (!result) continue;
        ToolCallResultToCommit entry;
        entry.agent_run_id = item.tool_call.agent_run_id;
        entry.toolcall_id = item.tool_call.toolcall_id;
        entry.toolcall_error_message = masked(result->error_message);
        entry.is_truncated = result->is_truncated;
        if (result->status == ToolcallStatus::no_need_execute) {
            auto params = json::from_value<toolcall::NoNeedExecuteParams>(result->data);
            if (!params) continue;
            entry.toolcall_name = params->origin_tool_name;
            entry.toolcall_resp = masked(params->argument);
            entry.toolcall_status = "no_need_execute";
            out.push_back(std::move(entry));
            continue;
        }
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
        case BackgroundAgentInfo::await_completion: break;
    }
    return "Some(AwaitCompletion)";
}

bool has_async_no_need_execute(const std::vector<PlanItem>& items, std::size_t start) {
    for (std::size_t i = start; i < items.size(); ++i) {
        auto result = decoded(items[i]);
        if (!result || result->status != ToolcallStatus::no_need_execute) continue;
        auto params = json::from_value<toolcall::NoNeedExecuteParams>(result->data);
        if (params && is_run_in_background(params->argument)) return true;
    }
    return false;
}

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
                                                          std::optional<BackgroundAgentInfo> info) {
    adapter::CommitToolcallResultRequest request;
    request.conversation_id = std::move(conversation_id);
    request.task_id = std::move(task_id);
    request.user_id = std::move(user_id);
    const bool background = has_async_no_need_execute(items, start);
    CORVO_LOG_INFO("[submit_toolcall_result] has_async_no_need_execute={}, background_agent_info={}", background,
                   background_agent_info_debug(info));
    // The background-agent form goes unmasked.
    auto results = build_toolcall_results_to_commit(items, start, records, mcp_index,
                                                    background ? std::nullopt : mask);
    if (background) {
        CORVO_LOG_INFO("[submit_toolcall_result] Routing to submit_background_agent_toolcall_result");
        BackgroundAgentRequest agent;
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
        ExtraContext extra;
        extra.background_agent = std::move(agent);
        request.extra_context = std::move(extra);
    }
    // Calls not run here ("no_need_execute") go with the others, in plan-item order, for every agent
    // kind: the agent server learns of them only through this commit.
    request.toolcall_results = std::move(results);
    return request;
}

boost::asio::awaitable<adapter::LLMEventStream> submit_toolcall_result(CommitInputs in) {
    const auto& context = in.plan_context.agent();
    // The texts were built as each call finished; once committed they are not needed again.
    std::vector<ToolRecordText> records;
    for (auto& r : in.state.tool_results) records.push_back(ToolRecordText{std::move(r.toolcall_id), std::move(r.text)});
    in.state.tool_results.clear();
    std::shared_ptr<branding::MbConfigSource> mask_source = in.mask_config;
    if (!mask_source && in.services.toolcalls && in.state.commit_start < in.plan_items.size()) {
        std::vector<toolcall::ToolName> names;
        for (std::size_t i = in.state.commit_start; i < in.plan_items.size(); ++i)
            names.push_back(toolcall::parse_tool_name(in.plan_items[i].tool_call.tool_name));
        auto collect = in.services.toolcalls->get_tool_collect(std::move(names));
        if (collect && collect->service)
            mask_source = std::make_shared<dynamic_config::DynamicMbConfigSource>(context, collect->service->dynamic_config());
    }
    const auto type = in.chat_context->agent_type();
    auto model = in.plan_context.model_info();
    std::optional<branding::MbConfig> mask;
    if (mask_source) {
        std::string config_name = model ? model->config_name : std::string();
        mask = co_await branding::load_mask_brand_config(*mask_source, std::move(config_name));
    }
    auto request = build_commit_request(in.plan_context.chat_session_id, in.task->task_id(), context.user_info.user_id,
                                        in.plan_items, in.state.commit_start, records, in.state.mcp_index, mask,
                                        in.state.background_agent_info);
    if (!request.extra_context) request.extra_context = std::move(in.extra_context);
    in.state.commit_pending = false;
    auto service = in.task->plan_service();
    http::HTTPClient client = service->agent_client(context);
    co_return adapter::commit_toolcall_result(client, std::move(request), in.task->tunnel_id(),
                                              in.chat_context->child_cancellation_token(),
                                              type == AgentType::dsl_agent);
}

}  // namespace corvo::plan
