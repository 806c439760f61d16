#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/agent/turn_agent.hpp"
#include "domain/plan/prompt_render/render_prompt_v2.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>

namespace corvo::plan::prompt_render {

namespace {

bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::uint32_t char_count(std::string_view text) {
    return static_cast<std::uint32_t>(std::count_if(text.begin(), text.end(), is_lead_byte));
}

bool builds_runtime_environments(agent_v3::AgentType type) {
    return type == agent_v3::AgentType::ui_builder || type == agent_v3::AgentType::ui_builder_project_preparation ||
           type == agent_v3::AgentType::ui_builder_coding;
}

bool memento_mode_on(std::optional<chat::ShallowMementoType> mode) {
    return mode == chat::ShallowMementoType::enabled || mode == chat::ShallowMementoType::vond_enabled ||
           mode == chat::ShallowMementoType::dev_enabled;
}

}  // namespace

MementoTexts cut_memento(std::string_view memento, std::uint32_t limit) {
    MementoTexts out;
    out.origin_length = char_count(memento);
    if (out.origin_length <= limit) {
        out.text = std::string(memento);
    } else {
        std::uint32_t seen = 0;
        std::size_t end = memento.size();
        for (std::size_t i = 0; i < memento.size(); ++i) {
            if (!is_lead_byte(memento[i])) continue;
            if (seen == limit) {
                end = i;
                break;
            }
            ++seen;
        }
        out.text = std::string(memento.substr(0, end));
        out.cut = true;
    }
    out.cut_length = char_count(out.text);
    return out;
}

boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> render_system_prompt(
    model::SharedModelManager* manager, SystemPromptSources sources, SystemPromptRequest request) {
    PlanPromptContext c;
    c.render_id = util::cjk_ulid();
    const auto& entity = request.entity;
    const agent_v3::AgentType agent_type = entity ? entity->agent_type() : agent_v3::AgentType::builder;
    if (entity) c.agent_name = entity->agent_name();
    const std::shared_ptr<agent::AgentProvider> agent = entity ? entity->agent_provider() : nullptr;
    std::string finish_tool = request.finish_tool_name.value_or(
        agent ? std::string(agent::finish_tool_of(*agent, request.agent_mode)) : std::string("finish"));
    c.finish_tool_name = sources.tool_wire_name ? sources.tool_wire_name(finish_tool) : std::move(finish_tool);
    c.locale = util::language_name_for_locale(request.agent_context.language.value_or(""), "English");
    c.decoupled = entity && entity->is_model_decoupling_enabled();
    chat::SharedCustomModel model = entity ? entity->get_model_info() : nullptr;

    std::optional<std::string> custom_agent_prompt;
    if (entity) custom_agent_prompt = co_await entity->custom_agent_prompt();
    if (!c.decoupled) {
        std::string schema_template;
        if (manager && model) {
            auto locked = co_await manager->read();
            if (const auto* sets = lookup_remote_prompt_config(*locked, request.agent_context,
                                                               model_function_for_agent(agent_type),
                                                               model->config_name, model->model_name, model->is_preset))
                if (auto scene = sets->find(static_cast<std::uint8_t>(PromptTemplateScene::PlanV2));
                    scene != sets->end())
                    if (auto entry = scene->second.find(
                            static_cast<std::uint8_t>(prompt::PromptTemplatePart::ResponseYamlSchema));
                        entry != scene->second.end())
                        schema_template = entry->second;
        }
        if (schema_template.empty()) schema_template = default_response_schema();
        ResponseSchemaInputs inputs{c.finish_tool_name, c.agent_name, c.locale, not_allowed_concurrently_tools()};
        inputs.not_allow_concurrent_tools.push_back("write_to_file");
        if (sources.tool_wire_name)
            for (auto& name : inputs.not_allow_concurrent_tools) name = sources.tool_wire_name(name);
        auto schema = render_response_schema(schema_template, inputs);
        if (!schema) co_return std::unexpected(task::TaskExecError::system(std::move(schema.error())));
        c.response_schema = std::move(*schema);
    }

    c.custom_agent_prompt = std::move(custom_agent_prompt);
    if (!c.decoupled && model && model->extra_config && model->extra_config->v2_multi_agent_read_enable.value_or(false)) {
        const auto& blacklist = model->extra_config->v2_multi_agent_read_agent_blacklist;
        const std::string wire(agent_v3::agent_type_as_str(agent_type));
        c.enable_multi_agent_reader = !blacklist || std::ranges::find(*blacklist, wire) == blacklist->end();
    }

    c.workspace_folders = request.agent_context.workspace_folders.value_or(std::vector<std::string>{});
    for (auto& part : request.content) {
        if (const auto* text = std::get_if<chat::TextPart>(&part)) {
            if (c.user_message_text.empty()) c.user_message_text = *text->text_content;
        } else {
            c.image_parts.push_back(std::move(part));
        }
    }
    c.tool_list = std::move(request.tool_texts.tool_list);
    c.available_tool_names = std::move(request.tool_texts.available_tool_names);
    c.render_context = std::move(request.render_context);
    c.carried_records = std::move(request.carried_records);
    c.parent_agent_instruction = std::move(request.parent_agent_instruction);
    c.native_function_call = request.native_function_call;
    c.enable_parallel_tool_calling = request.enable_parallel_tool_calling;
    c.user_message_simplify = request.user_message_simplify;
    c.enable_todo_list = request.todo_flags[0];
    c.empty_todo_list = request.todo_flags[1];
    c.is_user_clear_todo_list = request.todo_flags[2];
    c.is_not_updated_todo_list_recently = request.todo_flags[3];
    c.plan_mode_triggered = request.plan_mode_triggered;
    c.workspace_context = std::move(request.workspace_context);
    c.agent_type = agent_type;

    if (!c.decoupled)
        c.use_session_context = base::read_env(base::env::enable_use_session_context).as_bool() ||
                                (model && model::extra_setting(*model, &model::ModelExtraConfig::v2_use_session_context)
                                              .value_or(false));
    if (builds_runtime_environments(agent_type)) {
        c.init_env_enabled = true;
        if (auto environments = entity->runtime_environment_list()) {
            c.actived_environments = toolcall::render_runtime_environment_hint(environments->actived_environments);
            std::string supported;
            for (const auto& e : environments->supported_environments) {
                if (!supported.empty()) supported += "\n";
                supported += "- " + e.name + ": tls";
            }
            c.supported_environments = std::move(supported);
        }
    }
    if (base::read_env(base::env::disable_prompt_selected_code).as_bool())
        c.disable_prompt_selected_code = true;
    else if (sources.prompt_selected_code)
        c.disable_prompt_selected_code = (co_await sources.prompt_selected_code(request.agent_context)).value_or(false);
    if (sources.rules) c.rules = co_await sources.rules(request.agent_context);
    if (sources.memory_info) c.memory_info = co_await sources.memory_info(request.agent_context);
    if (request.mcp_servers && !c.native_function_call) {
        std::string list, names;
        for (const auto& server : *request.mcp_servers) {
            if (!list.empty()) list += "\n";
            list += server.description;
            if (!server.enabled) continue;
            if (!names.empty()) names += ",";
            names += server.name;
        }
        c.mcp_server_list = std::move(list);
        c.mcp_server_name_list = std::move(names);
    }
    if (!c.decoupled && !c.native_function_call && request.sub_agents && agent) {
        model::CustomModel run_model = model ? *model : model::CustomModel();
        if (!agent->member_agents(request.agent_context, run_model.extra_config).empty()) {
            auto run = agent::plain_run_context(request.agent_context, std::move(run_model), nullptr, manager);
            c.sub_agents = co_await agent->members_block(std::move(run));
        }
    }
    if (entity && memento_mode_on(entity->smt())) {
        c.shallow_memento_enabled = true;
        if (sources.project_memento) {
            auto memento = co_await sources.project_memento(request.agent_context);
            if (!memento) co_return std::unexpected(task::TaskExecError::system(std::move(memento.error())));
            if (*memento) {
                auto cut = cut_memento(**memento);
                c.project_memento = std::move(cut.text);
                c.project_memento_origin_length = cut.origin_length;
                c.project_memento_cut_length = cut.cut_length;
                c.project_memento_cut = cut.cut;
            }
        }
    }
    c.refresh_project_memento_mode =
        c.shallow_memento_enabled && entity && entity->refresh_project_memento().value_or(false);
    c.render_limit = std::make_pair(std::uint64_t{999999}, true);
    co_return c;
}

boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>> prepare_system_prompt(
    model::SharedModelManager* manager, SystemPromptSources sources, PrepareSystemPromptRequest request) {
    SystemPromptRequest& system = request.system;
    const bool decoupled = system.entity && system.entity->is_model_decoupling_enabled();
    system.tool_texts = ToolTexts{};
    if (!decoupled && sources.tool_texts)
        system.tool_texts = co_await sources.tool_texts(system.agent_context, system.entity, std::move(request.tools));
    system.plan_mode_triggered = false;
    auto rendered = co_await render_system_prompt(manager, std::move(sources), std::move(system));
    co_return rendered;
}

boost::asio::awaitable<std::expected<RenderedPlanPrompt, std::string>> PlanPromptRenderServiceImpl::render_with_options(
    RenderWithOptionsRequest request) {
    auto rendered = co_await prompt_render::render_with_options(manager_, std::move(request));
    co_return rendered;
}

boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>>
PlanPromptRenderServiceImpl::prepare_system_prompt(PrepareSystemPromptRequest request) {
    auto prepared = co_await prompt_render::prepare_system_prompt(manager_, sources_, std::move(request));
    co_return prepared;
}

boost::asio::awaitable<std::expected<PlanPromptContext, task::TaskExecError>>
PlanPromptRenderServiceImpl::render_system_prompt(SystemPromptRequest request) {
    auto rendered = co_await prompt_render::render_system_prompt(manager_, sources_, std::move(request));
    co_return rendered;
}

}  // namespace corvo::plan::prompt_render
