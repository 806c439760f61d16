#pragma once

#include "corvo/sandbox/sandbox.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::sandbox {

// The back end built on `sandbox-exec` and the kernel log; does not touch the file system.
SandboxHandle new_mac_os_sandbox(std::string storage_path);

// Whether "sandbox-exec" exists in /usr/bin or in a folder of PATH.
bool sandbox_exec_exists();

std::filesystem::path make_config_path(const std::filesystem::path& storage_path, std::string_view config_name);

// A name that stays inside the storage folder: no "/", no "..", no NUL.
bool is_valid_config_name(std::string_view config_name);

// Profile quoting: backslash, double quote and control characters become escapes.
std::string esc(std::string_view path);

// "VEMO-SBX-<pid>-<nanoseconds since the epoch>"
std::string make_message_tag();

struct WriteLists {
    std::vector<std::string> inherit;
    std::vector<std::string> read_only;
};

// Splits the file rules of a configuration; network rules are dropped. Paths are canonicalised
// when that succeeds and gives UTF-8.
WriteLists make_write_lists(const SandboxConfig& config);

std::string build_profile(const WriteLists& lists, std::string_view tag);

std::string make_dry_run_log(std::string_view profile, std::string_view shell_path,
                             const std::vector<std::string>& args);

struct DenialReport {
    bool hit_restricted = false;
    std::vector<RestrictedResource> resources;
};

// Parses the output of `log stream --style json`; none when it holds no valid array of records.
std::optional<DenialReport> parse_denial_report(std::string_view output);

// The predicate handed to `log stream` for a tag.
std::string make_log_predicate(std::string_view tag);

}  // namespace corvo::sandbox
