#include "domain/agent_v3/types/run_config.hpp"

#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/model/prompt_lookup.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace corvo::agent_v3 {

namespace {

model::RawChatFunction scene_of(const model::CustomModel& model) {
    return model.raw_chat_function ? model::RawChatFunction(*model.raw_chat_function) : model::RawChatFunction::builder;
}

// One switch of the model's record, read under the manager's lock.
boost::asio::awaitable<bool> read_switch(model::SharedModelManager& manager, chat::AgentContext context,
                                         model::CustomModel model, bool with_placeholder,
                                         std::optional<bool> model::ConfigExtraConfig::*member) {
    std::optional<model::ConfigExtraConfig> record;
    {
        auto locked = co_await manager.read();
        record = model_switch_record(*locked, context, model, with_placeholder);
    }
    co_return record && ((*record).*member).value_or(false);
}

}  // namespace

std::string_view core_memory_type_text(CoreMemoryType type) { return boost::describe::enum_to_string(type, ""); }

bool run_switch_is_on(const std::optional<std::string>& value) {
    if (!value || value->empty()) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower != "0" && lower != "f" && lower != "false";
}

bool run_switch_on(base::EnvVar var) { return run_switch_is_on(base::read_env(var).value); }

std::optional<model::ConfigExtraConfig> model_switch_record(const model::ModelManager& manager,
                                                            const chat::AgentContext& context,
                                                            const model::CustomModel& model, bool with_placeholder) {
    const auto& flags = manager.maps.model_flags;
    const model::RawChatFunction function = scene_of(model);
    if (auto it = flags.find(model::model_config_key(context, function, model.config_name, model.is_preset));
        it != flags.end())
        return it->second;
    if (!with_placeholder || model.is_preset) return std::nullopt;
    if (auto it = flags.find(
            model::model_config_key(context, function, std::string(model::placeholder_config_name), false));
        it != flags.end())
        return it->second;
    return std::nullopt;
}

boost::asio::awaitable<V2RunTaskConfig> with_model_info(V2RunTaskConfig base, model::CustomModel model,
                                                        model::SharedModelManager& manager) {
    V2RunTaskConfig out = std::move(base);
    const chat::AgentContext context = out.gen_task_context.agent_context;
    out.enable_force_explanation =
        co_await read_switch(manager, context, model, false, &model::ConfigExtraConfig::enable_force_explanation);
    if (run_switch_on(base::env::force_native_function_call))
        out.enable_native_function_call = true;
    else
        out.enable_native_function_call =
            co_await read_switch(manager, context, model, true, &model::ConfigExtraConfig::native_function_call);
    out.is_enable_invalid_json_hint =
        co_await read_switch(manager, context, model, true, &model::ConfigExtraConfig::enable_invalid_json_hint);
    if (run_switch_on(base::env::force_parallel_tool_calling))
        out.enable_parallel_tool_calling = true;
    else
        out.enable_parallel_tool_calling =
            co_await read_switch(manager, context, model, true, &model::ConfigExtraConfig::parallel_tool_calling);
    out.user_message_simplify =
        run_switch_on(base::env::enable_user_message_simplify) ||
        model::extra_setting(model, &model::ModelExtraConfig::v2_user_message_simplify).value_or(false);
    if (run_switch_on(base::env::enable_use_session_context)) {
        out.use_session_context = true;
    } else {
        CORVO_LOG_INFO("model extra config: {}", model.extra_config ? "present" : "none");
        out.use_session_context =
            model::extra_setting(model, &model::ModelExtraConfig::v2_use_session_context).value_or(false);
    }
    out.custom_tool_list =
        model.extra_config ? model.extra_config->v3_custom_tool_list : std::optional<std::vector<std::string>>();
    out.gen_task_context.model_info = std::move(model);
    co_return out;
}

boost::asio::awaitable<V2RunTaskConfig> for_sub_agent(V2RunTaskConfig parent,
                                                      std::shared_ptr<const workflow::AgentBuilderConfig> agent,
                                                      model::SharedModelManager& manager) {
    const std::string agent_id = agent->id();
    const AgentType agent_type = agent->agent_type();
    const model::CustomModel parent_model = parent.gen_task_context.model_info;
    const AgentType parent_type = parent.agent_type;

    std::optional<model::CustomModel> chosen;
    if (parent.sub_agent_model_infos)
        if (auto it = parent.sub_agent_model_infos->find(agent_id); it != parent.sub_agent_model_infos->end())
            chosen = it->second;
    if (!chosen) {
        if (auto name = agent->model_config_name(parent_model)) {
            const model::RawChatFunction scene = scene_of(parent_model);
            std::optional<model::CustomModel> found;
            {
                auto locked = co_await manager.read();
                found = model::get_model_config_by_name(*locked, parent.gen_task_context.agent_context, scene, *name,
                                                        model::model_lookup_filter(parent_model), true);
            }
            if (found) {
                found->raw_chat_function = model::CustomModelFunction(scene);
                chosen = std::move(found);
            }
        }
    }
    if (!chosen) chosen = co_await agent->model_config_override(parent_model);
    if (!chosen) chosen = parent_model;

    V2RunTaskConfig out = co_await with_model_info(std::move(parent), std::move(*chosen), manager);
    out.agent_type = agent_type;
    out.parent_agent_type = parent_type;
    out.parent_model_name = parent_model.model_name;
    co_return out;
}

std::optional<boost::json::value> finish_input_on_resume(const std::optional<boost::json::value>& input) {
    if (input) return std::nullopt;
    return boost::json::value(boost::json::object{{"summary", "finish by resume"}});
}

}  // namespace corvo::agent_v3
