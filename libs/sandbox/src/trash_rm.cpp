/*
 * Makes rm inside a launched shell move files to the Trash, by having that shell load a
 * replacement rm function before anything else runs. shell_type_from_path picks the dialect,
 * TrashRmLoader::create names a folder for this run, create_script writes the dialect's functions
 * into it, and get_shell_args turns the caller's plain arguments into ones that load the script.
 * The shell reads the script from disk, so the loader has to live until that has happened: its
 * destructor removes the folder unless cleanup() has already run.
 */
#include "corvo/sandbox/trash_rm.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <unistd.h>
#include <utility>

namespace corvo::sandbox {

namespace fs = std::filesystem;

namespace {

// Written for plain POSIX sh, which guarantees neither local variables nor arrays. Helper
// variables therefore carry the __t_ prefix to stay clear of the user's own, and the paths are
// gathered into one newline-separated string. Splitting it needs IFS set to a newline, so that
// spaces in names survive, and set -f, so that a * in a name is not expanded. Both settings are
// put back afterwards because the function runs in the user's own shell.
constexpr std::string_view sh_script = R"SH(# rm replacement: moves files to the Trash instead of deleting them.
__trash_rm_move_to_trash() {
    __t_trash_dir="$HOME/.Trash"
    if command -v trash >/dev/null 2>&1; then
        trash "$1"
        return $?
    fi
    if [ ! -d "$__t_trash_dir" ]; then
        mkdir -p "$__t_trash_dir"
    fi
    __t_base=$(basename -- "$1")
    __t_target="$__t_trash_dir/$__t_base"
    if [ -e "$__t_target" ] || [ -L "$__t_target" ]; then
        __t_stamp=$(date "+%Y%m%d_%H%M%S")
        __t_name="${__t_base%.*}"
        __t_ext="${__t_base##*.}"
        if [ "$__t_name" = "$__t_base" ] || [ -z "$__t_name" ]; then
            __t_stem="$__t_trash_dir/${__t_base}_${__t_stamp}_$$"
            __t_suffix=""
        else
            __t_stem="$__t_trash_dir/${__t_name}_${__t_stamp}_$$"
            __t_suffix=".${__t_ext}"
        fi
        __t_target="$__t_stem$__t_suffix"
        __t_n=1
        while [ -e "$__t_target" ] || [ -L "$__t_target" ]; do
            __t_target="${__t_stem}_$__t_n$__t_suffix"
            __t_n=$((__t_n + 1))
        done
    fi
    /bin/mv -- "$1" "$__t_target"
    return $?
}

rm() {
    __t_force=0
    __t_paths=""
    for __t_arg in "$@"; do
        case "$__t_arg" in
            -f|--force|-rf|-fr|-Rf|-fR|-FR|-rF) __t_force=1 ;;
            -*) ;;
            *) __t_paths="$__t_paths
$__t_arg" ;;
        esac
    done
    __t_noglob=0
    case $- in *f*) __t_noglob=1 ;; esac
    set -f
    __t_old_ifs=$IFS
    IFS='
'
    for __t_path in $__t_paths; do
        if [ -z "$__t_path" ]; then
            continue
        fi
        if [ ! -e "$__t_path" ] && [ ! -L "$__t_path" ]; then
            if [ "$__t_force" -eq 0 ]; then
                echo "rm: $__t_path: No such file or directory" >&2
            fi
            continue
        fi
        __trash_rm_move_to_trash "$__t_path"
    done
    IFS=$__t_old_ifs
    if [ "$__t_noglob" -eq 0 ]; then
        set +f
    fi
    return 0
}
)SH";

// Serves bash and zsh alike, so an edit must be valid in both. A name already taken in the Trash
// gets a time stamp and the shell's pid before its last extension: notes.txt becomes
// notes_STAMP_PID.txt, then notes_STAMP_PID_1.txt if that exists too. Cutting .bashrc at its last
// dot leaves an empty name, so the tail goes after the whole name instead: .bashrc_STAMP_PID. The
// -L tests matter because -e is false for a dangling link, which still occupies its name.
constexpr std::string_view bash_script = R"SH(# rm replacement: moves files to the Trash instead of deleting them.
__trash_rm_move_to_trash() {
    local target_path="$1"
    local trash_dir="$HOME/.Trash"
    if command -v trash >/dev/null 2>&1; then
        trash "$target_path"
        return $?
    fi
    if [ ! -d "$trash_dir" ]; then
        mkdir -p "$trash_dir"
    fi
    local base
    base=$(basename -- "$target_path")
    local target="$trash_dir/$base"
    if [ -e "$target" ] || [ -L "$target" ]; then
        local stamp
        stamp=$(date "+%Y%m%d_%H%M%S")
        local name="${base%.*}"
        local ext="${base##*.}"
        local stem suffix
        if [ "$name" = "$base" ] || [ -z "$name" ]; then
            stem="$trash_dir/${base}_${stamp}_$$"
            suffix=""
        else
            stem="$trash_dir/${name}_${stamp}_$$"
            suffix=".${ext}"
        fi
        target="$stem$suffix"
        local n=1
        while [ -e "$target" ] || [ -L "$target" ]; do
            target="${stem}_$n$suffix"
            n=$((n + 1))
        done
    fi
    /bin/mv -- "$target_path" "$target"
    return $?
}

rm() {
    local force=0
    local -a files=()
    local arg
    for arg in "$@"; do
        case "$arg" in
            -f|--force|-rf|-fr|-Rf|-fR|-FR|-rF) force=1 ;;
            -*) ;;
            *) files+=("$arg") ;;
        esac
    done
    local file
    for file in "${files[@]}"; do
        if [ ! -e "$file" ] && [ ! -L "$file" ]; then
            if [ "$force" -eq 0 ]; then
                echo "rm: $file: No such file or directory" >&2
            fi
            continue
        fi
        __trash_rm_move_to_trash "$file"
    done
    return 0
}
)SH";

// Same steps in fish syntax, with one difference: ext keeps its leading dot, so it serves as the
// suffix unchanged. Where nothing matches, ext is an empty list, and quoting it as "$ext" turns
// that into the empty string that test -z needs. Variables can stay unquoted elsewhere because
// fish does not split their values at spaces.
constexpr std::string_view fish_script = R"FISH(# rm replacement: moves files to the Trash instead of deleting them.
function __trash_rm_move_to_trash
    set -l target_path $argv[1]
    set -l trash_dir "$HOME/.Trash"
    if command -v trash >/dev/null 2>&1
        trash $target_path
        return $status
    end
    if not test -d $trash_dir
        mkdir -p $trash_dir
    end
    set -l base (basename -- $target_path)
    set -l target "$trash_dir/$base"
    if test -e $target; or test -L $target
        set -l stamp (date "+%Y%m%d_%H%M%S")
        set -l ext (string match -r -- '\.[^.]+$' $base)
        set -l name (string replace -r -- '\.[^.]+$' '' $base)
        set -l stem "$trash_dir/$name"_"$stamp"_"$fish_pid"
        set -l suffix "$ext"
        if test -z "$ext"; or test -z "$name"
            set stem "$trash_dir/$base"_"$stamp"_"$fish_pid"
            set suffix ""
        end
        set target "$stem$suffix"
        set -l n 1
        while test -e $target; or test -L $target
            set target "$stem"_"$n""$suffix"
            set n (math $n + 1)
        end
    end
    /bin/mv -- $target_path $target
    return $status
end

function rm --wraps=/bin/rm
    set -l force 0
    set -l files
    for arg in $argv
        switch $arg
            case -f --force -rf -fr -Rf -fR -FR -rF
                set force 1
            case '-*'
            case '*'
                set -a files $arg
        end
    end
    for file in $files
        if not test -e $file; and not test -L $file
            if test $force -eq 0
                echo "rm: $file: No such file or directory" >&2
            end
            continue
        end
        __trash_rm_move_to_trash $file
    end
    return 0
end
)FISH";

// Double-quoted for sh, bash and zsh: the characters still special inside the quotes are escaped,
// so the path can never become code.
std::string sh_quoted(std::string_view text) {
    // For example, a path ending in a$b comes out ending in a\$b, which the shell reads back as
    // the original characters.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Differs from sh_quoted in leaving the backquote alone: it has no special meaning in fish, and a
// backslash put before it inside double quotes would stay in the path as a character of its own.
std::string fish_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Tells a one-shot command from an interactive session. The result of extract_command_after_c
// can't serve for this, as it is empty both without -c and when nothing follows it.
bool has_dash_c(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "-c") return true;
    }
    return false;
}

// Has to be called straight after the failing operation, before another library call can overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Replaces any earlier content. The stream is closed before the second check because buffered
// bytes may reach the disk only then, and a full disk would otherwise go unnoticed.
std::expected<void, std::error_code> write_text_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(last_error());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected(last_error());
    return {};
}

}  // namespace

// Reduces a shell path to a lowercase name without its last extension, or to an empty string if no
// usable name is left. "/opt/Fish.exe" gives "fish"; "/bin/bash/./" loses its slash, then "/.",
// and gives "bash"; "/" gives an empty string. A leading dot doesn't start an extension, so ".sh"
// stays ".sh" and matches no shell.
std::string shell_stem(std::string_view shell_path) {
    std::string_view p = shell_path;
    while (true) {
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p.size() >= 2 && p.ends_with("/.")) {
            p.remove_suffix(2);
            continue;
        }
        break;
    }
    auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return {};
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return to_lower_ascii(name);
}

// Compares the whole stem, so "/bin/dash" yields nullopt rather than passing for sh.
std::optional<ShellType> shell_type_from_path(std::string_view shell_path) {
    std::string stem = shell_stem(shell_path);
    if (stem == "sh") return ShellType::Sh;
    if (stem == "bash") return ShellType::Bash;
    if (stem == "zsh") return ShellType::Zsh;
    if (stem == "fish") return ShellType::Fish;
    return std::nullopt;
}

// A new ShellType needs a case here, in script_text and in get_shell_args. Falling past the switch
// gives an empty name, and create_script would then try to write to the folder itself.
std::string_view script_file_name(ShellType type) {
    switch (type) {
        case ShellType::Sh: return "trash_rm.sh";
        case ShellType::Bash: return "trash_rm.bash";
        case ShellType::Zsh: return "trash_rm.zsh";
        case ShellType::Fish: return "trash_rm.fish";
    }
    return {};
}

std::string_view script_text(ShellType type) {
    switch (type) {
        case ShellType::Sh: return sh_script;
        case ShellType::Bash:
        case ShellType::Zsh: return bash_script;
        case ShellType::Fish: return fish_script;
    }
    return {};
}

// On by default: an unset variable counts as enabled. Once set, only "1" or "true" in any letter
// case keeps it on; "yes" or an empty value turns it off.
bool is_trash_rm_enabled() {
    auto value = base::read_env_var(base::env::sandbox_use_trash);
    if (!value) return true;
    return *value == "1" || to_lower_ascii(*value) == "true";
}

// Without a home directory there is nothing to prepare, and that counts as success. An existing
// folder keeps its permissions; the owner-only mode is applied past that early return.
// create_directory makes a single level, so a missing home is reported as an error rather than
// created.
std::expected<void, std::error_code> prepare_trash_folder() {
    auto home = base::read_env_var(base::env::home);
    if (!home || home->empty()) return {};
    const fs::path trash = fs::path(*home) / ".Trash";
    std::error_code ec;
    if (fs::is_directory(trash, ec)) return {};
    if (!fs::create_directory(trash, ec) && ec) return std::unexpected(ec);
    fs::permissions(trash, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

// Joins everything after the first "-c" with single spaces, adding no quoting: {"-l", "-c", "rm
// a", "b"} gives "rm a b". Arguments before the marker are dropped, and a later "-c" is kept as
// ordinary text.
std::string extract_command_after_c(const std::vector<std::string>& args) {
    std::string out;
    bool after = false;
    bool first = true;
    for (const auto& arg : args) {
        if (!after) {
            after = arg == "-c";
            continue;
        }
        if (!first) out += ' ';
        out += arg;
        first = false;
    }
    return out;
}

// The pid and the clock reading keep runs under the same base apart, so that one run's cleanup
// leaves the scripts of another in place. This only composes the path; create_script makes the
// directories.
TrashRmLoader TrashRmLoader::create(const fs::path& base) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return TrashRmLoader(base / "trash_rm_scripts" / fmt::format("run-{}-{}", ::getpid(), nanos));
}

// Marks the source as cleaned, since otherwise its destructor would delete the folder the new
// object now owns.
TrashRmLoader::TrashRmLoader(TrashRmLoader&& other) noexcept
    : folder_(std::move(other.folder_)), cleaned_(std::exchange(other.cleaned_, true)) {}

// A destructor can't report the error, so a caller who wants to know whether removal worked has to
// call cleanup() itself.
TrashRmLoader::~TrashRmLoader() {
    if (!cleaned_) (void)cleanup();
}

std::expected<fs::path, std::error_code> TrashRmLoader::create_script(ShellType type) const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(ec);
    fs::path script = folder_ / script_file_name(type);
    if (auto written = write_text_file(script, script_text(type)); !written) return std::unexpected(written.error());
    return script;
}

// plain_args is what the shell would have been started with. The script path is quoted where it
// becomes part of shell code and passed raw where it is an argument of its own. Loading and
// command are joined with &&, so the command runs in the same shell, after rm has been redefined,
// and not at all if loading fails. Only the interactive zsh branch fills out.env, which must reach
// the child process for that branch to work.
ShellArgs TrashRmLoader::get_shell_args(ShellType type, const fs::path& script,
                                        const std::vector<std::string>& plain_args) const {
    std::string script_text_path = utf8_lossy(script.string());
    std::string command = extract_command_after_c(plain_args);
    bool dash_c = has_dash_c(plain_args);
    ShellArgs out;
    switch (type) {
        case ShellType::Sh:
            // The dot command is the POSIX spelling of source, which a plain sh need not have.
            out.args = {"-c", ". " + sh_quoted(script_text_path) + " && " + command};
            break;
        case ShellType::Bash:
            if (dash_c) {
                out.args = {"-c", "source " + sh_quoted(script_text_path) + " && " + command};
            } else {
                // Goes ahead of plain_args because bash expects its long options before the
                // single-letter ones.
                out.args = {"--init-file", script_text_path};
                out.args.insert(out.args.end(), plain_args.begin(), plain_args.end());
            }
            break;
        case ShellType::Zsh:
            if (dash_c) {
                out.args = {"-c", "source " + sh_quoted(script_text_path) + " && " + command};
                break;
            }
            {
                // zsh has no option naming a startup file, but it reads .zshrc from ZDOTDIR. A
                // private directory therefore holds a .zshrc that loads the user's own first and
                // the script last, so that this rm replaces one defined there.
                std::error_code ec;
                fs::path zdotdir = folder_ / "zdotdir";
                fs::create_directories(zdotdir, ec);
                std::string rc =
                    "# Load original user .zshrc if exists\n"
                    "if [ -n \"$VEMO_ORIGINAL_ZDOTDIR\" ] && [ -f \"$VEMO_ORIGINAL_ZDOTDIR/.zshrc\" ]; then\n"
                    "    source \"$VEMO_ORIGINAL_ZDOTDIR/.zshrc\"\n"
                    "elif [ -f \"$HOME/.zshrc\" ]; then\n"
                    "    source \"$HOME/.zshrc\"\n"
                    "fi\n"
                    "\n"
                    "# Load trash_rm script\n"
                    "source " +
                    sh_quoted(script_text_path) + "\n";
                if (ec || !write_text_file(zdotdir / ".zshrc", rc)) {
                    out.args = {"-c", "source " + sh_quoted(script_text_path) + " && exec zsh -i"};
                    break;
                }
                out.args = plain_args;
                out.env["ZDOTDIR"] = zdotdir.string();
                // Hands the user's own ZDOTDIR to the generated .zshrc, as the line above has just
                // replaced it for the child. If it was unset, the file falls back to $HOME/.zshrc.
                if (auto original = base::read_env_var(base::env::zdotdir)) out.env["VEMO_ORIGINAL_ZDOTDIR"] = *original;
            }
            break;
        case ShellType::Fish:
            // fish runs the init command before a -c command or the first prompt, so both kinds of
            // session can share it.
            out.args = {"--init-command", "source " + fish_quoted(script_text_path)};
            if (dash_c) {
                out.args.push_back("-c");
                out.args.push_back(command);
            } else {
                out.args.insert(out.args.end(), plain_args.begin(), plain_args.end());
            }
            break;
    }
    return out;
}

// The flag is set first, so the destructor won't try again even if removal fails here. A folder
// that was never created counts as success. rmdir refuses a directory that still has entries,
// which is what protects the scripts of other runs; its result is ignored for that reason.
std::expected<void, std::error_code> TrashRmLoader::cleanup() {
    cleaned_ = true;
    std::error_code ec;
    auto status = fs::symlink_status(folder_, ec);
    if (ec || !fs::exists(status)) return {};
    fs::remove_all(folder_, ec);
    if (ec) return std::unexpected(ec);
    // The shared parent goes too once no other run uses it.
    ::rmdir(folder_.parent_path().c_str());
    return {};
}

}  // namespace corvo::sandbox
