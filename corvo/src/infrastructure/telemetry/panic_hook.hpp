#pragma once
// The panic hook: a panic (an uncaught exception; start-up installs the terminate handler that calls
// it with the module name "corvo") leaves a report file in the manager's log folder, one telemetry
// event, one telemetry log record and one line on standard error. The caller then ends the process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::telemetry {

struct PanicInfo {
    std::optional<std::string> message;  // absent when the payload is not text
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// "panicked at <file>:<line>:<column>" and, with a text payload, ":\n<text>".
std::string panic_text(const PanicInfo& info);
// "<module>_panic_%Y%m%d_%H%M%S.log" in local time.
std::string panic_file_name(std::string_view module, std::chrono::system_clock::time_point at);
// Local time in RFC 3339 with its offset ("+08:00", never "Z"), fractional seconds only when not
// zero, with 3, 6 or 9 digits.
std::string rfc3339_local(std::chrono::system_clock::time_point at);
// The three parts of the report file.
std::string panic_file_content(std::string_view thread_name, const PanicInfo& info, std::string_view time_text,
                               std::string_view backtrace);
// The calling thread's name, or "<unnamed>".
std::string current_thread_name();
std::string capture_backtrace();

// The hook itself; never throws.
void process_runtime_panic(const PanicInfo& info, std::string_view module_name) noexcept;

}  // namespace corvo::telemetry
