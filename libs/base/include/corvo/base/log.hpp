#pragma once
// One logger for the whole library. Lines carry the bracketed tags of their component verbatim
// ("[zuka_ipc] ..."). Log lines go to standard error; the few progress lines that belong on
// standard output are written with print_stdout. The level comes from KESTO_CORVO_LOG_LEVEL
// (trace, debug, info, warn, error, off; default info).

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Each unit that logs would otherwise compile fmt's formatting core again, float writers and all;
// the fmt library holds this instance. Not with clang, which names the instance differently from
// the GCC-built fmt library, so the name would not link.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(__clang__)
extern template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::string_view,
                                                   fmt::basic_format_args<fmt::buffer_context<char>>,
                                                   fmt::detail::locale_ref);
#endif

namespace corvo::base {

spdlog::logger& logger();

// Receives every line the logger writes (its level and text), on the writing thread; must not log.
using LogObserver = void (*)(spdlog::level::level_enum level, std::string_view text);
// Installs the process-wide observer (null: none).
void set_log_observer(LogObserver observer);

// The logger's line: "2026-12-31T15:42:46.338831Z info text" (UTC) and its end, the bytes of the
// spdlog pattern "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v" at a fraction of its cost per line.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Re-reads the level from the environment (the logger reads it once when first used).
void reload_log_level();

// Writes one line and a newline to standard output and flushes it.
void print_stdout(std::string_view line);

// Masks the values of secret members (json::is_secret_key: "token", "refresh_token", "ak", "sk",
// "password", "authorization", ...) in JSON text at any depth, whatever their type, also when the
// text is not valid JSON or is cut off. A masked value reads "***"; a null stays. A string value
// that holds JSON text itself (the arguments and payloads of IDE commands travel so) is masked
// inside as well.
std::string redact_secrets(std::string_view json_text);

// The text with the password of each URL in it masked ("https://user:***@host/"); nothing when
// no URL in it has one. Every logged line passes through it before any sink sees it.
std::optional<std::string> mask_url_passwords(std::string_view text);

// The text when it fits in `max_bytes`; else its start (never splitting a UTF-8 sequence) and
// "...(N bytes)" with the whole size. Long payloads are never logged whole.
inline constexpr std::size_t log_text_limit = 2048;
std::string cut_for_log(std::string text, std::size_t max_bytes = log_text_limit);

}  // namespace corvo::base

// The arguments are evaluated only when the line is logged: many build their text (masked
// payloads, debug forms of whole lists) at a cost that a disabled level must not pay.
#define CORVO_LOG_AT(level, ...)                                            \
    do {                                                                    \
        auto& corvo_log_logger_ = ::corvo::base::logger();                  \
        if (corvo_log_logger_.should_log(level)) corvo_log_logger_.log(level, __VA_ARGS__); \
    } while (0)
#define CORVO_LOG_TRACE(...) CORVO_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define CORVO_LOG_DEBUG(...) CORVO_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define CORVO_LOG_INFO(...) CORVO_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define CORVO_LOG_WARN(...) CORVO_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define CORVO_LOG_ERROR(...) CORVO_LOG_AT(::spdlog::level::err, __VA_ARGS__)
