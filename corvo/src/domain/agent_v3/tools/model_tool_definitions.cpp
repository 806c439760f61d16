/*
 * Looks up a tool's description and schema in the model catalogue for the agent scene and model of
 * the current call. The returned function passes each call to a coroutine that checks its inputs,
 * reads one prompt entry under the manager's lock and wraps it in a list of one declaration. Each
 * missing input ends in nothing, not in an error.
 */
#include "domain/agent_v3/tools/model_tool_definitions.hpp"

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/toolcall/tool_name.hpp"

#include <boost/json/object.hpp>

namespace corvo::agent_v3::tools {

namespace {

using Declarations = std::optional<std::vector<framework::tool::ToolDeclaration>>;

boost::asio::awaitable<Declarations> lookup(std::shared_ptr<model::SharedModelManager> manager,
                                            framework::tool::ToolContext context, std::string name) {
    if (!manager) co_return std::nullopt;
    const V2RunTaskConfig* config = context.extensions ? context.extensions->try_get_global<V2RunTaskConfig>() : nullptr;
    if (!config) co_return std::nullopt;
    // The scene is derived from the run's agent type and, with the model's names, selects the
    // prompt set to search.
    const auto scene = static_cast<model::RawChatFunction>(agent_scene_of(static_cast<std::uint8_t>(config->agent_type)));
    const toolcall::ToolName tool = toolcall::parse_tool_name(name);
    if (tool == toolcall::ToolName::unknown) co_return std::nullopt;
    const GenTaskContext& task = config->gen_task_context;
    // Declared outside the block so that the entry outlives the lock, which is held only for the
    // search and released before the declaration is built.
    std::optional<model::ToolPromptEntry> entry;
    {
        auto locked = co_await manager->read();
        entry = model::get_tool_prompt_for_model(*locked, task.agent_context, scene, task.model_info.config_name,
                                                 task.model_info.model_name, static_cast<std::uint8_t>(tool),
                                                 task.model_info.is_preset);
    }
    if (!entry) co_return std::nullopt;
    framework::tool::ToolDeclaration declaration;
    declaration.name = std::move(name);
    declaration.description = std::move(entry->description);
    declaration.note = std::move(entry->defer_loading_group_name);
    // An entry without parameters gets an empty object as its schema, not null.
    declaration.parameters = entry->params ? std::move(*entry->params) : boost::json::value(boost::json::object());
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(std::move(declaration));
    co_return out;
}

}  // namespace

RemoteToolDefinitions model_tool_definitions(std::shared_ptr<model::SharedModelManager> manager) {
    // The manager is copied into the coroutine's own parameters, so the lookup does not depend on
    // this closure staying alive.
    return [manager = std::move(manager)](framework::tool::ToolContext context, std::string name) {
        return lookup(manager, std::move(context), std::move(name));
    };
}

}  // namespace corvo::agent_v3::tools
