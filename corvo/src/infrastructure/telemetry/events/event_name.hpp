/*
 * One macro list feeds both the enum and the text table, so an id and its text cannot drift apart.
 * DrelmEventName holds either a listed enumerator or a string it owns; the emitters take it by
 * value and read text() for the privacy check and for the record. parse() leads from a text back
 * to an enumerator, while free_text() accepts any string without looking it up. The list and
 * drelm_name_count have to change together.
 */
#pragma once
// The closed set of monitoring event names, in their fixed order, and a free-text name for events
// that other parts of the product define. The text is what leaves in "name".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvo::telemetry {

// clang-format off
#define CORVO_DRELM_EVENT_NAMES(X) \
    X(ws_handler, "kesto_corvo_ws_handler") \
    X(apply_invoke, "kesto_corvo_apply_invoke") \
    X(apply_search_replace, "kesto_corvo_apply_search_replace") \
    X(task_proposal_finish, "kesto_corvo_task_proposal_finish") \
    X(task_proposal_first_token, "kesto_corvo_task_proposal_first_token") \
    X(task_proposal_final_token, "kesto_corvo_task_proposal_final_token") \
    X(task_proposal_intent, "kesto_corvo_task_proposal_intent") \
    X(task_plan_all, "kesto_corvo_task_plan_all") \
    X(task_plan_sub_agents, "kesto_corvo_task_plan_sub_agents") \
    X(task_plan_finish, "kesto_corvo_task_plan_finish") \
    X(task_plan_retry, "kesto_corvo_task_plan_retry") \
    X(task_plan_llm_output_exceed_limit, "kesto_corvo_task_plan_llm_output_exceed_limit") \
    X(task_plan_first_token, "kesto_corvo_task_plan_first_token") \
    X(task_plan_final_token, "kesto_corvo_task_plan_final_token") \
    X(task_plan_tool_token_usage, "kesto_corvo_task_plan_tool_token_usage") \
    X(task_plan_auto_model, "kesto_corvo_task_plan_auto_model") \
    X(toolcall, "kesto_corvo_toolcall") \
    X(toolcall_custom_event, "kesto_corvo_toolcall_custom_event") \
    X(toolcall_mcp, "kesto_corvo_toolcall_mcp") \
    X(toolcall_view_file, "kesto_corvo_toolcall_view_file") \
    X(toolcall_read_image, "kesto_corvo_toolcall_read_image") \
    X(toolcall_edit_file, "kesto_corvo_toolcall_edit_file") \
    X(fix_lint_err_aft_fin, "kesto_corvo_fix_lint_err_aft_fin") \
    X(ckg_retrieval, "kesto_corvo_ckg_retrieval") \
    X(ai_command_execute, "kesto_ai_command_execute") \
    X(db_init, "kesto_corvo_db_init") \
    X(db_error, "kesto_corvo_db_error") \
    X(chat_message_revert, "kesto_corvo_chat_message_revert") \
    X(model_llm_render_token_usage, "kesto_corvo_model_llm_render_token_usage") \
    X(model_llm_stream, "kesto_corvo_model_llm_stream") \
    X(model_llm_stream_first_token, "kesto_corvo_model_llm_stream_first_token") \
    X(ai_custom_model_request_builder, "kesto_ai_custom_model_request_builder") \
    X(web_search, "kesto_corvo_web_search") \
    X(crawler_content, "kesto_corvo_crawler_content") \
    X(web_search_request, "kesto_corvo_web_search_request") \
    X(lint_errors_context_resolved, "kesto_corvo_lint_errors_context_resolved") \
    X(problem_context_resolved, "kesto_corvo_problem_context_resolved") \
    X(ai_workspace, "kesto_ai_workspace") \
    X(history_v2_save, "kesto_corvo_history_v2_save") \
    X(history_v2_load, "kesto_corvo_history_v2_load") \
    X(history_v2_summary, "kesto_corvo_history_v2_summary") \
    X(file_changes_summary, "kesto_corvo_file_changes_summary") \
    X(dup_toolcall, "kesto_corvo_dup_toolcall") \
    X(max_mode_plan_all, "kesto_corvo_max_mode_plan_all") \
    X(update_proj_sllw_memo, "kesto_corvo_update_proj_sllw_memo") \
    X(ai_ckg_request, "kesto_ai_ckg_request") \
    X(ai_ckg_resolver, "kesto_ai_ckg_resolver") \
    X(ckg_jrpc_call_failed, "kesto_corvo_ckg_jrpc_call_failed") \
    X(docset_retrieve, "kesto_corvo_docset_retrieve") \
    X(rule_error, "kesto_corvo_rule_error") \
    X(migration, "kesto_corvo_migration") \
    X(custom_agent_prompt, "kesto_corvo_custom_agent_prompt") \
    X(render_by_dsl_error, "kesto_corvo_render_by_dsl_error") \
    X(db_backup, "kesto_corvo_db_backup") \
    X(db_backup_size, "kesto_corvo_db_backup_size") \
    X(toolcall_search_by_regex, "kesto_corvo_toolcall_search_by_regex") \
    X(tool_run_command_result, "kesto_corvo_tool_run_command_result") \
    X(toolcall_result_file_spill, "kesto_corvo_toolcall_result_file_spill") \
    X(toolcall_manual_confirm, "kesto_corvo_toolcall_manual_confirm") \
    X(custom_tool_not_found, "kesto_corvo_custom_tool_not_found") \
    X(v3_execute_multi_agent_task, "kesto_corvo_v3_execute_multi_agent_task") \
    X(v3_execute_workflow, "kesto_corvo_v3_execute_workflow") \
    X(v3_create_agent, "kesto_corvo_v3_create_agent") \
    X(v3_create_initial_task_handle, "kesto_corvo_v3_create_initial_task_handle") \
    X(v3_create_retry_task_handle, "kesto_corvo_v3_create_retry_task_handle") \
    X(v3_subagent_init_task_handle, "kesto_corvo_v3_subagent_init_task_handle") \
    X(v3_hil_wait_for_tool_confirmation, "kesto_corvo_v3_hil_wait_for_tool_confirmation") \
    X(v3_call_tool_node, "kesto_corvo_v3_call_tool_node") \
    X(create_snapshot, "kesto_corvo_create_snapshot") \
    X(update_snapshot, "kesto_corvo_update_snapshot") \
    X(list_snapshot, "kesto_corvo_list_snapshot") \
    X(revert_snapshot, "kesto_corvo_revert_snapshot") \
    X(storage_snapshot, "kesto_corvo_storage_snapshot") \
    X(double_write_snapshot, "kesto_corvo_double_write_snapshot") \
    X(auto_model_selection_fetch_remote, "kesto_corvo_auto_model_selection_fetch_remote") \
    X(auto_model_selection_await, "kesto_corvo_auto_model_selection_await") \
    X(boot_config_await, "kesto_corvo_boot_config_await") \
    X(ai_core_mem_op, "kesto_ai_core_mem_op") \
    X(ai_core_mem_evict, "kesto_ai_core_mem_evict") \
    X(ai_cm_forget, "kesto_ai_cm_forget") \
    X(ai_cm_hit, "kesto_ai_cm_hit") \
    X(model_sync, "kesto_corvo_model_sync") \
    X(model_parse, "kesto_corvo_model_parse") \
    X(model_db_cache_save, "kesto_corvo_model_db_cache_save") \
    X(model_db_cache_miss, "kesto_corvo_model_db_cache_miss") \
    X(model_list_by_function, "kesto_corvo_model_list_by_function") \
    X(model_fallback, "kesto_corvo_model_fallback") \
    X(sandbox_support_check, "kesto_corvo_sandbox_support_check")

// clang-format on

enum class DrelmName : std::uint8_t {
// Only the id is used here, the text being dropped. Values run from 0 in list order without gaps,
// which the text table relies on: ws_handler is 0 and apply_invoke is 1. Inserting an entry in the
// middle shifts the values after it, and the 8-bit type has room for 256 entries.
#define CORVO_DRELM_NAME_ENUM(id, text) id,
    CORVO_DRELM_EVENT_NAMES(CORVO_DRELM_NAME_ENUM)
#undef CORVO_DRELM_NAME_ENUM
};

// Kept by hand and equal to the number of list entries. With a smaller number the text table would
// have too many initializers and not compile; a larger one would compile but leave empty texts at
// its end, and parse("") would then return a value that is no enumerator.
inline constexpr std::size_t drelm_name_count = 88;

// The view refers to static storage and stays valid for the whole program.
std::string_view drelm_name_text(DrelmName name);

class DrelmEventName {
public:
    // Implicit, so that an emitter call can pass DrelmName::toolcall directly where a
    // DrelmEventName is expected.
    DrelmEventName(DrelmName name) : value_(name) {}  // NOLINT: a named value is a name
    // The text is not compared with the list, so a listed text given here stays a string and
    // named() returns nothing for it. Use parse() where the enumerator matters.
    static DrelmEventName free_text(std::string text) { return DrelmEventName(std::move(text)); }

    // Exact, case-sensitive match against the fixed texts in their order; a free-text name never
    // results.
    static std::optional<DrelmEventName> parse(std::string_view text);

    // For a free-text name the view points into this object, so it must not outlive the object or
    // be used after the object is assigned or moved from.
    std::string_view text() const;
    // Empty for a free-text name, even when its text equals a listed one.
    std::optional<DrelmName> named() const;

    // Compares the variants, kind first and then value, not the texts.
    // free_text("kesto_corvo_toolcall") therefore differs from DrelmName::toolcall although text()
    // is the same for both; compare text() when only the wording counts.
    friend bool operator==(const DrelmEventName&, const DrelmEventName&) = default;

private:
    // Private, so a string becomes a name only through the explicit free_text() call and never by
    // an accidental conversion.
    explicit DrelmEventName(std::string text) : value_(std::move(text)) {}
    std::variant<DrelmName, std::string> value_;
};

}  // namespace corvo::telemetry
