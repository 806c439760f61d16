/*
 * Gives the roles their common steps, from agent configuration to tool box and run options. A tool
 * box starts with `role_tool_source`, is filled through a ToolBoxAssembly, and ends in
 * `finished_role_toolbox` or `finished_role_tools`, where a missing built-in tool first turns into
 * an error. Configurations that cannot be built are returned as creation errors, whereas the
 * optional extras, the Task tool and the per-model spec, are logged and left out. The coroutines
 * take their shared pointers by value, so what they read stays alive while they are suspended.
 */
#include "domain/agent_process_v3/common/utils/role_support.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_services.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>

#include <algorithm>

namespace corvo::agent_process_v3 {

namespace bj = boost::json;
namespace wf = agent_v3::workflow;

ToolSourceMaker catalogue_tool_source(std::shared_ptr<const framework::TypeRegistry> services) {
    // The maker can be called repeatedly: each call asks for the registry anew and gives the
    // source its own copy of the run configuration and a share in the services.
    return [services = std::move(services)](const V2RunTaskConfig& run_config) -> std::unique_ptr<RoleToolSource> {
        std::shared_ptr<const toolcall::ToolRegistry> builtin;
        // A registry failure does not stop the source from being made. `builtin` stays null,
        // catalogue tools still work, and each built-in lookup answers "is not registered", which
        // a required tool later carries to `finish`.
        if (auto registry = toolcall::tool_registry())
            builtin = std::move(*registry);
        else
            CORVO_LOG_ERROR("[toolbox] built-in tool list unavailable: {}", registry.error().display());
        return std::make_unique<CatalogueToolSource>(run_config, services, std::move(builtin));
    };
}

const model::ModelExtraConfig* extra_of(const wf::AgentEnvironment* env) {
    // The result points into the environment's model, so it must not be used after the environment
    // is gone.
    if (!env) return nullptr;
    const auto& extra = env->model().extra_config;
    return extra ? &*extra : nullptr;
}

wf::Created<wf::BuiltinAgentConfig> main_agent_config(std::string_view display_name, std::string_view id,
                                                      AgentType type, std::vector<std::string> sub_agents,
                                                      const agent::RoleTextLookup& texts) {
    // No definition key is passed, so the tool schema is taken as the entity holds it, while
    // `sub_agent_config` works its schema out from the definition's "params".
    auto entity = agent::new_builtin_agent_entity(std::string(display_name), std::string(id), type, true,
                                                  std::move(sub_agents), std::nullopt, false, texts);
    if (!entity) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(entity.error())));
    wf::BuiltinAgentConfig config;
    config.agent = std::move(entity->agent);
    config.agent_tool_schema = std::move(entity->tool_schema);
    config.main_agent = true;
    config.builder_based = false;
    return config;
}

std::expected<std::unique_ptr<RoleToolSource>, std::string> role_tool_source(const RoleDeps& deps,
                                                                             const V2RunTaskConfig& run_config) {
    // Calling an empty `std::function` would throw `std::bad_function_call`, so a maker that was
    // not set becomes an ordinary error text first.
    if (!deps.tool_source) return std::unexpected(std::string("no tool source for the role"));
    return deps.tool_source(run_config);
}

wf::Created<std::shared_ptr<framework::tool::ToolBox>> finished_role_toolbox(ToolBoxAssembly& box) {
    auto finished = box.finish();
    if (!finished) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(finished.error())));
    return std::move(*finished);
}

// Keeps the error as plain text, where `finished_role_toolbox` wraps it as a creation error. On
// success the box pointer is not handed back: the tools were added in place to the box the
// assembly was built over.
std::expected<void, std::string> finished_role_tools(ToolBoxAssembly& box) {
    auto finished = box.finish();
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
}

void add_ask_user_question_tool(ToolBoxAssembly& box, const wf::AgentEnvironment* env) {
    std::optional<chat::AskQuestionConfig> config;
    bool vond_mode = false;
    // Without an environment the settings stay absent, which `is_ask_user_question_enabled` reads
    // as no objection from the client; the model's switch then decides alone.
    if (env) {
        config = env->ask_question_config();
        vond_mode = env->is_vond_mode();
    }
    add_ask_user_question_tool(box, config, vond_mode);
}

void drop_finish_tools(std::vector<std::shared_ptr<framework::tool::Tool>>& tools) {
    // Matches the two names exactly, so "Complete" stays. Null entries are kept too; the test for
    // them only guards the call to `name()`.
    std::erase_if(tools, [](const auto& tool) {
        return tool && (tool->name() == "finish" || tool->name() == "agent_finish");
    });
}

wf::RunOptions role_run_options(const model::ModelExtraConfig* extra) {
    wf::RunOptions out;
    out.compaction_strategy = configured_compaction_strategy(extra);
    out.switch_1 = 1;
    out.switch_2 = 1;
    // `&&` binds tighter than `?:`, so the whole condition picks the value: 0 only when the
    // configuration exists and its switch is true, 1 when the configuration is null or the switch
    // is unset or false.
    out.dummy_tool_enabled = extra && extra->v3_disable_nfc_dummy_tool.value_or(false) ? 0 : 1;
    out.plan_mode_enabled = 0;
    out.switch_5 = 1;
    out.switch_10 = 1;
    return out;
}

wf::AgentToolDefinition role_tool_definition(std::string_view id, const wf::BuiltinAgentConfig& config) {
    wf::AgentToolDefinition out;
    out.name = std::string(id);
    out.agent_id = out.name;
    out.description = config.agent.description;
    out.parameters = config.agent_tool_schema;
    return out;
}

boost::asio::awaitable<bool> role_todo_enabled(std::shared_ptr<const framework::TypeRegistry> services,
                                               std::shared_ptr<const wf::AgentEnvironment> env) {
    if (!env) co_return false;
    // The lookup yields a pointer to the stored shared pointer, or null. Copying the shared
    // pointer out gives this coroutine its own hold on the service across the await.
    const auto* found = services ? services->try_get_global<std::shared_ptr<todo_list::TodoListService>>() : nullptr;
    std::shared_ptr<todo_list::TodoListService> service = found ? *found : nullptr;
    // The model is copied into shared ownership, so the awaited decision does not depend on a
    // reference into the environment.
    auto model = std::make_shared<const model::CustomModel>(env->model());
    co_return co_await todo_list_enabled(std::move(service), env->agent_context(), std::move(model));
}

std::string compaction_strategy_text(model::CumulativeCompactionStrategy strategy) {
    // A value without a described enumerator gives the empty text, the same as when no strategy is
    // configured.
    return boost::describe::enum_to_string(strategy, "");
}

std::string configured_compaction_strategy(const model::ModelExtraConfig* extra) {
    if (!extra || !extra->v3_vond_coder_cumulative_compaction_strategy) return {};
    return compaction_strategy_text(*extra->v3_vond_coder_cumulative_compaction_strategy);
}

std::expected<bj::value, std::string> params_schema(const bj::value& params, std::string_view key) {
    if (!params.is_string()) return params;
    boost::system::error_code ec;
    // The text {"type":"object"} stored as a string becomes an object here. The error code form of
    // `parse` reports a malformed text through `ec`, so it can be returned as an error naming the
    // key.
    bj::value parsed = bj::parse(params.get_string(), ec);
    if (ec) return std::unexpected("params of role definition " + std::string(key) + " are not JSON: " + ec.message());
    return parsed;
}

wf::Created<wf::BuiltinAgentConfig> sub_agent_config(const SubAgentIdentity& identity,
                                                     const agent::RoleTextLookup& texts) {
    auto entity = agent::new_builtin_agent_entity(std::string(identity.display_name), std::string(identity.id),
                                                  identity.type, false, {}, std::string(identity.definition_key),
                                                  false, texts);
    if (!entity) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(entity.error())));
    // The dereference relies on the entity carrying a role whenever a definition key was passed,
    // as it was above.
    const agent::AgentPromptInfo& info = *entity->role;
    // The empty object is the starting point for a definition without "params": under `completed`
    // it goes on to `build_agent_tool_schema`, under `as_given` the function fails before it is
    // used.
    bj::value schema = bj::object{};
    if (info.params) {
        auto given = params_schema(*info.params, identity.definition_key);
        if (!given) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(given.error())));
        schema = std::move(*given);
    } else if (identity.schema == SchemaRule::as_given) {
        return std::unexpected(agent_v3::AgentV3Error::creation("role definition " +
                                                                std::string(identity.definition_key) +
                                                                " gives no params"));
    }
    // Runs after any text has been parsed, so it completes the final JSON value; an `as_given`
    // schema passes by untouched.
    if (identity.schema == SchemaRule::completed) agent::build_agent_tool_schema(schema);
    wf::BuiltinAgentConfig out;
    out.agent = std::move(entity->agent);
    out.agent.unique_name = std::string(identity.id);
    out.agent_tool_schema = std::move(schema);
    out.main_agent = false;
    out.builder_based = false;
    return out;
}

boost::asio::awaitable<std::optional<agent::AgentPromptInfo>> per_model_agent_spec(
    std::shared_ptr<model::SharedModelManager> manager, std::shared_ptr<const wf::AgentEnvironment> env,
    std::uint8_t prompt_kind) {
    if (!manager || !env) co_return std::nullopt;
    // A reference is enough here: `env` is held by the coroutine itself, so the model outlives the
    // await below.
    const model::CustomModel& turn = env->model();
    std::optional<model::RawChatFunction> function;
    if (turn.raw_chat_function) function = turn.raw_chat_function->value;
    std::optional<model::VondCoderAgentPrompt> entry;
    {
        // The guard lives only in this block. The result is stored in `entry`, so the read lock is
        // released before the spec is examined.
        auto locked = co_await manager->read();
        entry = model::get_agent_prompt_config_for_model(*locked, env->agent_context(), function, turn.config_name,
                                                         turn.model_name, prompt_kind, turn.is_preset);
    }
    if (!entry || !entry->sub_agent_tool_prompt_info) co_return std::nullopt;
    const bj::object* spec = entry->sub_agent_tool_prompt_info->if_object();
    const bj::value* description = spec ? spec->if_contains("description") : nullptr;
    // A description is required, and a spec without one is dropped whole. "params" may be absent
    // or null, but if present as unreadable text they also discard the spec rather than leave it
    // half filled.
    if (!description || !description->is_string()) {
        CORVO_LOG_WARN("[toolbox] the model's agent tool spec of kind {} has no description", prompt_kind);
        co_return std::nullopt;
    }
    agent::AgentPromptInfo out;
    out.description = std::string(description->get_string());
    if (const bj::value* params = spec->if_contains("params"); params && !params->is_null()) {
        // The second argument only completes the error message, which then reads "params of role
        // definition of the model are not JSON".
        auto schema = params_schema(*params, "of the model");
        if (!schema) {
            CORVO_LOG_WARN("[toolbox] the model's agent tool spec of kind {}: {}", prompt_kind, schema.error());
            co_return std::nullopt;
        }
        out.params = std::move(*schema);
    }
    if (const bj::value* response = spec->if_contains("response")) out.response = *response;
    co_return out;
}

void add_task_tool(ToolBoxAssembly& box, const std::vector<std::shared_ptr<wf::CreatedAgent>>& sub_agents,
                   const std::shared_ptr<const framework::TypeRegistry>& services) {
    namespace tools = agent_v3::tools;
    std::vector<tools::TaskSubAgent> listed;
    for (const auto& sub : sub_agents) {
        if (!sub) continue;
        tools::TaskSubAgent entry;
        if (sub->config) {
            entry.name = sub->config->name();
            entry.description = sub->config->description();
        }
        if (const auto& as_tool = sub->tool_definition)
            entry.as_tool = framework::tool::ToolDeclaration{as_tool->name, as_tool->description, as_tool->note,
                                                             as_tool->tag, as_tool->parameters};
        // A sub-agent without a tool box leaves `tool_names` unset, which stays distinct from a
        // box that holds no tools. Repeated names are listed once, at their first position.
        if (sub->parts.toolbox) {
            std::vector<std::string> names;
            for (const auto& tool : sub->parts.toolbox->tools())
                if (tool && std::find(names.begin(), names.end(), tool->name()) == names.end())
                    names.push_back(tool->name());
            entry.tool_names = std::move(names);
        }
        listed.push_back(std::move(entry));
    }
    const tools::ToolCatalogueItem* item = tools::find_v3_tool(toolcall::ToolName::Task);
    tools::ToolCreationInput input;
    input.services = services;
    // This is a pointer to a local vector that ends with this function, so a tool may not hold on
    // to it after `create` returns.
    input.sub_agents = &listed;
    auto made = item ? item->create(input) : std::unexpected(std::string("not in the catalogue"));
    // Covers three cases: no catalogue entry, a creation error, and a success holding a null tool.
    // They are only logged here; a refusal by the box itself is recorded by
    // `ToolBoxAssembly::add_tool`.
    if (!made || !*made) {
        CORVO_LOG_WARN("[toolbox] {} left out: {}", tools::task_tool_name, made ? std::string("no tool") : made.error());
        return;
    }
    box.add_tool(std::move(*made));
}

std::string sub_agent_model_config_name(const model::CustomModel& model, std::string_view type_key,
                                        std::string_view fallback) {
    if (model.extra_config && model.extra_config->v3_sub_agent_model_config_names) {
        const auto& names = *model.extra_config->v3_sub_agent_model_config_names;
        // An entry that exists wins even if its name is empty; `fallback` serves only when the
        // configuration, the map or the key is absent.
        if (auto it = names.find(std::string(type_key)); it != names.end()) return it->second;
    }
    return std::string(fallback);
}

}  // namespace corvo::agent_process_v3
