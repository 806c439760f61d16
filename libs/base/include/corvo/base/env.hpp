#pragma once
// The table of environment variables the library reads, and their typed readers. Nothing else in
// the code calls getenv.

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
inline constexpr EnvVar ws_host{"HOST0"};
inline constexpr EnvVar ws_port{"PORT0"};
inline constexpr EnvVar ws_token{"CORVO_WS_TOKEN"};
inline constexpr EnvVar product_provider{"KESTO_PRODUCT_PROVIDER"};
inline constexpr EnvVar config_channel{"VEMO_CONFIG_CHANNEL"};
inline constexpr EnvVar modular_data_dir{"KESTO_MODULAR_DATA_DIR"};
inline constexpr EnvVar disable_db_migration_rollback{"DISABLE_DB_MIGRATION_ROLLBACK"};
}  // namespace env

// The variable's text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_env_var(EnvVar var);

// The text, or `fallback` when unset or not valid UTF-8.
std::string env_or(EnvVar var, std::string_view fallback);

}  // namespace corvo::base
