#pragma once
// The permission list of the sandbox: the workspace folders, the memory folder, the writable and
// read-only path templates (built in, or the IDE's auto-run lists) and the user's "sandbox.json",
// each template expanded against the environment and the file system. Blocking file work: call it
// on the blocking pool.

#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/sandbox/sandbox.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::sandbox_config {

using sandbox::PermissionKind;
using sandbox::SandboxPermission;

struct UserFilesystemConfig {
    std::vector<std::string> read_only;
    std::vector<std::string> read_write;
    bool operator==(const UserFilesystemConfig&) const = default;
};
CORVO_JSON_RECORD(UserFilesystemConfig, (), (read_only, read_write))
inline constexpr std::string_view user_filesystem_defaulted[] = {"read_only", "read_write"};
constexpr json::RecordOptions corvo_json_options(const UserFilesystemConfig*) {
    return {.naming = json::Naming::camel_case, .defaulted = user_filesystem_defaulted};
}

// "allow": the network action when "sandbox.json" names none.
std::string default_network_policy();

struct UserNetworkConfig {
    std::string default_ = default_network_policy();
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool operator==(const UserNetworkConfig&) const = default;
};
CORVO_JSON_RECORD(UserNetworkConfig, (), (default_, allow, deny))
inline constexpr std::string_view user_network_defaulted[] = {"default_", "allow", "deny"};
inline constexpr json::Rename user_network_renames[] = {{"default_", "default"}};
constexpr json::RecordOptions corvo_json_options(const UserNetworkConfig*) {
    return {.renames = user_network_renames, .defaulted = user_network_defaulted};
}

UserNetworkConfig default_user_network_config();

struct UserSandboxConfig {
    UserFilesystemConfig filesystem;
    UserNetworkConfig network;
    bool operator==(const UserSandboxConfig&) const = default;
};
CORVO_JSON_RECORD(UserSandboxConfig, (), (filesystem, network))
inline constexpr std::string_view user_sandbox_defaulted[] = {"filesystem", "network"};
constexpr json::RecordOptions corvo_json_options(const UserSandboxConfig*) {
    return {.defaulted = user_sandbox_defaulted};
}

// The built-in templates.
const std::vector<std::string>& default_sandbox_writable_paths();  // 91 entries
const std::vector<std::string>& default_sandbox_readonly_paths();

inline constexpr std::string_view wildcard_token = "..asterisk..";

// One candidate path with the wildcard token in one component becomes the matching entries of its
// folder (real paths where they resolve), in listing order; without the token, the path itself.
std::vector<std::string> expand_path_wildcard(std::string_view path);

// A Go variable: the environment, then the Go environment files, then the fixed fallbacks.
std::optional<std::string> lookup_go_env(std::string_view name, const std::optional<std::string>& home);

// One template ("~/x", "$NAME/x", "${NAME}/x", "$PATH_<tool>_<levels>", a plain path) as the paths
// it stands for; none when it names nothing.
std::vector<std::string> expand_sandbox_path(std::string_view template_text, const std::optional<std::string>& home,
                                             const std::vector<std::string>& workspace_folders);

// HOME when set and not empty, else the user database's home folder.
std::optional<std::string> sandbox_home_dir();

// The path of "sandbox.json" in the user data folder; nothing when that folder is unknown.
std::optional<std::string> sandbox_json_path();
// Whether "sandbox.json" exists in the user data folder.
bool has_sandbox_json_file();

// The ordered permission list. Never fails: problems give fewer entries and a warning.
std::vector<SandboxPermission> load_sandbox_config(const dynamic_config::DynamicAutoRunConfig* auto_run,
                                                   const std::vector<std::string>& workspace_folders);

// Whether the list holds a network entry.
bool has_network_permission(const std::vector<SandboxPermission>& permissions);

}  // namespace corvo::sandbox_config

CORVO_JSON_RECORD_EXTERN(corvo::sandbox_config::UserFilesystemConfig);
CORVO_JSON_RECORD_EXTERN(corvo::sandbox_config::UserNetworkConfig);
CORVO_JSON_RECORD_EXTERN(corvo::sandbox_config::UserSandboxConfig);
