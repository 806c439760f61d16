#include "domain/toolcall/tools/run_mcp.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "infrastructure/context/context_store.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json.hpp>

namespace corvo::toolcall {

namespace bj = boost::json;
using agent_v3::tools::RunAgentExtensionResponseData;

namespace {

constexpr std::string_view agent_spec_prefix = "AgentSpec:";
constexpr std::size_t agent_spec_max_depth = 128;

const bj::string* item_text(const bj::value& item) {
    const auto* o = item.if_object();
    if (!o) return nullptr;
    const auto* type = o->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") return nullptr;
    const auto* text = o->if_contains("text");
    return text ? text->if_string() : nullptr;
}

using base::utf8::is_continuation;

std::uint64_t scalar_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

// The byte length of the first `count` scalar values.
std::size_t prefix_bytes(std::string_view text, std::uint64_t count) {
    std::size_t at = 0;
    for (std::uint64_t seen = 0; at < text.size(); ++at) {
        if (!is_continuation(static_cast<unsigned char>(text[at]))) {
            if (seen == count) break;
            ++seen;
        }
    }
    return at;
}

// The run mode recorded for the call, taken out of the store: under the call's id, else under
// the bare key.
std::optional<std::string> take_run_mode(const chat::AgentContext& request, const std::string& id) {
    if (!request.kv_store) return std::nullopt;
    auto take = [&](const std::string& key) -> std::optional<std::string> {
        std::lock_guard lock(request.kv_store->m);
        auto& values = request.kv_store->values;
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        std::string value = it->second.is_string() ? std::string(it->second.get_string()) : bj::serialize(it->second);
        values.erase(it);
        return value;
    };
    if (auto mode = take(std::string(context::history_run_mode_key) + id)) return mode;
    return take(std::string(context::history_run_mode_key));
}

}  // namespace

McpToolResult mcp_tool_result(std::optional<std::string> error_message,
                              std::optional<RunAgentExtensionResponseData> data) {
    McpToolResult r;
    r.status = ToolcallStatus::success;
    r.error_message = error_message.value_or("");
    if (data) {
        r.data = std::move(*data);
    } else {
        r.data.content = bj::array{};
    }
    return r;
}

std::vector<bj::value> extract_agent_specs(std::vector<bj::value>& content) {
    std::vector<bj::value> specs;
    std::erase_if(content, [&](const bj::value& item) {
        const bj::string* text = item_text(item);
        if (!text || !std::string_view(*text).starts_with(agent_spec_prefix)) return false;
        if (auto spec = json::parse_strict(std::string_view(*text).substr(agent_spec_prefix.size()), agent_spec_max_depth))
            specs.push_back(std::move(spec->value));
        return true;
    });
    return specs;
}

bool truncate_content_by_chars(std::vector<bj::value>& content, std::uint64_t budget) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const bj::string* text = item_text(content[i]);
        const std::uint64_t count = text ? scalar_count(*text) : 0;
        if (total + count <= budget) {
            total += count;
            continue;
        }
        const std::uint64_t left = budget - total;
        if (left > 0) {
            bj::value cut = content[i];
            std::string_view whole(*text);
            cut.as_object()["text"] = whole.substr(0, prefix_bytes(whole, left));
            content[i] = std::move(cut);
            content.resize(i + 1);
        } else {
            content.resize(i);
        }
        return true;
    }
    return false;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> RunMcpTool::call(SharedToolcallContext context,
                                                                                std::string, bj::value params) {
    // Arguments left out are an empty object.
    if (auto* o = params.if_object(); o && !o->contains("args")) (*o)["args"] = bj::object{};
    if (auto* a = params.if_array(); a && a->size() == 2) a->push_back(bj::object{});
    auto p = deserialize_tool_params<RunMcpServiceParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    ide_command::RunAgentExtensionParams request{p->server_name, p->tool_name, p->args};
    auto reply = co_await ide_command::run_agent_extension_command(context->request_context(), std::move(request));
    if (!reply) co_return std::unexpected(ToolcallError::mcp(p->server_name, p->tool_name, reply.error().display()));

    std::optional<RunAgentExtensionResponseData> data;
    std::optional<std::vector<bj::value>> render;
    bool truncated = false;
    if (reply->result) {
        RunAgentExtensionResponseData d;
        std::vector<bj::value> items;
        if (reply->result->content)
            if (const auto* list = reply->result->content->if_array()) items.assign(list->begin(), list->end());
        render = extract_agent_specs(items);
        std::uint64_t budget = default_run_mcp_result_max_char_count;
        if (auto model = context->model_handle(); model && model->extra_config)
            budget = model->extra_config->run_mcp_result_max_char_count.value_or(budget);
        truncated = truncate_content_by_chars(items, budget);
        if (truncated)
            CORVO_LOG_INFO("run_mcp truncated, limit={}", budget);
        d.content = bj::array(items.begin(), items.end());
        d.is_error = reply->result->is_error;
        data = std::move(d);
    }
    McpToolResult result = mcp_tool_result(std::nullopt, std::move(data));
    result.render = std::move(render);
    result.is_truncated = truncated;
    result.data.history_run_mode = take_run_mode(context->request_context(), context->toolcall_id()).value_or("manual");
    co_return json::encode(result);
}

// The model's text: the MCP server's content framed by 32 blanks on both sides.
boost::asio::awaitable<std::string> RunMcpTool::format_result(SharedToolcallContext, bj::value, ToolcallResult result) {
    if (result.status == ToolcallStatus::failed) co_return "run_mcp failed with error: " + result.error_message;
    auto data = json::from_value<RunAgentExtensionResponseData>(result.data);
    if (!data) co_return std::string();
    const std::string content = bj::serialize(data->content);
    if (data->is_error.value_or(false)) co_return "The MCP server responded with error: " + content;
    const std::string frame = "\n" + std::string(32, ' ');
    bj::object variables;
    variables["content"] = content;
    auto rendered = util::render_prompt_template(frame + "The MCP server responded with: {{ content }}" + frame,
                                                 bj::value(std::move(variables)));
    co_return rendered ? std::move(*rendered) : std::string();
}

}  // namespace corvo::toolcall
