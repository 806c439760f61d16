#include "domain/toolcall/toolcall_service.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_status.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <set>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

std::uint32_t crc32_ieee(std::string_view a, std::string_view b, std::string_view c) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i;
            for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
            t[i] = v;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto part : {a, b, c})
        for (unsigned char ch : part) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The closest ASCII letters of the Latin letters with marks; "[?]" for a character without one.
std::string transliterate(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const auto step = base::utf8::step(text, i);
        const char32_t cp = step.code_point;
        i += step.length;
        static constexpr std::string_view latin1 =
            "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";  // U+00C0 .. U+00FF
        static constexpr std::string_view ext_a =
            "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
        if (cp == 0xC6) out += "AE";
        else if (cp == 0xE6) out += "ae";
        else if (cp == 0xDF) out += "ss";
        else if (cp == 0x152) out += "OE";
        else if (cp == 0x153) out += "oe";
        else if (cp >= 0xC0 && cp <= 0xFF && latin1[cp - 0xC0] != 'x' && latin1[cp - 0xC0] != '/') out += latin1[cp - 0xC0];
        else if (cp >= 0x100 && cp < 0x100 + ext_a.size()) out += ext_a[cp - 0x100];
        else if (cp == 0xA0 || cp == 0x3000) out += ' ';
        else out += "[?]";
    }
    return out;
}

std::string sanitize(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '-';
        if (!ok) ch = '_';
    }
    return out;
}

// The sanitising counts characters, not bytes: multi-byte characters become one "_" each.
std::string sanitize_chars(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = base::utf8::step(text, i).length;
        out += len == 1 ? sanitize(text.substr(i, 1)) : std::string("_");
        i += len;
    }
    return out;
}

std::shared_ptr<ModelConfigReader> reader_or_default(std::shared_ptr<ModelConfigReader> reader) {
    return reader ? std::move(reader) : default_model_config_reader();
}

}  // namespace

// ---- collects and lookups ----

SharedTool get_tool_by_name(const ToolCollect& collect, std::string_view name) {
    // The diagnostics read after a finish is the loop's own: no turn offers it to the model.
    if (name == "special_get_diagnostics_after_finish") return collect.registry->diagnostics_after_finish();
    auto it = collect.tool_map.find(std::string(name));
    if (it == collect.tool_map.end()) return collect.registry->unknown();
    return it->second;
}

std::optional<std::string> resolve_tool_name_alias(const ToolCollect& collect, std::string_view name) {
    if (collect.tool_map.empty()) return std::nullopt;
    auto it = collect.tool_map.find(std::string(name));
    if (it == collect.tool_map.end()) return std::nullopt;
    return tool_name_as_str(it->second->definition().tool);
}

ToolcallServiceImpl::ToolcallServiceImpl(std::shared_ptr<ToolcallRepository> repository,
                                         std::shared_ptr<ApplyOperations> apply,
                                         std::shared_ptr<snapshot::AgentSnapshotService> snapshots,
                                         std::shared_ptr<CommandMemory> memory, std::shared_ptr<ckg::CKGService> ckg,
                                         std::shared_ptr<TodoListService> todo,
                                         std::shared_ptr<DiagnosticService> diagnostics,
                                         std::shared_ptr<user_configuration::ConfigurationService> configuration,
                                         std::shared_ptr<web_search::SearchService> search)
    : repository_(std::move(repository)),
      apply_(std::move(apply)),
      snapshots_(std::move(snapshots)),
      memory_(std::move(memory)),
      ckg_(std::move(ckg)),
      todo_(std::move(todo)),
      diagnostics_(std::move(diagnostics)),
      configuration_(std::move(configuration)),
      search_(std::move(search)),
      dynamic_config_([](const chat::AgentContext& context) {
          return dynamic_config::get_dynamic_config_with_fetch(context);
      }) {}

std::shared_ptr<ToolcallServiceImpl> ToolcallServiceImpl::self() {
    try {
        return shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return nullptr;
    }
}

std::shared_ptr<ShallowMementoService> ToolcallServiceImpl::memento_service() {
    return memento_.get_or_set([] { return std::make_shared<FixedShallowMementoLimit>(); });
}

std::shared_ptr<CoreMemoryToolService> ToolcallServiceImpl::core_memory_service() {
    return core_memory_.get_or_set([] { return std::make_shared<UnavailableCoreMemoryToolService>(); });
}

std::expected<ToolCollect, ToolcallError> ToolcallServiceImpl::get_tool_collect(std::vector<ToolName> tools) {
    base::Span span("get_tool_collect");
    auto registry = tool_registry();
    if (!registry) return std::unexpected(registry.error());
    ToolCollect c;
    c.registry = *registry;
    c.service = self();
    std::optional<std::vector<SharedTool>> wrapped;
    for (auto t : tools) {
        auto tool = (*registry)->find(tool_name_text(t));
        if (!tool) {
            if (!wrapped) wrapped = wrapped_tools();
            for (const auto& w : *wrapped)
                if (w->definition().tool == t) tool = w;
        }
        if (!tool) continue;
        const auto& d = tool->definition();
        c.tool_map[tool_name_as_str(d.tool)] = tool;
        c.tool_map[d.name] = tool;
    }
    c.tools = std::move(tools);
    return c;
}

void ToolcallServiceImpl::set_wrapped_tools(WrappedToolsMaker make) {
    std::lock_guard lock(wrapped_mutex_);
    make_wrapped_ = std::move(make);
    wrapped_.reset();
}

std::vector<SharedTool> ToolcallServiceImpl::wrapped_tools() {
    WrappedToolsMaker make;
    {
        std::lock_guard lock(wrapped_mutex_);
        if (wrapped_) return *wrapped_;
        make = make_wrapped_;
    }
    std::vector<SharedTool> made = make ? make() : std::vector<SharedTool>{};
    std::lock_guard lock(wrapped_mutex_);
    if (!wrapped_) wrapped_ = std::move(made);
    return *wrapped_;
}

void ToolcallServiceImpl::set_streaming_wrapped_tools(WrappedToolsMaker make) {
    std::lock_guard lock(wrapped_mutex_);
    make_streaming_ = std::move(make);
}

StreamingToolList ToolcallServiceImpl::streaming_tool_list() {
    StreamingToolList list;
    auto add = [&](SharedTool tool) {
        if (!tool) return;
        if (auto lifecycle = std::dynamic_pointer_cast<ToolLifecycle>(tool))
            list.handlers.emplace(tool_name_as_str(tool->definition().tool), std::move(lifecycle));
        list.tools.push_back(std::move(tool));
    };
    if (auto registry = tool_registry(); registry && *registry) {
        add((*registry)->find(ToolName::write_to_file));
        add((*registry)->find(ToolName::write_to_product_document));
    }
    WrappedToolsMaker make;
    {
        std::lock_guard lock(wrapped_mutex_);
        make = make_streaming_;
    }
    if (make)
        for (auto& tool : make()) add(std::move(tool));
    return list;
}

std::expected<ToolCollect, ToolcallError> ToolcallServiceImpl::get_tool_collect_by_tools(std::vector<SharedTool> tools) {
    base::Span span("get_tool_collect_by_tools");
    auto registry = tool_registry();
    if (!registry) return std::unexpected(registry.error());
    ToolCollect c;
    c.registry = *registry;
    c.service = self();
    for (auto& tool : tools) {
        const auto& d = tool->definition();
        c.tool_map[tool_name_as_str(d.tool)] = tool;
        c.tool_map[d.name] = tool;
        c.tools.push_back(d.tool);
    }
    return c;
}

std::expected<ToolCollect, ToolcallError> ToolcallServiceImpl::get_tool_collect_by_tools_for_cloud(
    std::vector<SharedTool> tools) {
    base::Span span("get_tool_collect_by_tools_for_cloud");
    auto registry = tool_registry();
    if (!registry) return std::unexpected(registry.error());
    ToolCollect c;
    c.registry = *registry;
    c.service = self();
    for (auto& tool : tools) {
        const auto& d = tool->definition();
        std::string wire = tool_name_as_str(d.tool);
        c.tool_map[wire] = tool;
        if (d.name != wire && !c.tool_map.contains(d.name)) c.tool_map[d.name] = tool;
        c.tools.push_back(d.tool);
    }
    return c;
}

std::string ToolcallServiceImpl::get_tool_name(ToolName tool) {
    auto registry = tool_registry();
    if (!registry) return {};
    auto found = (*registry)->find(tool_name_text(tool));
    return found ? found->definition().name : std::string();
}

std::string ToolcallServiceImpl::convert_toolcall_result_text(std::vector<std::string> ids, const ToolcallMap& map) {
    std::string out;
    for (const auto& [id, text] : convert_toolcall_result(std::move(ids), map)) out += text;
    return out;
}

std::optional<bj::object> ToolcallServiceImpl::toolcall_extra_info(std::string_view tool_name,
                                                                   const std::optional<std::vector<AgentExtension>>& servers,
                                                                   bj::value params) {
    if (tool_name != "run_mcp" || !servers) return std::nullopt;
    const auto* o = params.if_object();
    const auto* server = o ? o->if_contains("server_name") : nullptr;
    if (!server || !server->is_string()) return std::nullopt;
    for (const auto& s : *servers)
        if (s.id == server->get_string()) return bj::object{{"mcp_label", s.label}};
    return std::nullopt;
}

std::shared_ptr<ToolcallService> ToolcallServiceImpl::to_shared() {
    auto copy = std::make_shared<ToolcallServiceImpl>(repository_, apply_, snapshots_, memory_, ckg_, todo_,
                                                      diagnostics_, configuration_, search_);
    if (auto m = memento_.peek()) copy->memento_.set_if_empty(std::move(m));
    if (auto c = core_memory_.peek()) copy->core_memory_.set_if_empty(std::move(c));
    copy->dynamic_config_ = dynamic_config_;
    return copy;
}

boost::asio::awaitable<CheckResultOutcome> ToolcallServiceImpl::check_result(chat::AgentContext context,
                                                                             std::string toolcall_id) {
    base::Span span("check_result");
    auto command_id = memory_->command_id_of(context, toolcall_id);
    if (!command_id) co_return CheckResultOutcome{std::nullopt, ToolcallStatus::running};
    ide_command::CheckCommandStatusParams params{*command_id, 1000, "bottom"};
    auto reply = co_await ide_command::invoke_check_run_command_status_command(context, params);
    if (!reply) {
        std::string text = "Check command status failed with unexpected error: " + reply.error().display();
        CORVO_LOG_ERROR("{}", text);
        co_return CheckResultOutcome{bj::value(text), ToolcallStatus::failed};
    }
    auto converted = convert_command_status_response(*reply);
    co_return CheckResultOutcome{std::move(converted.result),
                                 converted.still_running ? ToolcallStatus::running : converted.status};
}

// ---- MCP names and the tool lists ----

McpToolName build_mcp_tool_name(std::string_view server_label, std::string_view tool_name) {
    std::string s = sanitize_chars(transliterate(server_label));
    std::string t = sanitize_chars(transliterate(tool_name));
    std::string name = "mcp_" + s + "_" + t;
    if (name.size() <= 64) return {std::move(name), std::move(s), std::move(t)};
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", crc32_ieee(server_label, "|", tool_name));
    std::string h(hex, 4);
    std::size_t d = 0;
    if (!s.empty()) {
        d = s.size() * 54 / (s.size() + t.size());
        if (d == 0) d = 1;
        d = std::min(d, s.size());
    }
    std::size_t tl = std::min(t.size(), 54 - d);
    std::string sp = s.substr(0, d);
    std::string tp = t.substr(0, tl) + "_" + h;
    return {"mcp_" + sp + "_" + tp, sp, tp};
}

std::string mcp_server_tool_prefix(std::string_view server_label) {
    return "mcp_" + build_mcp_tool_name(server_label, "").server_part;
}

boost::asio::awaitable<LlmToolList> build_llm_tool_list(ToolCollect collect, ToolPromptSelection selection,
                                                        model::CustomModel model,
                                                        std::optional<std::vector<AgentExtension>> mcp_servers,
                                                        std::optional<std::vector<AgentAsTool>> agents,
                                                        SchemaCleaner clean, std::shared_ptr<ModelConfigReader> reader) {
    auto view = co_await reader_or_default(std::move(reader))->read();
    LlmToolList out;
    std::set<std::string> taken;
    for (auto t : collect.tools) {
        auto tool = get_tool_by_name(collect, tool_name_text(t));
        const auto& d = tool->definition();
        if (d.extra_flag || !taken.insert(d.name).second) continue;
        auto prompt = get_tool_prompt(d, model, selection, view.get());
        LlmTool entry;
        entry.function = {d.name, std::move(prompt.description), std::move(prompt.params)};
        out.tools.push_back(std::move(entry));
    }
    auto cleaned = [&clean](bj::value schema) { return clean ? clean(std::move(schema)) : schema; };
    if (mcp_servers) {
        for (const auto& server : *mcp_servers) {
            for (const auto& tool : server.tools) {
                auto name = build_mcp_tool_name(server.label, tool.name);
                if (out.mcp_tools.contains(name.name)) {
                    CORVO_LOG_WARN("MCP tool name {} already exists, skip. (id: {}, label: {}, tool_name: {})",
                                   name.name, server.id, server.label, tool.name);
                    continue;
                }
                out.mcp_tools.emplace(name.name, std::pair{server.id, tool.name});
                LlmTool entry;
                std::optional<std::string> description;
                if (!tool.description.empty()) description = tool.description;
                entry.function = {name.name, std::move(description), cleaned(tool.input_schema)};
                out.tools.push_back(std::move(entry));
            }
        }
    }
    if (agents) {
        for (const auto& agent : *agents) {
            std::string name = "agent_" + sanitize_chars(agent.name);
            if (out.agent_tools.contains(name)) {
                CORVO_LOG_WARN("AGENT name {} already exists, skip. (id: {}, agent_name: {})", name, agent.id,
                               agent.name);
                continue;
            }
            out.agent_tools.emplace(name, std::pair{agent.name, agent.id});
            LlmTool entry;
            entry.function = {name, agent.description, cleaned(agent.parameters)};
            out.tools.push_back(std::move(entry));
        }
    }
    if (!out.tools.empty()) out.tools.back().cache_control = history_v2::LLMCacheControl{};
    co_return out;
}

namespace {

// Builds the prompt items of the tools in [first, last) into their slots. Everything it points to
// outlives the job: the caller awaits every job before it returns.
struct ToolPromptJob {
    const ToolCollect* collect;
    const ToolPromptSelection* selection;
    const model::CustomModel* model;
    const ModelConfigView* view;
    std::vector<std::optional<ToolPromptItem>>* slots;
    std::size_t first;
    std::size_t last;

    bool operator()() const {
        for (std::size_t i = first; i < last; ++i) {
            auto tool = get_tool_by_name(*collect, tool_name_text(collect->tools[i]));
            const auto& d = tool->definition();
            if (d.extra_flag) continue;
            auto prompt = get_tool_prompt(d, *model, *selection, view);
            bj::object o{{"description", prompt.description}, {"name", d.name}, {"params", prompt.params}};
            (*slots)[i] = ToolPromptItem{d.name, "<tool>\n" + json::to_text(o) + "\n</tool>", d.further_text_a};
        }
        return true;
    }
};

}  // namespace

boost::asio::awaitable<std::vector<ToolPromptItem>> build_tool_prompt_list(ToolCollect collect,
                                                                           ToolPromptSelection selection,
                                                                           model::CustomModel model,
                                                                           std::shared_ptr<ModelConfigReader> reader) {
    CORVO_LOG_INFO("start build tool");
    auto view = co_await reader_or_default(std::move(reader))->read();
    const std::size_t count = collect.tools.size();
    std::vector<std::optional<ToolPromptItem>> slots(count);
    // The items are built on the blocking pool, a share of the tools per worker, in input order.
    const std::size_t workers = std::clamp<std::size_t>(base::usable_cpus(), 1, std::max<std::size_t>(count, 1));
    const std::size_t per_worker = (count + workers - 1) / workers;
    auto strand = base::group_strand(co_await boost::asio::this_coro::executor);
    using Op = decltype(boost::asio::co_spawn(strand, base::run_blocking(std::declval<ToolPromptJob&>()), boost::asio::deferred));
    std::vector<Op> ops;
    for (std::size_t first = 0; first < count; first += per_worker) {
        ToolPromptJob job{&collect, &selection, &model, view.get(), &slots, first, std::min(count, first + per_worker)};
        ops.push_back(boost::asio::co_spawn(strand, base::run_blocking(std::move(job)), boost::asio::deferred));
    }
    if (!ops.empty()) {
        auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
        auto [order, thrown, built] = co_await base::await_on(
            strand, group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable));
        for (const auto& e : thrown)
            if (e) std::rethrow_exception(e);
    }
    std::vector<ToolPromptItem> out;
    std::set<std::string> taken;
    for (auto& item : slots)
        if (item && taken.insert(item->name).second) out.push_back(std::move(*item));
    CORVO_LOG_INFO("finish build tool");
    co_return out;
}

boost::asio::awaitable<bool> model_feature_flag(std::string model_name, chat::AgentContext context,
                                                std::optional<bool> known_flag, bool fallback,
                                                std::shared_ptr<ModelConfigReader> reader) {
    if (known_flag) co_return *known_flag;
    auto view = co_await reader_or_default(std::move(reader))->read();
    co_return view->model_flag(context, model_name, fallback).value_or(false);
}

Toolcall toolcall_record_of(const ToolcallEntity& entity, std::string agent_run_id) {
    Toolcall t;
    t.toolcall_id = entity.id;
    t.name = entity.name;
    t.status = entity.status;
    t.params = entity.params;
    t.result = entity.result;
    t.params_for_message = entity.display_params;
    t.result_for_message = entity.display_result;
    t.created_by = entity.context_text;
    t.agent_run_id = std::move(agent_run_id);
    return t;
}

}  // namespace corvo::toolcall
