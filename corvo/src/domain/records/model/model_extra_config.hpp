/*
 * Holds JSON switches as structs of optionals, where the member lists given to the description
 * macros, not the structs, decide what is read and written. A text enters through a `decode_*`
 * function, which hands it to the JSON reader; the record codec then walks the list and calls a
 * codec for each member's type. TruncationType, Uint128 and ModelExtraConfig have hand-written
 * codecs for lenient text, 128-bit digits and a second member name. Encoding walks the same lists
 * and writes null for what is absent. The codec specializations must be declared before anything
 * instantiates them.
 */
#pragma once
// The three bundles of tuning switches that travel as JSON texts inside catalogue fields: the
// per-model settings (`model_extra_config` of a model), the per-configuration switches
// (`extra_config` of a configuration) and the application switches (`client_config` of the
// catalogue metadata). Every value is optional and no record carries a default: each consumer
// applies its own. A bundle that does not decode is simply not there; the record that carried it
// stays valid.

#include "domain/records/agent_v3/types/agent_type.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

// How an oversized mention, selection or current line is cut. Read from any value: a text trimmed
// and lower-cased "truncate" or "drop" names the first two, anything else is Disable; null is
// absent. Written "Truncate", "Drop", "Disable".
enum class TruncationType : std::uint8_t { Truncate, Drop, Disable };

// There is no fallback value here, unlike TruncationType: a text that names none of these
// enumerators fails the decoding, and the whole bundle is lost with it. A new strategy therefore
// has to be known here before a catalogue sends it.
enum class CumulativeCompactionStrategy : std::uint8_t {
    compact_with_separate_model,
    micro_compact_only,
    compact_with_chat_model_and_chat_prompt,
    compact_with_chat_model,
};
// Gives the enumerator names to reflection. A new enumerator must be added to this list too, since
// code that looks names up through the description does not see one that is left out.
BOOST_DESCRIBE_ENUM(CumulativeCompactionStrategy, compact_with_separate_model, micro_compact_only,
                    compact_with_chat_model_and_chat_prompt, compact_with_chat_model)

// An unsigned value up to 128 bits; JSON carries it as a number.
struct Uint128 {
    // `unsigned __int128` is a compiler extension of GCC and Clang, not standard C++;
    // `__extension__` keeps pedantic builds from warning about it. The struct around it gives the
    // codec and the debug text a distinct type to overload on.
    __extension__ using value_type = unsigned __int128;
    value_type value = 0;
    bool operator==(const Uint128&) const = default;
};
// The decimal digits without leading zeros. They are gathered from the lowest up and then
// reversed: 120 yields '0', '2', '1' and becomes "120". Zero is answered first, because the digit
// loop would leave it as an empty text.
std::string corvo_json_debug(const Uint128& v);
// Also the written JSON form, since the codec's encode() returns this text. Changing a word here
// changes what is stored or sent, and the new word must still read back through decode() as the
// same value.
std::string corvo_json_debug(TruncationType t);

// One entry of `save_toolcall_result_config`. Both members may be absent in an entry that is
// itself present, so a consumer has to handle a missing entry and an entry with nothing set.
struct SaveToolcallResultItemConfig {
    std::optional<bool> enable;
    std::optional<std::uint64_t> threshold;
    // Absent and false are different values: an empty `enable` does not equal one that holds
    // false. The same holds for the optionals of the other records here.
    bool operator==(const SaveToolcallResultItemConfig&) const = default;
};
CORVO_JSON_RECORD(SaveToolcallResultItemConfig, (), (enable, threshold))
constexpr json::RecordOptions corvo_json_options(const SaveToolcallResultItemConfig*) {
    // Keeps the shape of the written object fixed: a record with nothing set becomes
    // {"enable":null,"threshold":null} rather than {}. The pointer parameter only selects the
    // overload by type and is not read.
    return {.null_for_absent = true};
}

// The 120 settings in three described parts (a description holds at most 52 members); the
// record reads and writes them as one, in this order.
struct ModelExtraConfigPart1 {
    // This part holds 52 members, which is the limit of one description. A further setting belongs
    // at the end of part 3, where there is room and the order of the existing members stays as it
    // is.
    std::optional<std::int32_t> v2_kept_history_token_limit;
    std::optional<std::int32_t> v2_kept_history_message_count_limit;
    std::optional<std::int32_t> v2_current_turn_min_token_quota;
    std::optional<std::int32_t> v2_multimodal_summary_look_back_count;
    std::optional<std::int32_t> v2_multimodal_per_message_token_limit;
    std::optional<std::int32_t> v2_summary_message_token_limit;
    std::optional<bool> v2_render_by_dsl;
    std::optional<bool> v2_render_by_dsl_with_one_function;
    std::optional<bool> v2_view_file_auto_expand;
    std::optional<std::string> v2_view_file_truncated_and_hint;
    std::optional<std::int32_t> v2_view_file_max_file_size_kb;
    std::optional<bool> v2_view_file_enable_outline;
    std::optional<std::uint64_t> v2_view_file_max_char_size;
    std::optional<bool> v2_search_codebase_use_opt_logic;
    std::optional<std::int32_t> v2_search_codebase_result_max_token;
    std::optional<bool> v2_detect_hash_mention_file_linter_error;
    std::optional<bool> v2_detect_edit_file_linter_error;
    std::optional<bool> v2_read_old_linter_error_enabled;
    std::optional<std::int32_t> v2_edit_file_linter_error_sleep_time;
    std::optional<std::uint64_t> run_command_output_char_count;
    // The one setting of the 128-bit type. Its codec keeps every digit in both directions, where a
    // plain JSON number above 64 bits would be held as a double and lose its low digits.
    std::optional<Uint128> run_command_max_blocking_ms;
    std::optional<bool> run_command_remove_blocking;
    std::optional<std::uint64_t> run_command_default_timeout_ms;
    std::optional<bool> v2_interaction_flow_enable_file_diff;
    std::optional<bool> v2_user_message_simplify;
    std::optional<bool> v2_use_session_context;
    std::optional<bool> v2_view_folder_use_opt_logic;
    std::optional<bool> v2_enable_file_level_search_by_regex;
    std::optional<bool> v2_disable_lint_error_after_finish;
    std::optional<bool> v2_add_file_search_tool;
    std::optional<std::uint64_t> max_duplicated_tool_calls;
    std::optional<bool> stop_duplicated_tool_calls;
    std::optional<bool> enable_duplicated_tool_calls_reminder;
    std::optional<bool> enable_search_replace_apply_in_chat;
    std::optional<bool> enable_todo_list;
    std::optional<std::int32_t> encrypted_content_token_limit;
    std::optional<bool> pass_back_reasoning;
    std::optional<bool> v2_multi_agent_read_enable;
    std::optional<std::string> v2_multi_agent_read_model_config_name;
    // An absent list and an empty one stay distinct: absent leaves the choice to the consumer's
    // default, while [] is a value that was set. This applies to the other list members as well.
    std::optional<std::vector<std::string>> v2_multi_agent_read_support_tools;
    std::optional<std::vector<std::string>> v2_multi_agent_read_agent_blacklist;
    std::optional<std::vector<std::string>> v2_multi_agent_read_handoff_tools_blacklist;
    std::optional<std::vector<std::string>> v2_multi_agent_read_history_skip_tools;
    std::optional<bool> native_function_call;
    std::optional<bool> nfc_force_use_edit_file_update;
    std::optional<bool> parallel_tool_calling;
    std::optional<bool> nfc_use_original_tool_call_id;
    std::optional<bool> v2_max_mode_enabled;
    std::optional<bool> v2_post_compress_enabled;
    std::optional<std::int32_t> v2_post_compress_compare_percent;
    // A misspelled text such as "trunc" gives a present Disable, not an absent value, so the
    // consumer's default does not apply to it. Only null or a missing member leaves this empty.
    // The other two truncation types, in part 2, follow the same rule.
    std::optional<TruncationType> v2_max_mention_file_context_truncation_type;
    std::optional<std::int32_t> v2_max_mention_file_context_truncation_size;
    bool operator==(const ModelExtraConfigPart1&) const = default;
};
// Must name each member of the struct. One that is left out still compiles and still counts in
// operator==, but is neither read nor written, so it would stay empty after decoding and vanish on
// a round trip. The order here is the order of writing.
BOOST_DESCRIBE_STRUCT(ModelExtraConfigPart1, (), (
    v2_kept_history_token_limit, v2_kept_history_message_count_limit, v2_current_turn_min_token_quota,
    v2_multimodal_summary_look_back_count, v2_multimodal_per_message_token_limit, v2_summary_message_token_limit,
    v2_render_by_dsl, v2_render_by_dsl_with_one_function, v2_view_file_auto_expand, v2_view_file_truncated_and_hint,
    v2_view_file_max_file_size_kb, v2_view_file_enable_outline, v2_view_file_max_char_size,
    v2_search_codebase_use_opt_logic, v2_search_codebase_result_max_token, v2_detect_hash_mention_file_linter_error,
    v2_detect_edit_file_linter_error, v2_read_old_linter_error_enabled, v2_edit_file_linter_error_sleep_time,
    run_command_output_char_count, run_command_max_blocking_ms, run_command_remove_blocking,
    run_command_default_timeout_ms, v2_interaction_flow_enable_file_diff, v2_user_message_simplify,
    v2_use_session_context, v2_view_folder_use_opt_logic, v2_enable_file_level_search_by_regex,
    v2_disable_lint_error_after_finish, v2_add_file_search_tool, max_duplicated_tool_calls,
    stop_duplicated_tool_calls, enable_duplicated_tool_calls_reminder, enable_search_replace_apply_in_chat,
    enable_todo_list, encrypted_content_token_limit, pass_back_reasoning, v2_multi_agent_read_enable,
    v2_multi_agent_read_model_config_name, v2_multi_agent_read_support_tools, v2_multi_agent_read_agent_blacklist,
    v2_multi_agent_read_handoff_tools_blacklist, v2_multi_agent_read_history_skip_tools, native_function_call,
    nfc_force_use_edit_file_update, parallel_tool_calling, nfc_use_original_tool_call_id, v2_max_mode_enabled,
    v2_post_compress_enabled, v2_post_compress_compare_percent, v2_max_mention_file_context_truncation_type,
    v2_max_mention_file_context_truncation_size))

struct ModelExtraConfigPart2 {
    // Type and size are separate optionals, and the record does not tie them together: either may
    // arrive without the other, so a consumer needs a default for each.
    std::optional<TruncationType> v2_max_code_selection_truncation_type;
    std::optional<std::int32_t> v2_max_code_selection_truncation_size;
    std::optional<TruncationType> v2_max_current_line_truncation_type;
    std::optional<std::int32_t> v2_max_current_line_truncation_size;
    std::optional<std::uint64_t> v2_max_toolcall_chars;
    std::optional<std::uint64_t> v2_search_codebase_max_tokens;
    std::optional<bool> collect_raw_prompt_input;
    std::optional<bool> v3_vond_coder_disable_sub_agents;
    std::optional<bool> v3_vond_coder_disable_plan_mode;
    std::optional<CumulativeCompactionStrategy> v3_vond_coder_cumulative_compaction_strategy;
    std::optional<bool> v3_passive_compaction_user_perceptible;
    std::optional<std::int32_t> v3_vond_coder_compaction_restore_reading_nums;
    std::optional<std::uint64_t> v3_ls_max_result_chars;
    std::optional<std::uint64_t> v3_read_max_content_byte_size;
    std::optional<bool> v3_read_enable_truncation;
    std::optional<bool> v3_vond_coder_only_single_chat;
    std::optional<std::uint64_t> v3_grep_max_result_chars;
    std::optional<std::string> v3_grep_default_output_mode;
    std::optional<std::uint64_t> v3_snippet_content_max_char_count;
    std::optional<bool> v3_sub_agent_route_enable;
    std::optional<bool> v3_sub_agent_summary_return_after_error;
    // The record keeps no range for the ratios and no order between them. A consumer that needs a
    // value between 0 and 1, or one limit below another, has to check that itself.
    std::optional<double> v3_compaction_token_limit_ratio;
    std::optional<double> v3_async_compaction_token_limit_ratio;
    std::optional<double> v3_micro_compact_trigger_token_ratio;
    std::optional<std::uint64_t> v3_micro_compact_kept_token;
    std::optional<std::uint64_t> v3_micro_compact_min_token;
    std::optional<bool> v3_parallel_agents_disabled;
    std::optional<std::uint64_t> v3_max_concurrent_tasks;
    std::optional<std::uint64_t> v3_concurrent_task_timeout;
    // Also read under the name `shallow_memento_disabled`.
    std::optional<bool> core_memory_disabled;
    std::optional<std::uint64_t> core_memory_block_rough_max_token;
    std::optional<bool> replace_edit_tools_by_apply_patch;
    std::optional<bool> enable_edit_tool_fuzzy_match;
    std::optional<bool> apply_patch_return_fuzzy_match_result;
    std::optional<std::string> history_adapter_strategy;
    std::optional<bool> is_gpt5;
    std::optional<bool> disable_history_adapter;
    std::optional<bool> v3_optimize_tool_choice_strategy;
    std::optional<bool> v3_disable_nfc_dummy_tool;
    std::optional<std::uint64_t> cloud_agent_snippet_content_max_char_count;
    std::optional<std::uint64_t> cloud_agent_category_content_max_char_count;
    std::optional<bool> enable_nfc_prefill_agent_name;
    std::optional<std::uint64_t> run_mcp_result_max_char_count;
    std::optional<std::int32_t> v3_user_input_prompt_min_tokens;
    std::optional<double> v3_user_input_prompt_max_tokens_ratio;
    std::optional<std::uint64_t> v3_custom_rules_max_chars;
    std::optional<bool> v3_stream_throttle_enabled;
    std::optional<bool> v3_padding_line_num_before_line_content;
    std::optional<bool> v3_enable_multi_edit_tool;
    std::optional<bool> v3_replace_edit_tools_by_edit_file_update;
    std::optional<bool> v3_use_edit_file_update_replace_blocks;
    std::optional<bool> v3_rename_custom_tool_apply_patch_name;
    bool operator==(const ModelExtraConfigPart2&) const = default;
};
// Full as well, with 52 names. `core_memory_disabled` appears under its main name alone; the
// second name is turned into this one before the list is walked, so it must not be added here as a
// member.
BOOST_DESCRIBE_STRUCT(ModelExtraConfigPart2, (), (
    v2_max_code_selection_truncation_type, v2_max_code_selection_truncation_size,
    v2_max_current_line_truncation_type, v2_max_current_line_truncation_size, v2_max_toolcall_chars,
    v2_search_codebase_max_tokens, collect_raw_prompt_input, v3_vond_coder_disable_sub_agents,
    v3_vond_coder_disable_plan_mode, v3_vond_coder_cumulative_compaction_strategy,
    v3_passive_compaction_user_perceptible, v3_vond_coder_compaction_restore_reading_nums, v3_ls_max_result_chars,
    v3_read_max_content_byte_size, v3_read_enable_truncation, v3_vond_coder_only_single_chat,
    v3_grep_max_result_chars, v3_grep_default_output_mode, v3_snippet_content_max_char_count,
    v3_sub_agent_route_enable, v3_sub_agent_summary_return_after_error, v3_compaction_token_limit_ratio,
    v3_async_compaction_token_limit_ratio, v3_micro_compact_trigger_token_ratio, v3_micro_compact_kept_token,
    v3_micro_compact_min_token, v3_parallel_agents_disabled, v3_max_concurrent_tasks, v3_concurrent_task_timeout,
    core_memory_disabled, core_memory_block_rough_max_token, replace_edit_tools_by_apply_patch,
    enable_edit_tool_fuzzy_match, apply_patch_return_fuzzy_match_result, history_adapter_strategy, is_gpt5,
    disable_history_adapter, v3_optimize_tool_choice_strategy, v3_disable_nfc_dummy_tool,
    cloud_agent_snippet_content_max_char_count, cloud_agent_category_content_max_char_count,
    enable_nfc_prefill_agent_name, run_mcp_result_max_char_count, v3_user_input_prompt_min_tokens,
    v3_user_input_prompt_max_tokens_ratio, v3_custom_rules_max_chars, v3_stream_throttle_enabled,
    v3_padding_line_num_before_line_content, v3_enable_multi_edit_tool, v3_replace_edit_tools_by_edit_file_update,
    v3_use_edit_file_update_replace_blocks, v3_rename_custom_tool_apply_patch_name))

struct ModelExtraConfigPart3 {
    std::optional<bool> v3_require_get_diagnostics_after_edit;
    std::optional<bool> v3_llm_message_use_separate_toolcall;
    // The map sorts its keys, so the order of the incoming JSON object is not kept. Nothing here
    // checks that a key names a known agent or that a value names an existing configuration.
    std::optional<std::map<std::string, std::string>> v3_sub_agent_model_config_names;
    std::optional<bool> v3_use_view_files_tool;
    std::optional<std::vector<std::string>> v3_custom_tool_list;
    std::optional<bool> v3_enable_skill_tool;
    std::optional<bool> v3_enable_knowledge_tool;
    std::optional<bool> v3_enable_web_fetch_tool;
    std::optional<bool> v3_enable_file_diff_resolver;
    std::optional<bool> v3_enable_file_diff_resolver_v2;
    std::optional<bool> v3_enable_ask_user_question_tool;
    std::optional<bool> dynamic_tool_loading_search;
    std::optional<bool> dynamic_tool_loading_filesystem;
    std::optional<bool> enable_browser_tools;
    std::optional<bool> todo_write_allow_partial_input;
    // Each value is a record of its own, so an error inside one entry fails the decoding of the
    // whole bundle rather than dropping that entry.
    std::optional<std::map<std::string, SaveToolcallResultItemConfig>> save_toolcall_result_config;
    bool operator==(const ModelExtraConfigPart3&) const = default;
};
// Holds 16 of the 52 names a description can take, which leaves 36 for new settings. Adding one
// means a member above, its name here and a new total in `model_extra_config_field_count`.
BOOST_DESCRIBE_STRUCT(ModelExtraConfigPart3, (), (
    v3_require_get_diagnostics_after_edit, v3_llm_message_use_separate_toolcall, v3_sub_agent_model_config_names,
    v3_use_view_files_tool, v3_custom_tool_list, v3_enable_skill_tool, v3_enable_knowledge_tool,
    v3_enable_web_fetch_tool, v3_enable_file_diff_resolver, v3_enable_file_diff_resolver_v2,
    v3_enable_ask_user_question_tool, dynamic_tool_loading_search, dynamic_tool_loading_filesystem,
    enable_browser_tools, todo_write_allow_partial_input, save_toolcall_result_config))

struct ModelExtraConfig : ModelExtraConfigPart1, ModelExtraConfigPart2, ModelExtraConfigPart3 {
    // Compares the three parts in turn, member by member. The ratios are compared exactly, without
    // a tolerance.
    bool operator==(const ModelExtraConfig&) const = default;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ModelExtraConfig);
};
// The struct has no members of its own, hence the empty last list; the settings are reached
// through the three described bases. A base missing from this list would take all its settings out
// of the JSON form.
BOOST_DESCRIBE_STRUCT(ModelExtraConfig, (ModelExtraConfigPart1, ModelExtraConfigPart2, ModelExtraConfigPart3),
                      ())
[[maybe_unused]] inline constexpr std::string_view corvo_json_name(const ModelExtraConfig*) { return "ModelExtraConfig"; }
// The sum of the three lists, 52 + 52 + 16. It is written by hand, so it has to change together
// with them.
inline constexpr std::size_t model_extra_config_field_count = 120;

// `native_function_call` and `parallel_tool_calling` exist in the per-model settings too. The two
// records are decoded independently and neither overrides the other here; which one wins is up to
// the code that reads both.
struct ConfigExtraConfig {
    std::optional<bool> use_v2_process;
    std::optional<bool> use_v3_agent;
    std::optional<bool> enable_dev_builder;
    std::optional<bool> enable_web_development_agent;
    std::optional<bool> enable_search_agent;
    std::optional<bool> native_function_call;
    std::optional<bool> parallel_tool_calling;
    std::optional<bool> native_keep_finish_tool;
    std::optional<bool> enable_invalid_json_hint;
    std::optional<bool> enable_edit_tool_merge;
    std::optional<bool> enable_send_to_command_tool;
    std::optional<bool> enable_workspace_query_rewrite;
    std::optional<bool> enable_force_explanation;
    std::optional<bool> enable_compatible_multimodal;
    std::optional<bool> enable_image_ocr;
    bool operator==(const ConfigExtraConfig&) const = default;
};
// With 15 members one description is enough, so this record needs no parts and no codec written by
// hand. A new switch must be added to the struct and to this list.
CORVO_JSON_RECORD(ConfigExtraConfig, (),
                  (use_v2_process, use_v3_agent, enable_dev_builder, enable_web_development_agent,
                   enable_search_agent, native_function_call, parallel_tool_calling, native_keep_finish_tool,
                   enable_invalid_json_hint, enable_edit_tool_merge, enable_send_to_command_tool,
                   enable_workspace_query_rewrite, enable_force_explanation, enable_compatible_multimodal,
                   enable_image_ocr))
constexpr json::RecordOptions corvo_json_options(const ConfigExtraConfig*) { return {.null_for_absent = true}; }

// The two lists separate an agent running on its own from the same type running as a sub-agent, so
// a type that should count in both roles has to appear in both. Nothing here removes duplicates.
struct IgnoreQueueEvent {
    std::optional<bool> enable;
    std::optional<std::vector<agent_v3::AgentType>> agent_types;
    std::optional<std::vector<agent_v3::AgentType>> agent_types_as_sub_agent;
    bool operator==(const IgnoreQueueEvent&) const = default;
};
CORVO_JSON_RECORD(IgnoreQueueEvent, (), (enable, agent_types, agent_types_as_sub_agent))
constexpr json::RecordOptions corvo_json_options(const IgnoreQueueEvent*) { return {.null_for_absent = true}; }

struct ApplicationConfig {
    std::optional<bool> enable_vond_next;
    std::optional<bool> enable_agent_process_v3;
    std::optional<bool> enable_upgrade_all_sessions_to_v3;
    std::optional<bool> enable_upgrade_session_by_vond_coder;
    std::optional<bool> enable_upgrade_session_by_vond_builder;
    // Absence has two levels: the whole object may be missing, or it may be present with `enable`
    // missing. Test the outer optional before reading the inner one, since dereferencing an empty
    // optional is undefined behaviour.
    std::optional<IgnoreQueueEvent> agent_types_that_ignore_queue_event;
    std::optional<bool> enable_include_related_history_in_memory;
    std::optional<bool> upgrade_core_memory_by_chat_memory;
    bool operator==(const ApplicationConfig&) const = default;
};
CORVO_JSON_RECORD(ApplicationConfig, (),
                  (enable_vond_next, enable_agent_process_v3, enable_upgrade_all_sessions_to_v3,
                   enable_upgrade_session_by_vond_coder, enable_upgrade_session_by_vond_builder,
                   agent_types_that_ignore_queue_event, enable_include_related_history_in_memory,
                   upgrade_core_memory_by_chat_memory))
constexpr json::RecordOptions corvo_json_options(const ApplicationConfig*) { return {.null_for_absent = true}; }

// Decoding a bundle from its JSON text: malformed JSON, a wrong value type, a repeated member or
// an unknown compaction strategy fail with the reader's text.
std::expected<ModelExtraConfig, json::DecodeError> decode_model_extra_config(std::string_view text);
// This and the next function take the same path as the per-model one, through the reader to the
// record's codec, but that codec is the generated one and knows no second name for a member.
std::expected<ConfigExtraConfig, json::DecodeError> decode_config_extra_config(std::string_view text);
std::expected<ApplicationConfig, json::DecodeError> decode_application_config(std::string_view text);

// The per-model settings from a JSON value (a forwarded or stored record); the alias name is
// read as in the text form.
json::Result<ModelExtraConfig> model_extra_config_from_value(const boost::json::value& v);

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::TruncationType> {
    // Anything that is not a string gives Disable at once. A string loses its Unicode white space
    // at both ends and is lowered byte by byte, so " DROP " gives Drop, while "drop it" gives
    // Disable.
    static Result<model::TruncationType> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::TruncationType t);
};

template <>
struct Codec<model::Uint128> {
    // Integers of up to 64 bits are taken directly and wider ones from their digits. Each digit is
    // checked before it is added: 2^128 - 1 ends in 5 and passes, while the same digits ending in
    // 6 are refused instead of wrapping to 0. A double without digits is refused when reading
    // text; from a value in memory it is accepted if it is whole, not negative and below 2^128, so
    // 3.0 gives 3.
    static Result<model::Uint128> decode(const bj::value& v, DecodeContext& ctx);
    // Up to 18446744073709551615 the result is an ordinary unsigned JSON number. From
    // 18446744073709551616 on it is a wide integer value that carries its decimal digits, which
    // decode() recognises and reads back exactly.
    static bj::value encode(const model::Uint128& v);
};

// The per-model settings: every member by its name, absent ones written as null; the alias name
// of `core_memory_disabled` is read too (both names in one object are a repeated field).
template <>
struct Codec<model::ModelExtraConfig> {
    // Without the alias, the value goes straight to the record codec, under a derived type so that
    // the call does not come back to this specialization. With it, the object is copied with that
    // key renamed, so {"shallow_memento_disabled":true} sets `core_memory_disabled`. Repetition is
    // checked before the copy, because afterwards both names would be the same key.
    static Result<model::ModelExtraConfig> decode(const bj::value& v, DecodeContext& ctx);
    // Copies the settings into the derived type and lets the record codec write them. The alias is
    // not written, so a record read under the old key comes out with `core_memory_disabled`.
    static bj::value encode(const model::ModelExtraConfig& v);
};

}  // namespace corvo::json

// These four have generated codecs, each compiled in one source file and only referred to
// elsewhere. ModelExtraConfig is not listed because its codec is the explicit specialization
// above, whose functions are ordinary definitions in model_extra_config.cpp.
CORVO_JSON_RECORD_EXTERN(corvo::model::SaveToolcallResultItemConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::ConfigExtraConfig);
CORVO_JSON_RECORD_EXTERN(corvo::model::IgnoreQueueEvent);
CORVO_JSON_RECORD_EXTERN(corvo::model::ApplicationConfig);
