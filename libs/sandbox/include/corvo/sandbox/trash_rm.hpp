#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvo::sandbox {

// Last path component without its extension, lower-cased; empty when missing or not UTF-8.
std::string shell_stem(std::string_view shell_path);

enum class ShellType { Sh, Bash, Zsh, Fish };

std::optional<ShellType> shell_type_from_path(std::string_view shell_path);

std::string_view script_file_name(ShellType type);
std::string_view script_text(ShellType type);

// VEMO_SANDBOX_USE_TRASH: unset, "1" or any case of "true" turn the wrapper on.
bool is_trash_rm_enabled();

// Creates "$HOME/.Trash" (owner only) when it is missing. The sandbox can only grant a folder
// that exists when it starts, so the wrapper's rm cannot make it from inside.
std::expected<void, std::error_code> prepare_trash_folder();

// The words after the first "-c", joined with single blanks.
std::string extract_command_after_c(const std::vector<std::string>& args);

struct ShellArgs {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Makes `rm` in the sandboxed shell move files to the Trash. Each loader owns a script folder of its
// own under "<base>/trash_rm_scripts", so runs sharing a base never remove each other's scripts.
class TrashRmLoader {
public:
    static TrashRmLoader create(const std::filesystem::path& base);

    TrashRmLoader(TrashRmLoader&& other) noexcept;
    TrashRmLoader& operator=(TrashRmLoader&&) = delete;
    TrashRmLoader(const TrashRmLoader&) = delete;
    ~TrashRmLoader();

    const std::filesystem::path& script_folder() const { return folder_; }

    std::expected<std::filesystem::path, std::error_code> create_script(ShellType type) const;

    ShellArgs get_shell_args(ShellType type, const std::filesystem::path& script,
                             const std::vector<std::string>& plain_args) const;

    // Removes the script folder; also done by the destructor when not called.
    std::expected<void, std::error_code> cleanup();

private:
    explicit TrashRmLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
    bool cleaned_ = false;
};

}  // namespace corvo::sandbox
