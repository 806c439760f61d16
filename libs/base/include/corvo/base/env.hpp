#pragma once
// The table of environment variables the library reads, and their typed readers. Nothing else in
// the code calls getenv.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::base {

struct EnvVar {
    std::string_view name;
};

namespace env {
inline constexpr EnvVar log_level{"KESTO_CORVO_LOG_LEVEL"};
// The longest log line, in bytes (default 8192); a longer one is cut, its whole size noted.
inline constexpr EnvVar log_value_max_bytes{"CORVO_LOG_VALUE_MAX_BYTES"};
// The longest message the host may send on an IPC connection, in bytes (default 64 MiB).
inline constexpr EnvVar ipc_max_message_bytes{"CORVO_IPC_MAX_MESSAGE_BYTES"};
inline constexpr EnvVar ipc_service_name{"ZUKA_IPC_SERVICE_NAME"};
inline constexpr EnvVar runtime_dir{"ZUKA_RUNTIME_DIR"};
// The address the WebSocket transport serves on, and the IDE manager service's host.
inline constexpr EnvVar ws_host{"HOST0"};
inline constexpr EnvVar ws_port{"PORT0"};
inline constexpr EnvVar ws_token{"CORVO_WS_TOKEN"};
inline constexpr EnvVar product_provider{"KESTO_PRODUCT_PROVIDER"};
inline constexpr EnvVar config_channel{"VEMO_CONFIG_CHANNEL"};
inline constexpr EnvVar modular_data_dir{"KESTO_MODULAR_DATA_DIR"};
inline constexpr EnvVar disable_db_migration_rollback{"DISABLE_DB_MIGRATION_ROLLBACK"};
// Agent database.
inline constexpr EnvVar enable_db_rw_split{"KESTO_ENABLE_DB_RW_SPLIT"};
inline constexpr EnvVar db_read_pool_min_connections{"KESTO_DB_READ_POOL_MIN_CONNECTIONS"};
inline constexpr EnvVar db_read_pool_max_connections{"KESTO_DB_READ_POOL_MAX_CONNECTIONS"};
inline constexpr EnvVar db_sql_statement_logging{"S_J_4_Y"};
inline constexpr EnvVar db_pool_acquire_timeout_secs{"KESTO_DB_POOL_ACQUIRE_TIMEOUT_SECS"};
inline constexpr EnvVar db_busy_timeout_ms{"KESTO_DB_BUSY_TIMEOUT_MS"};
// How long BP_Shutdown waits, in milliseconds, for a database recovery under way to put the
// original files back (default 10000).
inline constexpr EnvVar db_recovery_stop_wait_ms{"CORVO_DB_RECOVERY_STOP_WAIT_MS"};
// How long BP_Shutdown waits, in milliseconds, for the library's background tasks to end once it
// has cancelled them (default 10000).
inline constexpr EnvVar shutdown_wait_ms{"CORVO_SHUTDOWN_WAIT_MS"};
inline constexpr EnvVar enable_database_backup{"KESTO_ENABLE_DATABASE_BACKUP"};
inline constexpr EnvVar database_backup_interval{"KESTO_DATABASE_BACKUP_INTERVAL"};
// 32 hexadecimal digits: the 16-byte salt of the database key derivation.
inline constexpr EnvVar db_key_salt{"CORVO_DB_KEY_SALT"};
// The passphrase the agent and snapshot database keys are derived from.
inline constexpr EnvVar db_key_material{"CORVO_DB_KEY_MATERIAL"};
inline constexpr EnvVar snapshot_db_path{"DB_PATH"};
inline constexpr EnvVar file_base_dir{"FILE_BASE_DIR"};
inline constexpr EnvVar legacy_db_key{"S_J_10_Y"};
inline constexpr EnvVar manager_pid{"KESTO_MANAGER_PID"};
inline constexpr EnvVar manager_monitor_sleep_seconds{"KESTO_MANAGER_MONITOR_SLEEP_SECONDS"};
// Where the manager watchdog finds the manager's pid when KESTO_MANAGER_PID gives none.
inline constexpr EnvVar module_pid_dir{"KESTO_MODULE_PID_DIR"};
inline constexpr EnvVar manager_pid_file{"KESTO_MANAGER_PID_FILE"};
// Sandbox back end: the program search path, the rm-to-Trash switch, the user's zsh folder and
// configuration folder.
inline constexpr EnvVar path{"PATH"};
inline constexpr EnvVar sandbox_use_trash{"VEMO_SANDBOX_USE_TRASH"};
inline constexpr EnvVar zdotdir{"ZDOTDIR"};
inline constexpr EnvVar xdg_config_home{"XDG_CONFIG_HOME"};
// The programs beside the library: the host stand-in, vemo-sandbox and its Linux stand-ins.
inline constexpr EnvVar tmpdir{"TMPDIR"};
inline constexpr EnvVar sandbox_command_line{"VEMO_SANDBOX_COMMAND_LINE"};
inline constexpr EnvVar sandbox_log_level{"VEMO_SANDBOX_LOG_LEVEL"};
inline constexpr EnvVar sandbox_cli_path{"VEMO_SANDBOX_CLI_PATH"};
inline constexpr EnvVar sandbox_log_dir{"VEMO_SANDBOX_LOG_DIR"};
inline constexpr EnvVar sandbox_dump_dir{"VEMO_SANDBOX_DUMP_DIR"};
inline constexpr EnvVar sandbox_trace_file{"VEMO_SANDBOX_TRACE_FILE"};
// The rest of the catalogue of the host's variables (the members above that belong to it keep their
// names: ws_host, ws_port, modular_data_dir, file_base_dir, snapshot_db_path, manager_pid,
// log_level, product_provider, the database entries, legacy_db_key and db_sql_statement_logging).
inline constexpr EnvVar user_data_dir{"KESTO_USER_DATA_DIR"};
inline constexpr EnvVar local_model_config_dir{"LOCAL_MODEL_CONFIG_DIR"};
inline constexpr EnvVar local_iac_dir{"LOCAL_IAC_DIR"};
inline constexpr EnvVar rg_path{"RG_PATH"};
inline constexpr EnvVar app_version{"KESTO_APP_VERSION"};
inline constexpr EnvVar machine_id{"KESTO_MACHINE_ID"};
inline constexpr EnvVar quality{"KESTO_QUALITY"};
inline constexpr EnvVar product_quality{"KESTO_PRODUCT_QUALITY"};
inline constexpr EnvVar product_brand_name{"KESTO_PRODUCT_BRAND_NAME"};
inline constexpr EnvVar vscode_version{"KESTO_VSCODE_VERSION"};
inline constexpr EnvVar build_version{"KESTO_BUILD_VERSION"};
inline constexpr EnvVar build_time{"KESTO_BUILD_TIME"};
inline constexpr EnvVar app_channel{"KESTO_APP_CHANNEL"};
inline constexpr EnvVar event_verify_enabled{"KESTO_EVENT_VERIFY_ENABLED"};
inline constexpr EnvVar event_verify_host{"KESTO_EVENT_VERIFY_HOST"};
inline constexpr EnvVar ide_environment_id{"IDE_ENVIRONMENT_ID"};
inline constexpr EnvVar merrow_workspace_id{"MERROW_WORKSPACE_ID"};
inline constexpr EnvVar velloc_config_language{"VELLOC_CONFIG_LANGUAGE"};
inline constexpr EnvVar ide_lang{"IDE_LANG"};
inline constexpr EnvVar prompt_template_base_path{"PROMPT_TEMPLATE_BASE_PATH"};
inline constexpr EnvVar disable_quellon_prompt{"DISABLE_QUELLON_PROMPT"};
inline constexpr EnvVar rpc_server_port{"KESTO_RPC_SERVER_PORT"};
inline constexpr EnvVar default_host{"KESTO_DEFAULT_HOST"};
inline constexpr EnvVar use_ipv6{"KESTO_USE_IPV6"};
inline constexpr EnvVar ckg_port{"CKG_PORT"};
inline constexpr EnvVar ckg_use_zuka_ipc{"CKG_USE_ZUKA_IPC"};
inline constexpr EnvVar pellix_dev_mode{"PELLIX_DEV_MODE"};
inline constexpr EnvVar pellix_enable_otlp{"PELLIX_CORVO_ENABLE_OTLP"};
inline constexpr EnvVar pellix_verbose_log{"PELLIX_VERBOSE_LOG"};
inline constexpr EnvVar corvo_debug_page{"VEMO_CORVO_DEBUG_PAGE"};
inline constexpr EnvVar remote_region{"VEMO_REMOTE_REGION"};
inline constexpr EnvVar force_task_strategy{"VEMO_FORCE_TASK_STRATEGY"};
inline constexpr EnvVar force_lint_error_fix_once_after_finish{"VEMO_FORCE_LINT_ERROR_FIX_ONCE_AFTER_FINISH"};
inline constexpr EnvVar disable_prompt_selected_code{"VEMO_DISABLE_PROMPT_SELECTED_CODE"};
inline constexpr EnvVar force_native_function_call{"VEMO_FORCE_NATIVE_FUNCTION_CALL"};
inline constexpr EnvVar force_parallel_tool_calling{"VEMO_FORCE_PARALLEL_TOOL_CALLING"};
inline constexpr EnvVar force_native_keep_finish_tool{"VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL"};
inline constexpr EnvVar enable_user_message_simplify{"VEMO_ENABLE_USER_MESSAGE_SIMPLIFY"};
inline constexpr EnvVar enable_use_session_context{"VEMO_ENABLE_USE_SESSION_CONTEXT"};
inline constexpr EnvVar force_merge_edit_tool{"VEMO_FORCE_MERGE_EDIT_TOOL"};
inline constexpr EnvVar v3_enable_read_truncation{"VEMO_V3_ENABLE_READ_TRUNCATION"};
inline constexpr EnvVar enable_v3_optimize_tool_choice_strategy{"VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY"};
inline constexpr EnvVar nfc_use_original_tool_call_id{"VEMO_NFC_USE_ORIGINAL_TOOL_CALL_ID"};
inline constexpr EnvVar enable_v3_llm_message_use_separate_toolcall{
    "VEMO_ENABLE_V3_LLM_MESSAGE_USE_SEPARATE_TOOLCALL"};
inline constexpr EnvVar force_enable_nfc_prefill_agent_name{"VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME"};
inline constexpr EnvVar v3_max_concurrent_tasks{"VEMO_V3_MAX_CONCURRENT_TASKS"};
inline constexpr EnvVar v3_concurrent_task_timeout{"VEMO_V3_CONCURRENT_TASK_TIMEOUT"};
// Snapshots of a streamed tool call waiting for the tool; the oldest is dropped past it (64).
inline constexpr EnvVar v3_stream_snapshot_limit{"VEMO_V3_STREAM_SNAPSHOT_LIMIT"};
inline constexpr EnvVar enable_file_changes{"VEMO_ENABLE_FILE_CHANGES"};
inline constexpr EnvVar force_v3_rename_custom_tool_apply_patch_name{
    "VEMO_FORCE_V3_RENAME_CUSTOM_TOOL_APPLY_PATCH_NAME"};
inline constexpr EnvVar debug_render{"VEMO_DEBUG_RENDER"};
inline constexpr EnvVar force_enable_core_memory{"VEMO_FORCE_ENABLE_CORE_MEMORY"};
inline constexpr EnvVar force_enable_shallow_memento{"VEMO_FORCE_ENABLE_SHALLOW_MEMENTO"};
inline constexpr EnvVar enable_view_file_auto_expand{"VEMO_ENABLE_VIEW_FILE_AUTO_EXPAND"};
inline constexpr EnvVar enable_view_file_truncated_and_hint{"VEMO_ENABLE_VIEW_FILE_TRUNCATED_AND_HINT"};
inline constexpr EnvVar view_file_max_file_size{"VEMO_VIEW_FILE_MAX_FILE_SIZE"};
inline constexpr EnvVar enable_view_file_outline{"VEMO_ENABLE_VIEW_FILE_OUTLINE"};
inline constexpr EnvVar enable_edit_linter_error{"VEMO_ENABLE_EDIT_LINTER_ERROR"};
inline constexpr EnvVar enable_read_old_linter_error{"VEMO_ENABLE_READ_OLD_LINTER_ERROR"};
inline constexpr EnvVar sleep_time_for_read_old_linter_error{"VEMO_SLEEP_TIME_FOR_READ_OLD_LINTER_ERROR"};
// Exactly "true" attaches the linter errors of mentioned files.
inline constexpr EnvVar enable_mention_linter_error{"VEMO_ENABLE_MENTION_LINTER_ERROR"};
inline constexpr EnvVar simulate_sse_no_event{"SIMULATE_SSE_NO_EVENT"};
inline constexpr EnvVar ai_native_env{"AI_NATIVE_ENV"};
inline constexpr EnvVar enable_ipc_server{"ENABLE_IPC_SERVER"};
inline constexpr EnvVar sandbox_mode{"SANDBOX_MODE"};
inline constexpr EnvVar vemo_runtime{"VEMO_RUNTIME"};
inline constexpr EnvVar static_client_type{"VEMO_STATIC_CLIENT_TYPE"};
// The trace exporter's standard settings, and the filter of traced spans in development mode.
inline constexpr EnvVar otlp_traces_endpoint{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"};
inline constexpr EnvVar otlp_endpoint{"OTEL_EXPORTER_OTLP_ENDPOINT"};
inline constexpr EnvVar otlp_headers{"OTEL_EXPORTER_OTLP_HEADERS"};
inline constexpr EnvVar otlp_timeout{"OTEL_EXPORTER_OTLP_TIMEOUT"};
inline constexpr EnvVar trace_filter{"CORVO_TRACE_FILTER"};
// Key material shared with the back end, 64 hexadecimal digits each: the model client's string
// cipher (credentials of user-configured models) and the sealing of raw chat messages.
inline constexpr EnvVar model_client_cipher_key{"CORVO_MODEL_CLIENT_CIPHER_KEY"};
inline constexpr EnvVar payload_seal_key{"CORVO_PAYLOAD_SEAL_KEY"};
// The rest of the model client cipher's material: the mask of the key's first 8 bytes (20
// hexadecimal digits) and the associated data of every token (10 characters).
inline constexpr EnvVar model_client_cipher_mask{"CORVO_MODEL_CLIENT_CIPHER_MASK"};
inline constexpr EnvVar model_client_cipher_aad{"CORVO_MODEL_CLIENT_CIPHER_AAD"};
// Model provider calls: the connect time-out and the longest wait for the next bytes of a reply,
// in milliseconds; the Bedrock runtime and control endpoints, "{region}" standing for the region.
inline constexpr EnvVar model_client_connect_timeout_ms{"CORVO_MODEL_CLIENT_CONNECT_TIMEOUT_MS"};
inline constexpr EnvVar model_client_idle_timeout_ms{"CORVO_MODEL_CLIENT_IDLE_TIMEOUT_MS"};
// The longest a whole model provider call may take, in milliseconds, from sending to the reply's end.
inline constexpr EnvVar model_client_total_timeout_ms{"CORVO_MODEL_CLIENT_TOTAL_TIMEOUT_MS"};
// Bounds on what a reply may make the HTTP and model clients hold, in bytes: a JSON reply's
// decoded body, one line (or one event) of an event stream, and the part of an error body kept as
// the error's text (the rest is read and dropped).
inline constexpr EnvVar http_max_json_body_bytes{"CORVO_HTTP_MAX_JSON_BODY_BYTES"};
inline constexpr EnvVar http_max_event_line_bytes{"CORVO_HTTP_MAX_EVENT_LINE_BYTES"};
inline constexpr EnvVar http_max_error_body_bytes{"CORVO_HTTP_MAX_ERROR_BODY_BYTES"};
// The whole body of a short service reply (feature gates, the probe, monitoring), in bytes
// (default 64 KiB); a longer one fails the request.
inline constexpr EnvVar http_max_reply_body_bytes{"CORVO_HTTP_MAX_REPLY_BODY_BYTES"};
inline constexpr EnvVar bedrock_runtime_endpoint{"CORVO_BEDROCK_RUNTIME_ENDPOINT"};
inline constexpr EnvVar bedrock_control_endpoint{"CORVO_BEDROCK_CONTROL_ENDPOINT"};
// The model gateway: the salt in front of a user id hashed for model requests, and the second
// application id of the gateway configuration.
inline constexpr EnvVar user_id_hash_salt{"CORVO_USER_ID_HASH_SALT"};
inline constexpr EnvVar gateway_second_app_id{"CORVO_GATEWAY_SECOND_APP_ID"};
// Bounds of one template compile and render: nesting depth (256), steps (10000000), bytes of the
// output and of any value built (16777216).
inline constexpr EnvVar template_max_depth{"CORVO_TEMPLATE_MAX_DEPTH"};
inline constexpr EnvVar template_max_steps{"CORVO_TEMPLATE_MAX_STEPS"};
inline constexpr EnvVar template_max_output_bytes{"CORVO_TEMPLATE_MAX_OUTPUT_BYTES"};
// Waits of the IDE-driven tools, in milliseconds: the longest pause after typing into a running
// command (60000), and the longest a runtime installation is polled (600000).
inline constexpr EnvVar send_to_command_max_wait_ms{"CORVO_SEND_TO_COMMAND_MAX_WAIT_MS"};
inline constexpr EnvVar init_env_max_wait_ms{"CORVO_INIT_ENV_MAX_WAIT_MS"};
// The largest file the library reads from the local disk for an IDE file command, in bytes
// (default 256 MiB).
inline constexpr EnvVar read_file_max_bytes{"CORVO_READ_FILE_MAX_BYTES"};
// Bounds of a skill import: the downloaded package in bytes (default 256 MiB), the entries of an
// archive (20000), the bytes an archive unpacks to (1 GiB), and the whole download in
// milliseconds (300000).
inline constexpr EnvVar skill_import_max_download_bytes{"CORVO_SKILL_IMPORT_MAX_DOWNLOAD_BYTES"};
inline constexpr EnvVar skill_import_max_entries{"CORVO_SKILL_IMPORT_MAX_ENTRIES"};
inline constexpr EnvVar skill_import_max_unpacked_bytes{"CORVO_SKILL_IMPORT_MAX_UNPACKED_BYTES"};
inline constexpr EnvVar skill_import_download_timeout_ms{"CORVO_SKILL_IMPORT_DOWNLOAD_TIMEOUT_MS"};

// The host's variables in their fixed order (82 members).
inline constexpr EnvVar catalogue[] = {
    modular_data_dir, file_base_dir, snapshot_db_path, manager_pid, user_data_dir, local_model_config_dir,
    local_iac_dir, rg_path, app_version, machine_id, quality, product_quality, product_provider,
    product_brand_name, vscode_version, build_version, build_time, app_channel, event_verify_enabled,
    event_verify_host, ide_environment_id, merrow_workspace_id, velloc_config_language, ide_lang,
    prompt_template_base_path, disable_quellon_prompt, ws_host, ws_port, rpc_server_port, default_host, use_ipv6,
    ckg_port, ckg_use_zuka_ipc, pellix_dev_mode, pellix_enable_otlp, pellix_verbose_log, log_level,
    enable_database_backup, database_backup_interval, enable_db_rw_split, db_read_pool_max_connections,
    db_read_pool_min_connections, db_busy_timeout_ms, db_pool_acquire_timeout_secs, corvo_debug_page,
    remote_region, force_task_strategy, force_lint_error_fix_once_after_finish, disable_prompt_selected_code,
    force_native_function_call, force_parallel_tool_calling, force_native_keep_finish_tool,
    enable_user_message_simplify, enable_use_session_context, force_merge_edit_tool, v3_enable_read_truncation,
    enable_v3_optimize_tool_choice_strategy, nfc_use_original_tool_call_id,
    enable_v3_llm_message_use_separate_toolcall, force_enable_nfc_prefill_agent_name, v3_max_concurrent_tasks,
    v3_concurrent_task_timeout, enable_file_changes, force_v3_rename_custom_tool_apply_patch_name, debug_render,
    force_enable_core_memory, force_enable_shallow_memento, enable_view_file_auto_expand,
    enable_view_file_truncated_and_hint, view_file_max_file_size, enable_view_file_outline,
    enable_edit_linter_error, enable_read_old_linter_error, sleep_time_for_read_old_linter_error,
    simulate_sse_no_event, ai_native_env, legacy_db_key, db_sql_statement_logging, enable_ipc_server, sandbox_mode,
    vemo_runtime, static_client_type};

// The API keys of the agent framework's own OpenRouter and DeepSeek clients.
inline constexpr EnvVar openrouter_api_key{"OPENROUTER_API_KEY"};
inline constexpr EnvVar deepseek_api_key{"DEEPSEEK_API_KEY"};
// corvo-host chat: the API key of the user's model endpoint (no default; never printed or logged).
inline constexpr EnvVar chat_api_key{"CORVO_CHAT_API_KEY"};
// corvo-host chat: the longest wait, in milliseconds, for the model catalogue sync and for each
// set-up reply (default 60000).
inline constexpr EnvVar chat_wait_ms{"CORVO_CHAT_WAIT_MS"};

// Telemetry: the manager's log folder (panic files, SQL reports) and the remote-session switch.
inline constexpr EnvVar manager_log_dir{"KESTO_MANAGER_LOG_DIR"};
inline constexpr EnvVar run_in_remote{"KESTO_RUN_IN_REMOTE"};

// The longest answer a model may write for an agent definition, in bytes (default 1 MiB).
inline constexpr EnvVar agent_generation_max_answer_bytes{"CORVO_AGENT_GENERATION_MAX_ANSWER_BYTES"};

// Home folders, for the user data folder.
inline constexpr EnvVar home{"HOME"};
inline constexpr EnvVar userprofile{"USERPROFILE"};
inline constexpr EnvVar no_proxy_vars[] = {{"no_proxy"}, {"NO_PROXY"}};
// The proxy variables of outgoing HTTP, ranked by the proxy settings (http/proxy_settings.hpp).
inline constexpr EnvVar all_proxy_upper{"ALL_PROXY"};
inline constexpr EnvVar all_proxy_lower{"all_proxy"};
inline constexpr EnvVar http_proxy_upper{"HTTP_PROXY"};
inline constexpr EnvVar http_proxy_lower{"http_proxy"};
inline constexpr EnvVar https_proxy_upper{"HTTPS_PROXY"};
inline constexpr EnvVar https_proxy_lower{"https_proxy"};
// Set when the process runs as a CGI program: HTTP_PROXY is then not trusted.
inline constexpr EnvVar request_method{"REQUEST_METHOD"};
// A PEM file of certificate authorities that outgoing HTTPS trusts in place of the system's
// (default: unset, the system's roots).
inline constexpr EnvVar http_ca_file{"CORVO_HTTP_CA_FILE"};
// The library's own secrets: no child process the library starts inherits them.
inline constexpr EnvVar library_secrets[] = {db_key_material,          db_key_salt,
                                             ws_token,                 legacy_db_key,
                                             model_client_cipher_key,  payload_seal_key,
                                             model_client_cipher_mask, model_client_cipher_aad,
                                             user_id_hash_salt,        openrouter_api_key,
                                             deepseek_api_key,         chat_api_key};
}  // namespace env

// Whether the variable of this name is one of env::library_secrets.
bool is_library_secret(std::string_view name);

// Takes each of env::library_secrets from the environment, once at start-up: a variable that is set
// is removed, its value kept for the readers below and held for masking (held_secrets.hpp); and in
// the process's initial environment block (what /proc/<pid>/environ shows, which removing a
// variable leaves as it was) the value of every one of them is blanked.
void take_library_secrets();
// Takes one variable the same way; its value, or nothing when it was not set.
std::optional<std::string> take_env_secret(EnvVar var);

// The variable's text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_env_var(EnvVar var);

// The variable's bytes as set, UTF-8 or not; nothing when it is unset (a library secret taken
// from the environment reads as taken). For search paths and folders that are handed on unchanged.
std::optional<std::string> read_env_bytes(EnvVar var);

// The text, or `fallback` when unset or not valid UTF-8.
std::string env_or(EnvVar var, std::string_view fallback);

// A switch: unset is off; otherwise trimmed of (Unicode) white space and lower-cased, "", "0", "f",
// "false", "no" and "off" are off and everything else is on.
bool env_switch_is_on(const std::optional<std::string>& value);

// An optional sign ("+" only for the unsigned readers) then decimal digits only (no white space)
// within the type's range; anything else gives nothing.
std::optional<std::int32_t> env_i32(const std::optional<std::string>& value);
std::optional<std::uint32_t> env_u32(const std::optional<std::string>& value);
std::optional<std::uint64_t> env_u64(const std::optional<std::string>& value);

// One read of a variable with its typed readers.
struct EnvValue {
    std::optional<std::string> value;  // unset or not UTF-8: nothing; set but empty: ""
    EnvVar key;

    bool as_bool() const { return env_switch_is_on(value); }
    std::optional<std::int32_t> as_i32() const { return env_i32(value); }
    std::optional<std::uint32_t> as_u32() const { return env_u32(value); }
    std::string unwrap_or(std::string_view fallback) const { return value ? *value : std::string(fallback); }
    // The value, or "<NAME> environment variable not set".
    std::expected<std::string, std::string> require() const;
    // The value, or `message`.
    std::expected<std::string, std::string> expect(std::string_view message) const;
};

// Reads the variable now; nothing is cached.
EnvValue read_env(EnvVar var);

// The user data folder: KESTO_USER_DATA_DIR when it is set and not empty, else ".vemo-local" in the
// home folder (HOME, else USERPROFILE), with a warning at each call. Neither is created or checked.
std::expected<std::string, std::string> kesto_user_data_dir();

}  // namespace corvo::base
