#pragma once

#include <expected>
#include <optional>
#include <string>

namespace corvo::host {

inline constexpr int exit_bad_input = 2;

// The data folder the host made for this run, removed when the process ends.
extern std::optional<std::string> temporary_data_dir;

// Ends the process without running static destructors: the library's threads may still be alive.
[[noreturn]] void finish(int status);

// ../lib/libcorvo.so beside this program.
std::string default_library_path();

struct DataDirError {
    int status;
    std::string text;
};

// The folder named by --data-dir, else by KESTO_MODULAR_DATA_DIR, else a fresh temporary one
// (kept in temporary_data_dir).
std::expected<std::string, DataDirError> prepare_data_dir(const std::optional<std::string>& option);

// Points the library at the data folder: KESTO_MODULAR_DATA_DIR, and the snapshot store's
// database and file folder inside it unless they are chosen.
void export_data_dir(const std::string& data_dir);

}  // namespace corvo::host
