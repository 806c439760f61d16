/*
 * Declares what callers and sandbox back ends share: the permission records, the results and the
 * asynchronous interface between them. A configuration is a named list of rules; upsert_config
 * stores it, and exec later refers to it by name alone, so it must be stored before it is run.
 * Failures of the back end itself come back as the error of a SandboxResult. A command that ran
 * and failed, or was refused something, is still a value: a SandboxExecResult that tells how it
 * ended.
 */
#pragma once

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::sandbox {

// Every failure of a back end is reported as this one kind of error.
enum class SandboxErrorKind { System };

struct SandboxError {
    SandboxErrorKind kind = SandboxErrorKind::System;
    std::string message;

    static SandboxError system(std::string message) { return {SandboxErrorKind::System, std::move(message)}; }

    // "System error: <message>"
    std::string display() const;
    // System { message: "<message>" }
    std::string debug() const;
};

struct SandboxInitOptions {
    std::optional<std::string> cli_dir;
    std::optional<std::string> log_dir;
    std::optional<std::string> dump_dir;
    std::optional<std::string> trace_file;
    bool for_exec = false;
};

// The numbers index the name table of config_json.cpp in both directions, so the order here and
// there must change together.
enum class PermissionKind { file_inherit_user = 0, file_read_only = 1, network_allow = 2, network_deny = 3 };

// For the two file kinds the value is a path.
struct SandboxPermission {
    PermissionKind kind;
    std::string value;
    friend bool operator==(const SandboxPermission&, const SandboxPermission&) = default;
};

struct SandboxConfig {
    std::string name;
    std::vector<SandboxPermission> permission;
    friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

struct EnvironmentCheckResult {
    bool supported = false;
    bool kernel_ready = false;
    bool dependencies_installed = false;
    bool needs_privilege_for_deps = false;
    bool needs_privilege_for_config = false;
    bool configured = false;
    friend bool operator==(const EnvironmentCheckResult&, const EnvironmentCheckResult&) = default;
};
// Logged in its diagnostic form: `EnvironmentCheckResult { supported: true, ... }`.
CORVO_JSON_RECORD(EnvironmentCheckResult, (),
                  (supported, kernel_ready, dependencies_installed, needs_privilege_for_deps,
                   needs_privilege_for_config, configured))

struct FileWrite {
    std::string path;
    friend bool operator==(const FileWrite&, const FileWrite&) = default;
};
struct NetworkDeny {
    std::string endpoint;
    friend bool operator==(const NetworkDeny&, const NetworkDeny&) = default;
};
using RestrictedResource = std::variant<FileWrite, NetworkDeny>;

// In the macOS back end a normal exit gives its code with signal 0, and any other end gives
// exit_code -1: exit 3 becomes {3, 0}, a kill by signal 9 becomes {-1, 9}.
struct SandboxExecResult {
    std::int32_t exit_code = 0;
    std::int32_t signal = 0;
    bool hit_restricted = false;
    // Unset when no denial report could be read; hit_restricted is then only inferred from a
    // non-zero exit code. An empty list means that a report was read and named nothing.
    std::optional<std::vector<RestrictedResource>> access_restricted_resources;
    // Set for a dry run only, which starts no command and leaves the other fields at their
    // defaults.
    std::optional<std::string> dry_run_log;
    std::uint64_t omitted_restricted_resources = 0;  // refusals of paths beyond those listed
};

// Variables added to the environment of the programs that exec starts, on top of the caller's own.
using ExecEnvironment = std::map<std::string, std::string>;

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

// A sandbox back end. Operations may run concurrently on any thread.
class Sandbox {
public:
    virtual ~Sandbox() = default;

    virtual boost::asio::awaitable<SandboxResult<void>> init(SandboxInitOptions options) = 0;
    virtual boost::asio::awaitable<SandboxResult<EnvironmentCheckResult>> environment_check(std::string config_name) = 0;
    virtual boost::asio::awaitable<SandboxResult<void>> install_dependency(std::optional<std::string> password) = 0;
    virtual boost::asio::awaitable<SandboxResult<void>> upsert_config(SandboxConfig config,
                                                                      std::optional<std::string> password) = 0;
    virtual boost::asio::awaitable<SandboxResult<SandboxExecResult>> exec(std::string config_name, std::string shell_path,
                                                                          std::vector<std::string> command_line,
                                                                          bool dry_run, ExecEnvironment extra_env) = 0;
    virtual boost::asio::awaitable<SandboxResult<void>> uninit() = 0;

    // Forwards with an empty extra environment. A derived class that overrides the five-argument
    // exec hides this one, so call it through a Sandbox or a SandboxHandle.
    boost::asio::awaitable<SandboxResult<SandboxExecResult>> exec(std::string config_name, std::string shell_path,
                                                                  std::vector<std::string> command_line, bool dry_run) {
        return exec(std::move(config_name), std::move(shell_path), std::move(command_line), dry_run, {});
    }
};

using SandboxHandle = std::shared_ptr<Sandbox>;

}  // namespace corvo::sandbox
