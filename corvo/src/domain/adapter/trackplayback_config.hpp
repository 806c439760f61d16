/*
 * A tree of plain records with no logic beyond their JSON form. CreateTrackplaybackConfig is the
 * root, with one optional branch for each stage. The function branch runs through lists of
 * functions and their configurations down to display settings, models and rules, while the model
 * branch ends in prompt templates. Key naming is chosen record by record: an overload of
 * corvo_json_options selects PascalCase, and the two records without one keep the names of their
 * members.
 */
#pragma once
// A track-playback recording as the agent server takes it in a task's extra configuration: values
// for the stages of a turn (function and model configurations, prompt templates, prompt rendering,
// the model call). Most keys are PascalCase, as the server's model configuration writes them; every
// member but the few plain ones is left out when absent, so a record holding nothing is {}.

#include "domain/records/model/model_catalogue_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

// The one naming choice shared by the overloads below, under which `is_new` is written as IsNew.
// Those overloads take a pointer only to be selected by its type; the pointer itself is not read.
inline constexpr json::RecordOptions pascal_keys{.naming = json::Naming::pascal_case};

// Each flag has three states: true, false and absent. With `enable` false and `is_new` unset the
// result is {"Enable":false}, so a recorded false is not lost.
struct MemoryDisplayConfig {
    std::optional<bool> enable;
    std::optional<bool> is_new;
};
// The overload after this list must stay in the record's namespace, where lookup by argument type
// finds it. It covers this record alone; a nested record needs its own.
CORVO_JSON_RECORD(MemoryDisplayConfig, (), (enable, is_new))
constexpr json::RecordOptions corvo_json_options(const MemoryDisplayConfig*) { return pascal_keys; }

struct DisplayConfig {
    std::optional<std::string> display_name;
    std::optional<std::string> model_capability;
    std::optional<bool> multimodal;
    std::optional<bool> is_new;
    std::optional<bool> builder;
    std::optional<std::string> description;
    std::optional<bool> is_beta;
    std::optional<bool> max_mode;
    std::optional<bool> is_dollar_max;
    std::optional<bool> is_max_default;
    // Absent leaves the key out, whereas a present record with nothing set is written as an empty
    // object.
    std::optional<MemoryDisplayConfig> memory_display_config;
    std::optional<std::string> feedback_group_link;
    std::optional<bool> is_internal_usage_limit;
    std::optional<bool> is_l4_repo_restricted;
};
CORVO_JSON_RECORD(DisplayConfig, (),
                  (display_name, model_capability, multimodal, is_new, builder, description, is_beta, max_mode,
                   is_dollar_max, is_max_default, memory_display_config, feedback_group_link,
                   is_internal_usage_limit, is_l4_repo_restricted))
constexpr json::RecordOptions corvo_json_options(const DisplayConfig*) { return pascal_keys; }

struct RenderParams {
    // 32 bits wide, so at most 2147483647, unlike the 64-bit limits of DetailConfigItem.
    std::optional<std::int32_t> tool_call_history_max_tokens;
};
CORVO_JSON_RECORD(RenderParams, (), (tool_call_history_max_tokens))
constexpr json::RecordOptions corvo_json_options(const RenderParams*) { return pascal_keys; }

// A prompt of the prompt platform by key, label and version.
struct QuellonPromptConfig {
    // A plain member, so it is written even when empty: a default record gives {"PromptKey":""},
    // not {}.
    std::string prompt_key;
    std::optional<std::string> prompt_label;
    std::optional<std::string> prompt_version;
};
CORVO_JSON_RECORD(QuellonPromptConfig, (), (prompt_key, prompt_label, prompt_version))
constexpr json::RecordOptions corvo_json_options(const QuellonPromptConfig*) { return pascal_keys; }

// One model of a configuration.
struct DetailConfigItem {
    std::optional<std::string> model_name;
    std::optional<std::string> provider_model_name;
    std::optional<std::string> tokenizer_name;
    std::optional<RenderParams> render_params;
    // A record of the model catalogue; its key naming is settled by its own type, not by the
    // options of this one.
    std::optional<model::ModelDetailConfig> model_hyper_params;
    // Held as text and not parsed here, so the record cannot tell whether its content is well
    // formed.
    std::optional<std::string> model_extra_config;
    // An absent list leaves its key out, while a present but empty one is written as []. The two
    // mean different things to a reader, so do not replace one with the other.
    std::optional<std::vector<QuellonPromptConfig>> prompt_config_list;
    std::optional<std::vector<QuellonPromptConfig>> agent_prompt_config_list;
    std::optional<std::int64_t> max_turn;
    std::optional<bool> model_max_mode_flag;
    std::optional<std::int64_t> max_token;
    std::optional<std::int64_t> model_entitlement_usage_cost;
};
CORVO_JSON_RECORD(DetailConfigItem, (),
                  (model_name, provider_model_name, tokenizer_name, render_params, model_hyper_params,
                   model_extra_config, prompt_config_list, agent_prompt_config_list, max_turn, model_max_mode_flag,
                   max_token, model_entitlement_usage_cost))
constexpr json::RecordOptions corvo_json_options(const DetailConfigItem*) { return pascal_keys; }

// Parameters are text to text: a number has to be given as a string, and each name can occur once.
struct ProcessingRule {
    std::optional<std::string> name;
    std::optional<std::map<std::string, std::string>> params;
};
CORVO_JSON_RECORD(ProcessingRule, (), (name, params))
constexpr json::RecordOptions corvo_json_options(const ProcessingRule*) { return pascal_keys; }

// Two separate lists whose order is kept; either may be given without the other.
struct RulesDetailItem {
    std::optional<std::vector<ProcessingRule>> pre_rules;
    std::optional<std::vector<ProcessingRule>> post_rules;
};
CORVO_JSON_RECORD(RulesDetailItem, (), (pre_rules, post_rules))
constexpr json::RecordOptions corvo_json_options(const RulesDetailItem*) { return pascal_keys; }

// One model configuration of a function.
struct IDEFunctionConfig {
    std::optional<std::string> config_name;
    std::optional<std::vector<std::string>> custom_models;
    std::optional<std::string> usage;
    std::optional<std::string> version_rule;
    // Left unset rather than false by default, so that a recording without the flag does not claim
    // a value for it.
    std::optional<bool> is_default;
    std::optional<bool> is_invisible;
    // Carried independently of `is_invisible`; neither flag is derived from the other here.
    std::optional<bool> is_invisible_to_user;
    std::optional<DisplayConfig> display_config;
    std::optional<std::string> extra_config;
    std::optional<std::vector<std::string>> white_list;
    // Integers, unlike the text entries of the white lists around it.
    std::optional<std::vector<std::int64_t>> region_blacklist;
    std::optional<std::vector<std::string>> department_white_list_for_halvane;
    std::optional<std::string> white_list_key;
    std::optional<std::string> department_white_list_key;
    std::optional<std::string> multimodal_data_type;
    // A list, so one configuration can describe several models.
    std::optional<std::vector<DetailConfigItem>> config_detail;
    std::optional<RulesDetailItem> rules_detail;
    std::optional<bool> is_skip_privacy_mode;
};
CORVO_JSON_RECORD(IDEFunctionConfig, (),
                  (config_name, custom_models, usage, version_rule, is_default, is_invisible, is_invisible_to_user,
                   display_config, extra_config, white_list, region_blacklist, department_white_list_for_halvane,
                   white_list_key, department_white_list_key, multimodal_data_type, config_detail, rules_detail,
                   is_skip_privacy_mode))
constexpr json::RecordOptions corvo_json_options(const IDEFunctionConfig*) { return pascal_keys; }

struct FunctionConfigInfo {
    std::optional<std::string> function_name;
    // The configurations of this one function. TrackFunctionConfigNode has a member of the same
    // name, but its elements are whole functions.
    std::optional<std::vector<IDEFunctionConfig>> function_config_list;
};
CORVO_JSON_RECORD(FunctionConfigInfo, (), (function_name, function_config_list))
constexpr json::RecordOptions corvo_json_options(const FunctionConfigInfo*) { return pascal_keys; }

// Wraps the list in an object of its own, so the key FunctionConfigList appears at two levels:
// here over functions, and inside each function over its configurations.
struct TrackFunctionConfigNode {
    std::optional<std::vector<FunctionConfigInfo>> function_config_list;
};
CORVO_JSON_RECORD(TrackFunctionConfigNode, (), (function_config_list))
constexpr json::RecordOptions corvo_json_options(const TrackFunctionConfigNode*) { return pascal_keys; }

// Content and role are plain members, so a default item still gives {"Content":"","Role":""}; only
// the metadata can be left out.
struct IDEPromptItem {
    std::optional<std::map<std::string, std::string>> metadata;
    std::string content;
    std::string role;
};
CORVO_JSON_RECORD(IDEPromptItem, (), (metadata, content, role))
constexpr json::RecordOptions corvo_json_options(const IDEPromptItem*) { return pascal_keys; }

// Unlike QuellonPromptConfig, which just names a prompt, this can also carry the prompt's messages
// in `prompt_list`. Only the key is a plain member.
struct IDEPromptTemplate {
    std::string prompt_key;
    std::optional<std::string> prompt_version;
    std::optional<std::string> prompt_label;
    std::optional<std::map<std::string, std::string>> metadata;
    std::optional<std::vector<IDEPromptItem>> prompt_list;
};
CORVO_JSON_RECORD(IDEPromptTemplate, (), (prompt_key, prompt_version, prompt_label, metadata, prompt_list))
constexpr json::RecordOptions corvo_json_options(const IDEPromptTemplate*) { return pascal_keys; }

// Keys as they stand (snake_case).
struct TrackModelConfigNode {
    // Text here, not the typed function records used by TrackFunctionConfigNode.
    std::optional<std::string> function_config;
    std::optional<std::string> model_config;
    // The templates inside keep their own PascalCase, so a snake_case object holds entries with
    // keys such as PromptKey.
    std::optional<std::map<std::string, IDEPromptTemplate>> prompt_template_map;
};
// No options overload follows on purpose of the key format: adding pascal_keys would turn
// `prompt_template_map` into PromptTemplateMap.
CORVO_JSON_RECORD(TrackModelConfigNode, (), (function_config, model_config, prompt_template_map))

// Keys as they stand (snake_case).
struct TrackPromptRenderNode {
    std::optional<std::string> agent_context;
    // The only number among the members; the other three are text that this record does not
    // interpret.
    std::optional<std::int64_t> user_input_prompt_token_limit;
    std::optional<std::string> agent_state;
    std::optional<std::string> tool_call_results;
};
CORVO_JSON_RECORD(TrackPromptRenderNode, (), (agent_context, user_input_prompt_token_limit, agent_state, tool_call_results))

struct CreateTrackplaybackConfig {
    std::optional<TrackFunctionConfigNode> track_function_config_node;
    // The key of this member is PascalCase but those below it are not:
    // {"TrackModelConfigNode":{"model_config":"..."}}.
    std::optional<TrackModelConfigNode> track_model_config_node;
    std::optional<TrackPromptRenderNode> track_prompt_render_node;
    // Raw JSON, so neither a fixed shape nor pascal_keys applies to what is inside it.
    std::optional<boost::json::value> track_invoke_llm_node;  // the recorded model call, as it was
    std::optional<std::string> config_name;
    std::optional<std::string> model_name;
};
CORVO_JSON_RECORD(CreateTrackplaybackConfig, (),
                  (track_function_config_node, track_model_config_node, track_prompt_render_node,
                   track_invoke_llm_node, config_name, model_name))
constexpr json::RecordOptions corvo_json_options(const CreateTrackplaybackConfig*) { return pascal_keys; }

}  // namespace corvo::adapter

// Every record above has a line here, nested ones included; a new record needs one as well, and
// its codec compiled in one source file.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::MemoryDisplayConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DisplayConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RenderParams);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::QuellonPromptConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DetailConfigItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ProcessingRule);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RulesDetailItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::IDEFunctionConfig);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::FunctionConfigInfo);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TrackFunctionConfigNode);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::IDEPromptItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::IDEPromptTemplate);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TrackModelConfigNode);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TrackPromptRenderNode);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CreateTrackplaybackConfig);
