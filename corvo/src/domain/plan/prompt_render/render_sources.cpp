#include "domain/plan/prompt_render/render_sources.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/toolcall_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan::prompt_render {

namespace asio = boost::asio;

namespace {

// The IDE's answer on the prompt-selected-code switch, waited for at most this long.
constexpr std::uint64_t dynamic_config_limit_ms = 1000;

}  // namespace

SystemPromptSources render_sources(std::shared_ptr<toolcall::ToolcallService> toolcalls,
                                   std::shared_ptr<memory::ShallowMementoService> memento,
                                   std::shared_ptr<memory::MemoryServiceImpl> commands,
                                   std::shared_ptr<rules::RuleServiceRegistry> rules) {
    SystemPromptSources sources;
    if (rules)
        sources.rules = [rules](chat::AgentContext context)
            -> asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
            auto index = co_await rules->get_project_rule_service(std::move(context));
            if (!index) co_return std::nullopt;
            auto [global, workspace] = index->get_rule_texts();
            co_return std::make_pair(workspace.value_or(std::string()), std::move(global));
        };
    if (commands)
        sources.memory_info = [commands](chat::AgentContext context) -> asio::awaitable<std::string> {
            co_await commands->prune_finished_commands(context);
            auto text = co_await commands->render_background_commands(std::move(context));
            co_return text.value_or("");
        };
    sources.prompt_selected_code = [](chat::AgentContext context) -> asio::awaitable<std::optional<bool>> {
        auto fetched = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context),
                                                                              dynamic_config_limit_ms);
        if (!fetched || !fetched->kesto_app.ai_features) co_return std::nullopt;
        co_return fetched->kesto_app.ai_features->disable_prompt_selected_code;
    };
    if (memento)
        sources.project_memento = [memento](chat::AgentContext context)
            -> asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
            auto found = co_await memento->get_memento(std::move(context));
            if (!found) co_return std::unexpected(std::move(found.error()));
            if (!*found) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::move((*found)->memento));
        };
    if (!toolcalls) return sources;
    sources.tool_wire_name = [toolcalls](std::string_view name) {
        const auto tool = toolcall::parse_tool_name(name);
        if (tool == toolcall::ToolName::unknown) return std::string(name);
        return toolcalls->get_tool_name(tool);
    };
    sources.tool_texts = [toolcalls](chat::AgentContext, chat::SharedChatContextEntity entity,
                                     std::vector<std::string> names) -> asio::awaitable<ToolTexts> {
        std::vector<toolcall::ToolName> tools;
        for (const auto& name : names) {
            const auto tool = toolcall::parse_tool_name(name);
            if (tool == toolcall::ToolName::unknown)
                CORVO_LOG_WARN("[PlanPromptRenderServiceImpl] tool {} has no prompt", name);
            else
                tools.push_back(tool);
        }
        auto collect = toolcalls->get_tool_collect(std::move(tools));
        if (!collect) {
            CORVO_LOG_ERROR("[PlanPromptRenderServiceImpl] build_tool_texts: {}", collect.error().display());
            co_return ToolTexts{};
        }
        auto model = entity ? entity->get_model_info() : nullptr;
        model::CustomModel current = model ? *model : model::CustomModel{};
        toolcall::ToolPromptSelection selection;
        auto items = co_await toolcall::build_tool_prompt_list(std::move(*collect), std::move(selection),
                                                               std::move(current));
        std::vector<std::pair<std::string, std::string>> described;
        for (auto& item : items) {
            std::string text = std::move(item.text);
            if (!item.further_text.empty()) text += "\n" + item.further_text;
            described.emplace_back(std::move(item.name), std::move(text));
        }
        co_return build_tool_texts(described);
    };
    return sources;
}

}  // namespace corvo::plan::prompt_render
