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
// when that succeeds and gives UTF-8. A writable path whose resolution goes through a symbolic link
// inside another writable path is left out: a sandboxed command could have made that link.
WriteLists make_write_lists(const SandboxConfig& config);

// Where a run's environment puts what a command must never write: the programs found through PATH,
// and what the user's shells and tools read from the home folder.
struct RunEnvironment {
    std::optional<std::string> home;
    std::optional<std::string> path;             // the command's PATH
    std::optional<std::string> zdotdir;          // the user's zsh folder
    std::optional<std::string> xdg_config_home;  // the user's configuration folder
};

// The run environment of this process's own environment, with `extra` set on top.
RunEnvironment run_environment(const ExecEnvironment& extra);

// A path that stays read-only whatever the lists say, because a program outside the sandbox later
// runs or trusts what it holds.
struct ProtectedPath {
    std::string path;
    bool folder = false;
    friend bool operator==(const ProtectedPath&, const ProtectedPath&) = default;
};

// Every absolute folder of PATH, with the folders a login shell puts on it (~/bin, ~/.local/bin);
// shell start-up and history files; ~/.ssh, ~/.gnupg, ~/.docker, git's configuration and fish's.
std::vector<ProtectedPath> protected_paths(const RunEnvironment& environment);

// Adds to the read-only list each protected path the lists would let the command write (or write
// below it). A protected path that is missing could be made by a write to the folder above it; when
// the lists let that folder be written, the missing path is created empty (a folder, or a file where
// an empty one changes nothing: not a .bash_profile that would hide the .profile a login bash reads
// now), private to the user, and held read-only. Where it cannot be, and for a symbolic link (which
// could be replaced), the folder above becomes read-only as a whole. Without `create_now` (a dry
// run) the paths are only named.
void protect_paths(WriteLists& lists, const std::vector<ProtectedPath>& paths, bool create_now);

std::string build_profile(const WriteLists& lists, std::string_view tag);

std::string make_dry_run_log(std::string_view profile, std::string_view shell_path,
                             const std::vector<std::string>& args);

// The refused paths a report names: the first distinct ones, at most report_path_limit of them and
// report_text_limit bytes together; every further refusal of another path is only counted.
inline constexpr std::size_t report_path_limit = 50;
inline constexpr std::size_t report_text_limit = 16 * 1024;

class ReportedPaths {
public:
    // Takes one refused path: true when it joins the named ones, false when it is named already or
    // only counted.
    bool add(std::string_view path);
    void add_omitted(std::uint64_t count);

    const std::vector<std::string>& paths() const { return paths_; }
    std::uint64_t omitted() const { return omitted_; }

private:
    std::vector<std::string> paths_;
    std::size_t text_ = 0;
    std::uint64_t omitted_ = 0;
};

// The message of the record that follows the named denials of a run: how many more were left out.
std::string omitted_denials_message(std::uint64_t count);

struct DenialReport {
    bool hit_restricted = false;
    std::vector<RestrictedResource> resources;  // distinct, bounded as ReportedPaths
    std::uint64_t omitted = 0;                  // refusals of further paths, named by no resource
};

// Parses the output of `log stream --style json`; none when it holds no valid array of records.
std::optional<DenialReport> parse_denial_report(std::string_view output);

// The predicate handed to `log stream` for a tag.
std::string make_log_predicate(std::string_view tag);

}  // namespace corvo::sandbox
