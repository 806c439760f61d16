#pragma once
// Files written whole or not at all: the text goes to a new temporary file beside the target,
// readable and writable by the owner only, is flushed to disk and then renamed over the target.
// Readers see the old file or the new one, never a part; two writers of one target each replace it
// whole. Blocking: run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvo::util {

// On failure the target is left as it was and the temporary file is removed; the error names the
// step and the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace corvo::util
