#pragma once
// The names of every tool the agent can call, in both tool families and among the browser tools:
// one value each, written everywhere (JSON, logs, tool calls) as its wire name.

#include "corvo/base/json_codec.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvo::toolcall {

enum class ToolName : std::uint8_t {
    view_file, view_files, delete_file, write_to_file, edit_file_rename, edit_file_update, edit_file_update_fc,
    edit_file_fast_apply, edit_file_search_replace, apply_patch, show_diff, show_diff_fc, view_folder,
    search_by_keyword, search_by_regex, file_search, search_codebase, todo_write, open_preview, run_command,
    check_command_status, stop_command, init_env, send_to_command, finish, agent_finish,
    special_get_diagnostics_after_finish, web_search, response_to_user, no_need_execute, run_mcp, run_agent,
    condense_shallow_memento, manage_core_memory, write_refactor_output, open_project, unknown,
    write_to_product_document, edit_product_document_update, edit_product_document_update_fc,
    edit_product_document_fast_apply, deploy_to_remote, supabase_get_project, supabase_apply_migration,
    supabase_get_tables, get_llm_config, get_preview_console_logs, stripe_get_config,
    ExitPlanMode, WebFetch, Glob, LS, Grep, Read, Edit, MultiEdit, GetDiagnostics, Write, CompactFake,
    CheckCommandStatus, WebSearch, RunCommand, OpenPreview, SearchCodebase, StopCommand, TodoWrite, DeleteFile, Task,
    ApplyPatch, SearchReplace, Complete, Skill, Knowledge, AskUserQuestion,
    browser_navigate, browser_navigate_back, browser_tabs, browser_snapshot, browser_take_screenshot, browser_click,
    browser_hover, browser_type, browser_select_option, browser_press_key, browser_get_attribute, browser_scroll,
    browser_console_messages, browser_network_requests, browser_lock, browser_unlock, browser_wait_for,
    NotifyUser,
};

inline constexpr std::size_t tool_name_count = 92;

// Every value, in order.
const std::array<ToolName, tool_name_count>& all_tool_names();

std::string_view tool_name_text(ToolName name);
inline std::string tool_name_as_str(ToolName name) { return std::string(tool_name_text(name)); }

// Exact, case-sensitive match with a wire name; anything else is `unknown`.
ToolName parse_tool_name(std::string_view text);

}  // namespace corvo::toolcall

namespace corvo::json {

// Written as the wire name; read only from one of the 92 wire names (no fallback to `unknown`).
template <>
struct Codec<toolcall::ToolName> {
    static Result<toolcall::ToolName> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(toolcall::ToolName name) { return bj::value(toolcall::tool_name_text(name)); }
};

}  // namespace corvo::json
