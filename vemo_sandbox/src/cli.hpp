#pragma once

#include "corvo/sandbox/sandbox.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::vemo_sandbox {

struct Inherit {
    std::string path;
    friend bool operator==(const Inherit&, const Inherit&) = default;
};
struct ReadOnly {
    std::string path;
    friend bool operator==(const ReadOnly&, const ReadOnly&) = default;
};
using SandboxFilePerm = std::variant<Inherit, ReadOnly>;

// "type:path" with the types i, inherit, ro and readonly.
std::expected<SandboxFilePerm, std::string> file_perm_from_str(std::string_view text);

// A network rule as "allow:<host>" or "deny:<host>".
struct NetPerm {
    bool allow = false;
    std::string target;
    friend bool operator==(const NetPerm&, const NetPerm&) = default;
};
std::expected<NetPerm, std::string> net_perm_from_str(std::string_view text);

struct EnvironmentCheck {
    std::string storage_path;
    std::string config_name;
};
struct InstallDependency {
    std::string storage_path;
    bool password = false;
};
struct UpsertConfig {
    std::string storage_path;
    std::string config_name;
    std::vector<std::string> file_perm_inherit_user;
    std::vector<std::string> file_perm_readonly;
    std::vector<SandboxFilePerm> file_perm;
    std::vector<NetPerm> net_perm;
    bool password = false;
    bool check_and_recovery_env = false;
};
struct Exec {
    std::string storage_path;
    std::string config_name;
    std::string shell_path;
    std::string command_line;
    bool dry_run = false;
};
using Commands = std::variant<EnvironmentCheck, InstallDependency, UpsertConfig, Exec>;

struct Cli {
    Commands command;
};

// How parsing ends without a command: help or a usage error, with the text and the exit status.
struct ParseExit {
    std::string text;
    bool to_stderr = false;
    int status = 0;
};

// args excludes the program name.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

std::string debug_string(const Cli& cli);
std::string debug_string(const SandboxFilePerm& perm);
std::string pretty_string(const SandboxFilePerm& perm);
std::string pretty_string(const sandbox::EnvironmentCheckResult& result);

// Parent folder taken textually; none for "/" or an empty path, empty for a bare name.
std::optional<std::string> textual_parent(std::string_view path);

// argv0 is the path by which the program was invoked, when there is one.
sandbox::SandboxInitOptions get_init_options(bool for_exec, std::optional<std::string> argv0);

// The configuration that upsert-config writes for its options.
sandbox::SandboxConfig make_config(const UpsertConfig& command);

}  // namespace corvo::vemo_sandbox
