#pragma once
// One logger for the whole library. Lines carry the bracketed tags of their component verbatim
// ("[zuka_ipc] ..."). Log lines go to standard error; the few progress lines that belong on
// standard output are written with print_stdout. The level comes from KESTO_CORVO_LOG_LEVEL
// (trace, debug, info, warn, error, off; default info).

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace corvo::base {

spdlog::logger& logger();

// Re-reads the level from the environment (the logger reads it once when first used).
void reload_log_level();

// Writes one line and a newline to standard output and flushes it.
void print_stdout(std::string_view line);

// Masks the values of secret members (json::is_secret_key: "token", "refresh_token", "ak", "sk",
// "password", "authorization", ...) in JSON text at any depth, whatever their type, also when the
// text is not valid JSON or is cut off. A masked value reads "***"; a null stays.
std::string redact_secrets(std::string_view json_text);

}  // namespace corvo::base

#define CORVO_LOG_TRACE(...) ::corvo::base::logger().trace(__VA_ARGS__)
#define CORVO_LOG_DEBUG(...) ::corvo::base::logger().debug(__VA_ARGS__)
#define CORVO_LOG_INFO(...) ::corvo::base::logger().info(__VA_ARGS__)
#define CORVO_LOG_WARN(...) ::corvo::base::logger().warn(__VA_ARGS__)
#define CORVO_LOG_ERROR(...) ::corvo::base::logger().error(__VA_ARGS__)
