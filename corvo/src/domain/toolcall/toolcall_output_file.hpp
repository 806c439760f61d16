#pragma once
// Long tool outputs saved as files in <temp>/vemo/toolcall-output, so the model gets a short note
// that points to the file instead of the whole text; files older than 30 days are removed once per
// start of the library.
//
// The folder is used only when it is a real folder (not a symbolic link) owned by this user; it is
// created 0700 and each file is created anew, exclusively, 0600. Otherwise nothing is saved.

#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvo::toolcall {

inline constexpr std::uint64_t default_save_threshold = 500;
inline constexpr std::size_t preview_chars = 2048;
inline constexpr std::chrono::seconds output_max_age{2592000};

struct LargeToolcallResultFile {
    std::string file_path;
    std::string size_display;  // "1.5 KB", "2.0 MB"
    std::string preview;
    std::uint64_t line_count = 0;
};

// TMPDIR when set, else the system's temporary folder, else /tmp; then "vemo/toolcall-output".
std::filesystem::path toolcall_output_dir();

// Nothing when the content is not longer than the threshold (500 when none is given) or cannot be
// saved (logged); the monitoring event goes with `ctx` when given.
boost::asio::awaitable<std::optional<LargeToolcallResultFile>> save_large_toolcall_result(
    std::optional<std::uint64_t> threshold, std::string tool, std::string content,
    std::optional<telemetry::DrelmEventContext> ctx = std::nullopt);

// The size of a content as the note shows it: one decimal, KB below 1048576 bytes, MB from there.
std::string size_display_of(std::uint64_t bytes);

// The text the model is given in place of a saved output.
std::string persisted_output_text(const LargeToolcallResultFile& file);

struct CleanupCounts {
    std::uint64_t removed = 0;
    std::uint64_t retained = 0;
};

// Removes regular files modified more than `max_age` before `now` under `folder`, and the
// sub-folders this leaves empty; blocking.
CleanupCounts cleanup_output_folder(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                                    std::chrono::nanoseconds max_age);

// The start-up clean-up of the output folder, on the blocking pool.
boost::asio::awaitable<void> cleanup_toolcall_output_files();

}  // namespace corvo::toolcall
