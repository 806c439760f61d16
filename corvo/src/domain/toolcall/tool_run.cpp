#include "domain/toolcall/tool_run.hpp"

#include "domain/toolcall/tools/write_to_file.hpp"

#include "domain/dynamic_config/mb_config_source.hpp"
#include "infrastructure/branding/mask_brand.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include "corvo/base/held_secrets.hpp"
#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

std::string text_or_braces(const bj::value& v) {
    try {
        return json::to_text(v);
    } catch (const std::exception&) {
        return "{}";
    }
}

bj::value masked(const bj::value& v, const std::vector<branding::MbRule>& rules) {
    switch (v.kind()) {
        case bj::kind::string: return bj::string(branding::mask_brand_text(v.get_string(), rules));
        case bj::kind::array: {
            bj::array a;
            for (const auto& e : v.get_array()) a.push_back(masked(e, rules));
            return a;
        }
        case bj::kind::object: {
            bj::object o;
            for (const auto& kv : v.get_object()) o[kv.key()] = masked(kv.value(), rules);
            return o;
        }
        default: return v;
    }
}

// The brand-masking rules of the request's model, or nothing.
boost::asio::awaitable<std::optional<std::vector<branding::MbRule>>> mask_rules(const ToolcallServiceImpl* service,
                                                                                chat::AgentContext request,
                                                                                model::CustomModel model) {
    dynamic_config::DynamicMbConfigSource::Fetch fetch;
    if (service) fetch = service->dynamic_config();
    dynamic_config::DynamicMbConfigSource source(request, fetch);
    auto config = co_await branding::load_mask_brand_config(source, model.config_name);
    if (!config) co_return std::nullopt;
    co_return branding::brand_mask_rules(config->mb_rules);
}

std::string user_name_of(const chat::AgentContext& request) { return request.user_info.name; }

std::string char_prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

boost::asio::awaitable<ToolcallEntity> run_tool(RunToolInput in) {
    CORVO_LOG_INFO("[ToolcallService] Start run tool `{}`", in.tool_name);
    CORVO_LOG_DEBUG("[ToolcallService] Params: {}", json::masked_text(in.params));
    const auto start = std::chrono::steady_clock::now();
    telemetry::DrelmEvent event(start);
    if (!in.model) in.model = std::make_shared<const model::CustomModel>();

    std::string name = resolve_tool_name_alias(in.collect, in.tool_name).value_or(in.tool_name);
    auto rules = co_await mask_rules(in.collect.service.get(), *in.request, *in.model);
    bj::value params = rules ? masked(in.params, *rules) : in.params;

    ToolcallEntity entity = in.existing ? std::move(*in.existing)
                                        : new_toolcall_entity(in.toolcall_id, name, ToolcallStatus::running,
                                                              text_or_braces(params), "{}",
                                                              user_name_of(*in.request), in.caller_text);
    std::string error_code;
    in.collect.service->repository()->save_toolcall(entity, *in.map);

    auto context = build_toolcall_context(std::make_shared<const ToolcallEntity>(entity), in.request,
                                          in.collect.service, in.model, in.agent, in.caller,
                                          std::move(in.second_caller_value), in.code_b);
    {
        std::lock_guard lock(context->state->mutex);
        context->state->tool_name = name;
        context->state->tool_names = in.collect.tools;
        context->state->code_a = in.code_a;
        context->state->caller_text = in.caller_text;
    }
    auto tool = get_tool_by_name(in.collect, name);
    auto outcome = co_await tool->call(context, std::move(in.run_argument), params);
    // What a tool brings back may hold a secret of the process (a command's output, a file): it
    // is masked before anything shows, sends or stores it.
    if (!outcome) {
        error_code = outcome.error().telemetry_code();
        entity.result = json::to_json_text(
            make_toolcall_result(ToolcallStatus::failed, base::mask_held_secrets(outcome.error().display())));
        entity.status = ToolcallStatus::failed;
    } else {
        base::mask_held_secrets_in(*outcome);
        entity.result = text_or_braces(*outcome);
        entity.status = ToolcallStatus::running;
        if (const auto* o = outcome->if_object())
            if (const auto* s = o->if_contains("status"); s && s->is_string())
                entity.status = toolcall_status_from_text(s->get_string());
    }
    if (in.keep_running && entity.status == ToolcallStatus::success) entity.status = ToolcallStatus::running;

    auto parsed_result = format_toolcall_result(entity.result);
    auto parsed_params = format_toolcall_params(entity.params);
    auto shown_result = co_await tool->result_json(std::move(parsed_result));
    auto shown_params = co_await tool->params_json(std::move(parsed_params));
    auto display_rules = co_await mask_rules(in.collect.service.get(), *in.request, *in.model);
    entity.display_result = display_rules ? masked(shown_result, *display_rules) : std::move(shown_result);
    entity.display_params = display_rules ? masked(shown_params, *display_rules) : std::move(shown_params);
    in.collect.service->repository()->save_toolcall(entity, *in.map);

    telemetry::ToolcallEventParams payload{entity.id,
                                           entity.name,
                                           std::string(toolcall_status_text(entity.status)),
                                           in.model->model_name,
                                           error_code,
                                           telemetry::shell_execute_strategy_of(in.request->custom_params)};
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(*in.request),
                               telemetry::DrelmName::toolcall, payload);

    auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    CORVO_LOG_INFO("[ToolcallService] Run tool {} finished, status: {}, cost: {}ms", name,
                   toolcall_status_text(entity.status), cost);
    if (entity.status == ToolcallStatus::failed)
        CORVO_LOG_ERROR("[ToolcallService] Run tool {} failed, params: {}, result: {}", name,
                        json::masked_text(params), entity.result);
    else
        CORVO_LOG_DEBUG("[ToolcallService] Result: {}", entity.result);
    co_return entity;
}

ToolcallEntity save_toolcall_with_result(ToolcallEntity entity, const ToolCollect& collect, ToolcallMap& map) {
    if (!entity.result.empty()) entity.status = format_toolcall_result(entity.result).status;
    return collect.service->repository()->save_toolcall(entity, map);
}

std::optional<ToolcallEntity> replace_toolcall_info(const std::string& toolcall_id, std::string name,
                                                    ToolcallStatus status, const bj::value& params,
                                                    const bj::value& result, const ToolCollect& collect,
                                                    ToolcallMap& map) {
    CORVO_LOG_WARN("[ToolcallService] Replace toolcall info, toolcall_id: {}, toolcall_name: {}, status: {}",
                   toolcall_id, name, toolcall_status_text(status));
    std::vector<std::pair<std::string, std::string>> fields{{"name", std::move(name)},
                                                            {"status", std::string(toolcall_status_text(status))},
                                                            {"params", json::to_text(params)},
                                                            {"result", json::to_text(result)}};
    return collect.service->repository()->update_toolcall(toolcall_id, std::move(fields), map);
}

boost::asio::awaitable<ToolcallEntity> skip_tool(std::string tool_name, std::string caller_text,
                                                 std::optional<std::string> toolcall_id, bj::value params,
                                                 ToolCollect collect, std::shared_ptr<const chat::AgentContext> request,
                                                 SharedToolcallMap map) {
    CORVO_LOG_INFO("Skip run tool `{}`, params: {}", tool_name, json::masked_text(params));
    std::string name = resolve_tool_name_alias(collect, tool_name).value_or(tool_name);
    auto tool = get_tool_by_name(collect, name);
    auto skipped = make_toolcall_result(ToolcallStatus::skipped, std::nullopt, bj::object{});
    auto entity = new_toolcall_entity(toolcall_id, name, ToolcallStatus::skipped, text_or_braces(params), "",
                                      user_name_of(*request), caller_text);
    auto context = build_toolcall_context(std::make_shared<const ToolcallEntity>(entity), request, collect.service,
                                          std::make_shared<const model::CustomModel>(), nullptr, nullptr, nullptr, 0);
    std::string result_str = co_await tool->format_result(context, params, skipped);
    CORVO_LOG_INFO("[skip_tool] format_result returned: toolname={}, result_str_len={}, result_str_preview={}", name,
                   result_str.size(), char_prefix(result_str, 100));
    entity.result = json::to_json_text(skipped);
    auto parsed = json::parse_strict(entity.result, json::default_max_depth);
    if (parsed && parsed->value.is_object()) {
        parsed->value.get_object()["result_str"] = result_str;
        entity.result = json::to_text(parsed->value);
        entity.display_result = parsed->value;
        CORVO_LOG_INFO("[skip_tool] Updated toolcall.result: {}", bj::serialize(parsed->value));
    }
    collect.service->repository()->save_toolcall(entity, *map);
    CORVO_LOG_INFO("[skip_tool] Toolcall saved successfully");
    co_return entity;
}

boost::asio::awaitable<void> run_tool_hook(ToolHookInput in) {
    std::string name = resolve_tool_name_alias(in.collect, in.event.tool_name).value_or(in.event.tool_name);
    auto tool = get_tool_by_name(in.collect, name);
    if (!tool || !in.request) co_return;
    ToolcallEntity entity = in.record ? std::move(*in.record)
                                      : new_toolcall_entity(in.event.toolcall_id, name, ToolcallStatus::running,
                                                            text_or_braces(in.event.params), "{}",
                                                            user_name_of(*in.request), in.event.agent_run_id);
    auto model = in.model ? std::move(in.model) : std::make_shared<const model::CustomModel>();
    auto context = build_toolcall_context(std::make_shared<const ToolcallEntity>(std::move(entity)), in.request,
                                          in.collect.service, std::move(model), nullptr, std::move(in.caller), nullptr,
                                          0);
    in.event.tool_name = std::move(name);
    co_await tool->hook(std::move(context), std::move(in.event));
}

StreamingHandlers& default_streaming_handlers() {
    static StreamingHandlers handlers = [] {
        StreamingHandlers table;
        auto tools = make_stream_write_tools();
        if (!tools) {
            CORVO_LOG_ERROR("[ToolcallService] streaming write tools unavailable: {}", tools.error().display());
            return table;
        }
        for (auto& t : *tools) table.emplace(tool_name_as_str(t->definition().tool), t);
        return table;
    }();
    return handlers;
}

boost::asio::awaitable<void> stream_tool_call(StreamToolCallInput in) {
    std::string name = resolve_tool_name_alias(in.collect, in.tool_name).value_or(in.tool_name);
    std::string params_text = text_or_braces(in.params);
    std::string result_text = in.partial ? text_or_braces(*in.partial) : std::string("{}");
    auto entity = new_toolcall_entity(in.toolcall_id, name, ToolcallStatus::running, params_text, result_text,
                                      user_name_of(*in.request), in.second_caller_text);
    auto context = build_toolcall_context(std::make_shared<const ToolcallEntity>(entity), in.request,
                                          in.collect.service, in.model, in.agent, nullptr, nullptr, 2);
    std::shared_ptr<ToolLifecycle> handler;
    if (in.handlers) {
        if (auto it = in.handlers->find(name); it != in.handlers->end()) handler = it->second;
    } else {
        static std::mutex lock;
        std::lock_guard guard(lock);
        auto& table = default_streaming_handlers();
        if (auto it = table.find(name); it != table.end()) handler = it->second;
    }
    if (!handler) co_return;
    bj::value partial = in.partial ? std::move(*in.partial) : bj::value(nullptr);
    (void)co_await handler->lifecycle_dispatch(context, in.kind, std::move(in.params), std::move(partial));
}

boost::asio::awaitable<std::unordered_map<std::string, RenderedToolcall>> render_toolcall_results(
    std::vector<std::string> ids, ToolCollect collect, SharedToolcallMap map,
    std::shared_ptr<const chat::AgentContext> request, std::optional<bj::value> extra_config) {
    std::unordered_map<std::string, RenderedToolcall> out;
    const bj::value* save_config = nullptr;
    if (extra_config)
        if (const auto* o = extra_config->if_object()) save_config = o->if_contains("save_toolcall_result_config");
    for (auto& entity : collect.service->repository()->get_toolcalls(std::move(ids), *map)) {
        auto tool = get_tool_by_name(collect, entity.name);
        const auto& d = tool->definition();
        if (d.extra_flag) continue;
        RenderedToolcall r;
        r.toolcall_id = entity.id;
        r.name = d.tool == ToolName::unknown ? entity.name : d.name;
        auto context = build_toolcall_context(std::make_shared<const ToolcallEntity>(entity), request, collect.service,
                                              std::make_shared<const model::CustomModel>(), nullptr, nullptr, nullptr,
                                              0);
        r.result = format_toolcall_result(entity.result);
        r.params = format_toolcall_params(entity.params);
        if (r.result.status != ToolcallStatus::failed) {
            std::string text = co_await tool->format_result(context, r.params, r.result);
            CORVO_LOG_INFO("[ToolcallService] save_toolcall_result_config: {}",
                           save_config ? "Some(" + json::masked_text(*save_config) + ")" : std::string("None"));
            const bj::value* item = nullptr;
            if (save_config && save_config->is_object()) item = save_config->get_object().if_contains(r.name);
            CORVO_LOG_INFO("[ToolcallService] tool={}, save_config: {}", r.name,
                           item ? "Some(" + json::masked_text(*item) + ")" : std::string("None"));
            bool enabled = false;
            std::optional<std::uint64_t> threshold;
            if (item && item->is_object()) {
                const auto& o = item->get_object();
                if (const auto* e = o.if_contains("enable"); e && e->is_bool()) enabled = e->get_bool();
                if (const auto* t = o.if_contains("threshold"); t && t->is_uint64()) threshold = t->get_uint64();
                else if (t && t->is_int64() && t->get_int64() >= 0) threshold = static_cast<std::uint64_t>(t->get_int64());
            }
            if (!enabled) {
                CORVO_LOG_INFO("[ToolcallService] tool={}, save_enabled=false, skip save_large_toolcall_result", r.name);
            } else {
                text = co_await tool->process_output(threshold, std::move(text));
            }
            r.text = std::move(text);
        }
        std::string id = r.toolcall_id;
        out.insert_or_assign(std::move(id), std::move(r));
    }
    co_return out;
}

}  // namespace corvo::toolcall
