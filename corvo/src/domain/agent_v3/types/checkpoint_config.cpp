/*
 * Reduces a run configuration to the fields a checkpoint keeps, rebuilds it from them, and pairs
 * both directions with the user state's codec for a whole checkpoint document. On writing, a
 * `V2RunTaskConfig` passes through `of` before JSON encoding; on reading, the JSON becomes the
 * stored form first and `to_run_config` then rebuilds the full type. A kept field is listed in the
 * struct, in its record macro, in `of` and in `to_run_config`, and the four lists have to change
 * together.
 */
#include "domain/agent_v3/types/checkpoint_config.hpp"

#include "domain/agent_v3/types/user_state.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::ConfigWithoutTransient);

namespace corvo::agent_v3 {

ConfigWithoutTransient ConfigWithoutTransient::of(const V2RunTaskConfig& c) {
    // Aggregate initialisation goes by position, so this order must match the member declarations.
    // Swapping `max_turns` with `max_failed_turns`, or two of the neighbouring bools, would still
    // compile and store the wrong values.
    return ConfigWithoutTransient{c.task_id,
                                  c.agent_type,
                                  c.original_user_input,
                                  c.max_turns,
                                  c.max_failed_turns,
                                  c.enable_force_explanation,
                                  c.enable_native_function_call,
                                  c.is_enable_invalid_json_hint,
                                  c.enable_parallel_tool_calling,
                                  c.user_message_simplify,
                                  c.use_session_context,
                                  c.custom_tool_list,
                                  c.parent_agent_type,
                                  c.parent_model_name,
                                  c.core_memory_type};
}

V2RunTaskConfig ConfigWithoutTransient::to_run_config() const {
    // Starts from a default configuration, so a field with no assignment below silently comes back
    // as its default, even if the checkpoint stored it.
    V2RunTaskConfig c;
    c.task_id = task_id;
    c.agent_type = agent_type;
    c.original_user_input = original_user_input;
    c.max_turns = max_turns;
    c.max_failed_turns = max_failed_turns;
    c.enable_force_explanation = enable_force_explanation;
    c.enable_native_function_call = enable_native_function_call;
    c.is_enable_invalid_json_hint = is_enable_invalid_json_hint;
    c.enable_parallel_tool_calling = enable_parallel_tool_calling;
    c.user_message_simplify = user_message_simplify;
    c.use_session_context = use_session_context;
    c.custom_tool_list = custom_tool_list;
    c.parent_agent_type = parent_agent_type;
    c.parent_model_name = parent_model_name;
    c.core_memory_type = core_memory_type;
    return c;
}

framework::agent::checkpoint::DocumentCodec checkpoint_document_codec() {
    framework::agent::checkpoint::DynCodec config{
        [](const framework::DynData& data) -> std::expected<boost::json::value, std::string> {
            // `get` gives null when the data holds another type; a configuration already in the
            // reduced form therefore falls through to the next line.
            if (const auto* full = data.get<V2RunTaskConfig>()) return json::encode(ConfigWithoutTransient::of(*full));
            return framework::serialize_dyn<ConfigWithoutTransient>(data);
        },
        [](const boost::json::value& v, json::DecodeContext& ctx) -> json::Result<framework::DynData> {
            auto stored = json::decode<ConfigWithoutTransient>(v, ctx);
            if (!stored) return std::unexpected(std::move(stored.error()));
            // Reading gives the full type even when the reduced one was written, so a round trip
            // can change the held type.
            return framework::DynData::of(stored->to_run_config());
        }};
    return {framework::agent::checkpoint::dyn_codec<UserState>(), std::move(config)};
}

}  // namespace corvo::agent_v3
