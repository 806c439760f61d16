#include "domain/toolcall/mcp_service.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include "corvo/base/log.hpp"

#include <set>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

constexpr std::uint64_t default_hard_cap = 1000;

bj::object tool_object(const AgentExtensionTool& t) {
    return bj::object{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}};
}

bj::object server_object(const AgentExtension& s, bool with_tools) {
    bj::array tools;
    if (with_tools)
        for (const auto& t : s.tools) tools.push_back(tool_object(t));
    return bj::object{{"server_name", s.id},
                      {"description", s.manifest ? s.manifest->description : std::string()},
                      {"tools", std::move(tools)}};
}

std::string list_text(const std::vector<AgentExtension>& servers) { return json::to_json_text(servers); }

struct Limits {
    std::int32_t number = 40;
    std::int32_t tokens = 8000;
};

}  // namespace

void remove_disabled_tools(std::vector<AgentExtension>& servers, const AgentMcpConfig& config) {
    for (auto& server : servers) {
        for (const auto& r : config.relations) {
            if (r.excluded || r.server_id != server.id) continue;
            std::erase_if(server.tools, [&r](const AgentExtensionTool& t) {
                return std::find(r.disabled_tools.begin(), r.disabled_tools.end(), t.name) != r.disabled_tools.end();
            });
        }
    }
    std::erase_if(servers, [](const AgentExtension& s) { return s.tools.empty(); });
}

void apply_hard_cap(std::vector<AgentExtension>& servers, std::uint64_t cap) {
    std::uint64_t total = 0;
    for (const auto& s : servers) total += s.tools.size();
    if (total <= cap) return;
    CORVO_LOG_WARN("[McpService] total MCP tools ({}) exceeds hard cap ({}), truncating", total, cap);
    std::vector<AgentExtension> kept;
    std::uint64_t remaining = cap;
    for (auto& s : servers) {
        if (remaining == 0) break;
        if (s.tools.size() <= remaining) {
            remaining -= s.tools.size();
        } else {
            s.tools.resize(remaining);
            remaining = 0;
        }
        kept.push_back(std::move(s));
    }
    servers = std::move(kept);
}

bool is_small_model(const model::CustomModel* model) {
    if (!model || model->model_name.find("tarnel_m8") == std::string::npos) return false;
    return !model->prompt_max_tokens || *model->prompt_max_tokens < 30000;
}

boost::asio::awaitable<std::vector<AgentExtension>> clip_mcp_tools(std::vector<AgentExtension> servers,
                                                                   const McpTurn& turn) {
    auto model = turn.model_info();
    const bool small = is_small_model(model.get());
    Limits limits;
    limits.tokens = small ? 3000 : 8000;
    auto config = co_await turn.dynamic_config();
    if (!config) {
        CORVO_LOG_ERROR("[McpService] failed to get dynamic config: {}", config.error().display());
    } else if (const auto& f = config->kesto_app.ai_features) {
        limits.number = f->mcp_tool_limit;
        limits.tokens = small ? f->mcp_token_limit_m8 : f->mcp_token_limit;
    }
    std::int64_t initial_number = 0, initial_tokens = 0;
    for (const auto& s : servers) {
        initial_number += static_cast<std::int64_t>(s.tools.size());
        initial_tokens += history_v2::estimate_text_tokens(json::to_text(server_object(s, true)));
    }
    telemetry::DrelmEvent event;
    std::int64_t used = 0, kept = 0;
    std::vector<AgentExtension> out;
    for (auto& s : servers) {
        const std::int64_t base = history_v2::estimate_text_tokens(json::to_text(server_object(s, false)));
        if (used + base > limits.tokens) {
            CORVO_LOG_INFO("[McpService] mcp server {} gets clipped by token limit, need {}, remain {}", s.id, base,
                           limits.tokens - used);
            continue;
        }
        used += base;
        std::set<std::string> names;
        for (const auto& t : s.tools) {
            std::string text;
            try {
                text = json::to_text(tool_object(t));
            } catch (const std::exception& e) {
                CORVO_LOG_INFO("[McpService] MCP Tool {}.{} gets clipped because of serialization error: {}", s.id,
                               t.name, e.what());
                continue;
            }
            const std::int64_t cost = history_v2::estimate_text_tokens(text);
            if (used + cost > limits.tokens) {
                CORVO_LOG_INFO("[McpService] MCP Tool {}.{} gets clipped by token limit, need {}, remain {}", s.id,
                               t.name, cost, limits.tokens - used);
                continue;
            }
            if (kept + 1 > limits.number) {
                CORVO_LOG_INFO("[McpService] MCP Tool {}.{} gets clipped by number limit, need 1, remain {}", s.id,
                               t.name, limits.number - kept);
                continue;
            }
            names.insert(t.name);
            used += cost;
            ++kept;
        }
        std::erase_if(s.tools, [&names](const AgentExtensionTool& t) { return !names.contains(t.name); });
        out.push_back(std::move(s));
    }
    telemetry::ToolcallMcpEventParams payload{static_cast<std::int32_t>(initial_number),
                                              static_cast<std::int32_t>(initial_tokens), static_cast<std::int32_t>(kept),
                                              static_cast<std::int32_t>(used)};
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(turn.agent_context()),
                               telemetry::DrelmName::toolcall_mcp, payload);
    co_return out;
}

boost::asio::awaitable<std::expected<ide_command::ToolCommandResponse<std::vector<AgentExtension>>, ide_command::IdeCommandError>>
get_all_agent_extensions(chat::AgentContext context, ListAgentExtensionParams params,
                         std::optional<std::uint64_t> timeout_ms) {
    return ide_command::invoke_tool_command<std::vector<AgentExtension>>(
        std::move(context), std::string(cmd_get_all_agent_extensions), json::encode(params), timeout_ms);
}

boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> McpServiceImpl::list_mcp_servers(
    ListAgentExtensionParams request, const McpTurn& turn) {
    auto reply = co_await get_all_agent_extensions(turn.agent_context(), std::move(request),
                                                ide_command::default_command_timeout_ms);
    if (!reply) {
        CORVO_LOG_ERROR("[McpService] failed to list mcp servers: {}", reply.error().display());
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("[McpService] mcp server list: {}", list_text(reply->data));
    if (reply->data.empty()) co_return std::nullopt;
    co_return std::move(reply->data);
}

boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> McpServiceImpl::list_mcp_tools(const McpTurn& turn) {
    ListAgentExtensionParams request;
    AgentMcpConfig config;
    if (turn.agent_mcp_selection_mode() == McpSelectionMode::listed_only) {
        auto listed = turn.listed_agent_mcp_config();
        if (!listed) co_return std::nullopt;
        config = std::move(*listed);
        request.white_list = std::vector<std::string>{};
        for (const auto& r : config.relations)
            if (!r.excluded) request.white_list->push_back(r.server_id);
    } else {
        config = turn.agent_mcp_config();
        request.black_list = std::vector<std::string>{};
        for (const auto& r : config.relations)
            if (r.excluded) request.black_list->push_back(r.server_id);
    }
    request.timeout = 3000;
    auto reply = co_await get_all_agent_extensions(turn.agent_context(), std::move(request),
                                                ide_command::default_command_timeout_ms);
    if (!reply) {
        CORVO_LOG_ERROR("[McpService] failed to list mcp servers: {}", reply.error().display());
        co_return std::nullopt;
    }
    auto servers = std::move(reply->data);
    CORVO_LOG_INFO("[McpService] mcp raw: {}", list_text(servers));
    remove_disabled_tools(servers, config);
    CORVO_LOG_INFO("[McpService] mcp server list: {}", list_text(servers));
    auto clipped = co_await clip_mcp_tools(std::move(servers), turn);
    if (clipped.empty()) co_return std::nullopt;
    co_return clipped;
}

boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> McpServiceImpl::cap_mcp_tools(
    std::optional<std::vector<AgentExtension>> servers, const McpTurn& turn, AgentMcpConfig config) {
    if (!servers) co_return std::nullopt;
    std::vector<AgentExtension> list = std::move(*servers);
    std::set<std::string> ids;
    if (config.mode == McpSelectionMode::listed_only) {
        for (const auto& r : config.relations)
            if (!r.excluded) ids.insert(r.server_id);
        std::erase_if(list, [&ids](const AgentExtension& s) { return !ids.contains(s.id); });
    } else {
        for (const auto& r : config.relations)
            if (r.excluded) ids.insert(r.server_id);
        std::erase_if(list, [&ids](const AgentExtension& s) { return ids.contains(s.id); });
    }
    remove_disabled_tools(list, config);
    std::uint64_t cap = default_hard_cap;
    auto dynamic = co_await turn.dynamic_config();
    if (dynamic && dynamic->kesto_app.ai_features && dynamic->kesto_app.ai_features->mcp_tool_hard_cap)
        cap = *dynamic->kesto_app.ai_features->mcp_tool_hard_cap;
    apply_hard_cap(list, cap);
    bool skip = turn.is_model_decoupled();
    if (!skip) {
        if (auto model = turn.model_info(); model && model->extra_config) {
            bj::value extra = json::encode(*model->extra_config);
            if (const auto* o = extra.if_object()) {
                for (auto key : {"dynamic_tool_loading_search", "dynamic_tool_loading_filesystem"})
                    if (const auto* v = o->if_contains(key); v && v->is_bool() && v->get_bool()) skip = true;
            }
        }
    }
    if (!skip) list = co_await clip_mcp_tools(std::move(list), turn);
    co_return list;
}

boost::asio::awaitable<std::string> mcp_process_output(std::optional<std::uint64_t> threshold, std::string text) {
    std::string copy = text;
    auto saved = co_await save_large_toolcall_result(threshold, tool_name_as_str(ToolName::run_mcp), std::move(copy));
    if (saved) co_return persisted_output_text(*saved);
    co_return text;
}

}  // namespace corvo::toolcall
