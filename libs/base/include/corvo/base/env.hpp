#pragma once
// The table of environment variables the library reads, and their typed readers. Nothing else in
// the code calls getenv.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::base {

struct EnvVar {
    std::string_view name;
};

namespace env {
inline constexpr EnvVar log_level{"KESTO_CORVO_LOG_LEVEL"};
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
// The port of the IDE manager service (its host is HOST0).
inline constexpr EnvVar rpc_server_port{"KESTO_RPC_SERVER_PORT"};
// Sandbox back end: the program search path, the rm-to-Trash switch, the user's zsh folder.
inline constexpr EnvVar path{"PATH"};
inline constexpr EnvVar sandbox_use_trash{"VEMO_SANDBOX_USE_TRASH"};
inline constexpr EnvVar zdotdir{"ZDOTDIR"};
// The programs beside the library: the host stand-in, vemo-sandbox and its Linux stand-ins.
inline constexpr EnvVar tmpdir{"TMPDIR"};
inline constexpr EnvVar sandbox_command_line{"VEMO_SANDBOX_COMMAND_LINE"};
inline constexpr EnvVar sandbox_log_level{"VEMO_SANDBOX_LOG_LEVEL"};
inline constexpr EnvVar sandbox_cli_path{"VEMO_SANDBOX_CLI_PATH"};
inline constexpr EnvVar sandbox_log_dir{"VEMO_SANDBOX_LOG_DIR"};
inline constexpr EnvVar sandbox_dump_dir{"VEMO_SANDBOX_DUMP_DIR"};
inline constexpr EnvVar sandbox_trace_file{"VEMO_SANDBOX_TRACE_FILE"};
// The library's own secrets: no child process the library starts inherits them.
inline constexpr EnvVar library_secrets[] = {db_key_material, db_key_salt, ws_token, legacy_db_key};
}  // namespace env

// Whether the variable of this name is one of env::library_secrets.
bool is_library_secret(std::string_view name);

// The variable's text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_env_var(EnvVar var);

// The variable's bytes as set, UTF-8 or not; nothing when it is unset. For search paths and
// folders that are handed on unchanged.
std::optional<std::string> read_env_bytes(EnvVar var);

// The text, or `fallback` when unset or not valid UTF-8.
std::string env_or(EnvVar var, std::string_view fallback);

// A switch: unset is off; otherwise trimmed and lower-cased, "", "0", "f" and "false" are off and
// everything else is on.
bool env_switch_is_on(const std::optional<std::string>& value);

// An optional leading "+" then decimal digits only (no white space) within the type's range;
// anything else gives nothing.
std::optional<std::uint32_t> env_u32(const std::optional<std::string>& value);
std::optional<std::uint64_t> env_u64(const std::optional<std::string>& value);

}  // namespace corvo::base
