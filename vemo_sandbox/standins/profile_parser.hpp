#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::vemo_sandbox::standin {

// One file-write rule of a sandbox profile.
struct WriteRule {
    enum class Filter { Everything, Subpath, Literal, Regex };
    bool allow = false;
    Filter filter = Filter::Everything;
    std::string value;
    std::optional<std::string> message;
};

struct Profile {
    std::vector<WriteRule> write_rules;
};

// Reads the part of the profile language that the sandbox back end writes; anything it cannot
// enforce is an error.
std::expected<Profile, std::string> parse_profile(std::string_view text);

// Whether the profile lets a write to this absolute path through (the last matching rule decides).
bool write_allowed(const Profile& profile, std::string_view path);

// The message of the deny rule that refuses a write to this path, when one does.
std::optional<std::string> denial_message(const Profile& profile, std::string_view path);

// The message of the profile's first deny rule ("" without one): what marks every refusal of a run.
std::string run_denial_message(const Profile& profile);

// The message of the rule that refuses a write to this path. A kernel interface stays read-only
// whatever the profile allows, so its refusal carries the message of the profile's first deny rule.
std::optional<std::string> refusal_message(const Profile& profile, std::string_view path);

// Kernel settings of the fresh /proc and the host's /sys (devices, power, control groups) that a
// command running as root could write without any capability; they are read-only inside, whatever
// the profile says.
bool is_kernel_interface(std::string_view path);

// bubblewrap arguments that make the kernel interfaces read-only; they follow every other mount.
std::vector<std::string> kernel_interface_arguments();

// bubblewrap arguments that enforce the write rules, in profile order, with the hidden folders as
// empty read-only ones. Each writable folder above a read-only or hidden path is pinned as a mount
// point of itself, so that it cannot be renamed or removed from inside.
std::expected<std::vector<std::string>, std::string> bwrap_arguments(const Profile& profile,
                                                                       const std::vector<std::string>& hidden = {});

}  // namespace corvo::vemo_sandbox::standin
