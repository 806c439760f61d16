// The file commands of the workspace: reading, creating, writing, renaming, deleting, streamed
// writes and line diff counts.

#include "workspace_commands.hpp"
#include "workspace_replies.hpp"

#include "corvo/base/random.hpp"
#include "corvo/base/utf8.hpp"

#include <zuka/ipc/server_core.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace corvo::host {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace replies;

namespace replies {

namespace {

// Carries out the file commands on disk. The command handlers take their paths from JSON
// arguments, have `judge` accept or refuse them, hand them to the `replies` helpers and turn the
// helpers' `std::expected` results into `ok` or `failure` replies. For paths beneath the root, the
// helpers that change files work through an open folder descriptor, so the steps of one change act
// on the same folder. `keep_original_texts` has to run before the command that changes the files:
// it stores their texts in `originals_` under `originals_mutex_`, and `get_file_diff` later
// compares those with the disk.
bool is_beneath(const fs::path& root, const fs::path& path) {
    // Whole path components are compared, not characters: with root `/w/app`, `/w/app/x` is
    // beneath it but `/w/apple/x` is not. The root itself counts as beneath. The root must carry
    // no trailing slash, as that would add an empty last component which `/w/app/x` does not
    // match.
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Why a walk beneath the root stopped: an errno value, and whether it was the root that failed.
struct WalkError {
    int error;
    bool at_root;
};

// The folder beneath `root`, reached one name at a time with links refused; missing folders are
// made on the way when `make_missing` is set.
std::expected<int, WalkError> open_beneath(const fs::path& root, const fs::path& folder, bool make_missing) {
    // The root is opened without O_NOFOLLOW, so it may itself be reached through a link; links are
    // refused from the first name below it.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(WalkError{errno, true});
    // The walk starts at the first component of `folder` past the root, which is why `folder` must
    // lie beneath it: root `/w` and folder `/w/a/b` open `a`, then `b`. When both are equal the
    // loop does not run and the root's own descriptor is returned.
    for (auto it = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end()).second; it != folder.end(); ++it) {
        const std::string name = it->string();
        if (name.empty() || name == ".") continue;
        // EEXIST is no failure here, since the name is usually a folder already. If it is a file
        // or a link instead, the `openat` below fails on it.
        if (make_missing && ::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            int error = errno;
            ::close(fd);
            return std::unexpected(WalkError{error, false});
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before `close`, which may overwrite errno. The parent can be closed at once
        // because the child's descriptor does not depend on it.
        int error = errno;
        ::close(fd);
        if (next < 0) return std::unexpected(WalkError{error, false});
        fd = next;
    }
    // The caller owns this descriptor and has to close it.
    return fd;
}

// The folder opened for the calls that follow, missing folders made; beneath `root` it is reached
// as `open_beneath` reaches it.
std::expected<int, std::string> open_folder(const fs::path& root, const fs::path& folder) {
    // Outside the root there is no walk by name: the folders are made and opened by their full
    // path, following links as usual.
    if (!is_beneath(root, folder)) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(folder.string() + ": " + ec.message());
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
        return fd;
    }
    auto fd = open_beneath(root, folder, true);
    if (!fd)
        return std::unexpected(
            fmt::format("{}: {}", (fd.error().at_root ? root : folder).string(), std::strerror(fd.error().error)));
    return *fd;
}

}  // namespace

// Writes a temporary file in the target's folder, syncs and closes it, then renames it over the
// target. Both names share one folder because a rename within a file system is a single step: a
// reader opens either the old text or the new, not a half-written one.
std::expected<void, std::string> write_atomically(const fs::path& root, const fs::path& path, std::string_view content) {
    const std::string name = path.filename().string();
    auto folder = open_folder(root, path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    const int dir = *folder;
    struct stat existing {};
    // Flags of 0 follow a link at the name, so a link to a folder is refused like a folder, and
    // the permission bits copied further down are those of the link's target.
    const bool exists = ::fstatat(dir, name.c_str(), &existing, 0) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        ::close(dir);
        return std::unexpected(path.string() + ": is a folder");
    }
    std::string temp;
    int fd = -1;
    // Only a name already taken (EEXIST) is worth another random suffix. Any other error ends the
    // loop at once, with errno still telling the reason to the check after it.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = "." + name + ".corvo-" + base::random_hex(8);
        // O_EXCL makes the call fail if the name exists in any form, a link included, so nothing
        // already there is opened. The 0600 holds until the `fchmod` below gives the file the
        // replaced file's permission bits, or 0644 for a new one; unlike the mode given here, that
        // is not narrowed by the umask.
        fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int error = errno;
        ::close(dir);
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
    }
    // Takes the error as an argument so that errno is read before the clean-up calls can change
    // it.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(dir);
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
    };
    ::fchmod(fd, exists ? (existing.st_mode & 07777) : 0644);
    std::string_view rest = content;
    // One `write` may take fewer bytes than it was given, so the loop goes on with the remainder;
    // an interrupted call is simply repeated.
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Synced before the rename, so that after a crash the name does not point to content that had
    // not reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // Some file systems report a failed write only at `close`. `fail` is not used from here on
    // because it would close the same descriptor a second time.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(dir);
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
    }
    // Replaces whatever file or link has the name; a link is replaced itself, not the file it
    // points to.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(dir);
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
    }
    ::close(dir);
    return {};
}

std::expected<void, std::string> remove_file_beneath(const fs::path& root, const fs::path& path) {
    if (!is_beneath(root, path)) {
        std::error_code ec;
        // `fs::remove` returns false without an error when nothing was there, which counts as
        // success. It would also remove an empty folder, so callers rule folders out beforehand.
        if (!fs::remove(path, ec) && ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
        return {};
    }
    // Folders are not made for a removal: a missing one leaves nothing to remove.
    auto folder = open_beneath(root, path.parent_path(), false);
    if (!folder && folder.error().error == ENOENT) return {};
    if (!folder) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(folder.error().error)));
    const int dir = *folder;
    const std::string name = path.filename().string();
    // Without AT_REMOVEDIR this call removes no folder, and a link is removed itself rather than
    // its target. A name that is already gone is the wanted result, not a failure.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        int error = errno;
        ::close(dir);
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
    }
    ::close(dir);
    return {};
}

// Opens both folders before moving anything, so a failure there leaves the file where it was,
// though folders made on the way remain. `renameat` replaces an existing target without asking, so
// the caller has to check for one first.
std::expected<void, std::string> rename_beneath(const fs::path& root, const fs::path& from, const fs::path& to) {
    auto from_folder = open_folder(root, from.parent_path());
    if (!from_folder) return std::unexpected(from_folder.error());
    auto to_folder = open_folder(root, to.parent_path());
    if (!to_folder) {
        ::close(*from_folder);
        return std::unexpected(to_folder.error());
    }
    const int moved = ::renameat(*from_folder, from.filename().c_str(), *to_folder, to.filename().c_str());
    // Kept before the two closes, which may change errno. The message has no path in it; the
    // caller puts one in front.
    const int error = errno;
    ::close(*from_folder);
    ::close(*to_folder);
    if (moved != 0) return std::unexpected(std::string(std::strerror(error)));
    return {};
}

// A file that cannot be looked up gets the code `path_not_found`, which `batch_read_files` relies
// on to tell a missing file from other failures; those have the code 1. `asked` is only used in
// messages, so the caller sees the path as it was given.
std::expected<std::string, Refusal> read_regular_file(const fs::path& path, std::string_view asked) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || status.type() == fs::file_type::not_found)
        return std::unexpected(Refusal{path_not_found, "File does not exist."});
    if (status.type() != fs::file_type::regular) return std::unexpected(Refusal{1, std::string(asked) + ": not a file"});
    // The path may have changed since the check above. O_NONBLOCK keeps the open from waiting for
    // a writer if a FIFO is there now, and the `fstat` on the open descriptor then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(Refusal{1, fmt::format("{}: {}", asked, std::strerror(errno))});
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
        ::close(fd);
        return std::unexpected(Refusal{1, std::string(asked) + ": not a file"});
    }
    // The library takes no message longer than its bound: a larger file could never be delivered.
    const auto bound = zuka::ipc::max_message_bytes();
    if (static_cast<std::uint64_t>(now.st_size) > bound) {
        ::close(fd);
        return std::unexpected(Refusal{1, fmt::format("{}: the file is too large to read ({} bytes; the most is {} bytes)",
                                                      asked, now.st_size, bound)});
    }
    std::string text;
    // The size only decides the reservation. Reading goes on until `read` returns 0, so a file
    // whose length has changed since is not cut or padded to the old size.
    text.reserve(static_cast<std::size_t>(now.st_size));
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(Refusal{1, fmt::format("{}: {}", asked, std::strerror(error))});
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace replies

namespace {

// The lines are views into `text`, which must outlive them. Line ends are dropped, both "\n" and
// "\r\n", and a final one adds no empty line: "a\r\nb\n" gives "a" and "b", while "a\n\n" gives
// "a" and "". Texts that differ only in their line ends therefore have equal lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

}  // namespace

// Cuts off the equal lines at both ends, then counts the common lines in the middle. Old a,b,c,d
// and new a,x,c,d give `front` 1 and `back` 2, leaving b against x: nothing in common, so one line
// added and one removed.
LineDiffCount count_line_diff(std::string_view old_text, std::string_view new_text) {
    auto a = lines_of(old_text), b = lines_of(new_text);
    std::size_t front = 0;
    while (front < a.size() && front < b.size() && a[front] == b[front]) ++front;
    // The bounds subtract `front` so that no line is counted at both ends. For old a,a and new a,
    // `front` is 1, nothing is left of the new text and `back` stays 0, giving one removed line.
    std::size_t back = 0;
    while (back < a.size() - front && back < b.size() - front && a[a.size() - 1 - back] == b[b.size() - 1 - back]) ++back;
    std::span<const std::string_view> x(a.data() + front, a.size() - front - back);
    std::span<const std::string_view> y(b.data() + front, b.size() - front - back);
    std::size_t common = 0;
    // Limits the time, which grows with the product of both lengths: 2000 by 2000 lines still use
    // the table, 2001 by 2000 do not.
    if (x.size() * y.size() <= 4'000'000) {
        // Longest common subsequence, one row at a time.
        std::vector<std::uint32_t> row(y.size() + 1, 0), next(y.size() + 1, 0);
        // `next[j + 1]` becomes the longest common subsequence of the first i + 1 lines of `x` and
        // the first j + 1 of `y`. It needs just the previous row and the cell to its left, so two
        // rows are enough; index 0 stays 0 for the empty prefix.
        for (std::size_t i = 0; i < x.size(); ++i) {
            for (std::size_t j = 0; j < y.size(); ++j)
                next[j + 1] = x[i] == y[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
            std::swap(row, next);
        }
        // The last swap left the finished row in `row`. If `x` is empty the loop never ran and
        // this is 0.
        common = row[y.size()];
    } else {
        // Too large for the table: lines in common, counted as a multiset.
        std::unordered_map<std::string_view, std::size_t> seen;
        // Order is ignored here, so moved lines count as common: b,a against a,b has 2 lines in
        // common, where the table would find 1.
        for (auto line : x) ++seen[line];
        for (auto line : y)
            if (auto it = seen.find(line); it != seen.end() && it->second > 0) {
                // Each old line can be matched once: two equal lines in `y` against one in `x` add
                // 1 to `common`, not 2.
                --it->second;
                ++common;
            }
    }
    // The lines found only in the new text come first, then those found only in the old.
    return {y.size() - common, x.size() - common};
}

namespace {

// The answer for a file named in --editors: its unsaved text when it has one, else only its label.
std::optional<json::object> editor_view(const json::object& editors, std::string_view asked, const fs::path& path) {
    // The key is the path exactly as the caller wrote it, not the judged one.
    const auto* entry = editors.if_contains(asked);
    if (!entry || !entry->is_object()) return std::nullopt;
    const auto& editor = entry->get_object();
    const auto* content = editor.if_contains("content");
    const auto* dirty = editor.if_contains("dirty");
    const auto* encoding = editor.if_contains("encoding");
    // An entry without a text still yields an answer, with empty content and `fromEditor` false,
    // so the caller does not go on to read the disk.
    const bool open = content && content->is_string();
    std::error_code ec;
    return json::object{{"content", open ? content->get_string() : json::string()},
                        {"fromEditor", open},
                        {"encoding", encoding && encoding->is_string() ? encoding->get_string() : json::string("utf8")},
                        {"dirty", dirty && dirty->is_bool() && dirty->get_bool()},
                        {"exist", fs::exists(path, ec)}};
}

}  // namespace

json::value WorkspaceCommands::read_file(const json::object& args) const {
    auto asked = string_member(args, "filePath");
    auto path = judge(asked, false);
    if (!path) return failure(path.error());
    // The editor's entry comes before the disk, so unsaved text wins over the saved file, and a
    // file that is not on disk yet still gets an answer.
    if (auto view = editor_view(settings_.editors, asked, *path)) return ok(std::move(*view));
    auto text = read_regular_file(*path, asked);
    if (!text) return failure(text.error());
    return ok(json::object{{"content", base::utf8::sanitize(*text)},
                           {"fromEditor", false},
                           {"encoding", "utf8"},
                           {"dirty", false},
                           {"exist", true}});
}

// One entry per path, in order; a missing file is one that does not exist. Any other failure fails
// the whole batch, and the caller reads the files one by one.
json::value WorkspaceCommands::batch_read_files(const json::value& paths) const {
    const auto* list = paths.if_array();
    if (!list) return failure(params_missing, "the arguments must be an array of {\"filePath\": path} objects");
    json::array entries;
    // Each file is held to the message bound on its own by `read_regular_file`, but all of them
    // travel in one reply. Two files of 60% of the bound each pass alone, and the second one then
    // fails the batch.
    std::uint64_t total = 0;
    for (const auto& item : *list) {
        const auto* param = item.if_object();
        const auto* asked_value = param ? param->if_contains("filePath") : nullptr;
        if (!asked_value || !asked_value->is_string()) return failure(params_missing, "a file path is not a string");
        const std::string asked(asked_value->get_string());
        auto path = judge(asked, false);
        if (!path) return failure(path.error());
        if (auto view = editor_view(settings_.editors, asked, *path)) {
            entries.push_back(std::move(*view));
            continue;
        }
        auto text = read_regular_file(*path, asked);
        // Tested before the general failure below, which would otherwise end the batch for a
        // missing file.
        if (!text && text.error().code == path_not_found) {
            entries.push_back(json::object{
                {"content", ""}, {"fromEditor", false}, {"encoding", "utf8"}, {"dirty", false}, {"exist", false}});
            continue;
        }
        if (!text) return failure(text.error());
        total += text->size();
        if (total > zuka::ipc::max_message_bytes())
            return failure(1, fmt::format("the files are too large to read at once (the most is {} bytes)",
                                          zuka::ipc::max_message_bytes()));
        entries.push_back(json::object{{"content", base::utf8::sanitize(*text)},
                                       {"fromEditor", false},
                                       {"encoding", "utf8"},
                                       {"dirty", false},
                                       {"exist", true}});
    }
    return ok(std::move(entries));
}

// An existing file is replaced, not refused. A missing `content` reads as an empty string and so
// makes an empty file.
json::value WorkspaceCommands::create_file(const json::object& args) const {
    auto path = judge(string_member(args, "filePath"), bool_member(args, "allowOutsideWorkspace"));
    if (!path) return failure(path.error());
    if (auto written = write_atomically(root_, *path, string_member(args, "content")); !written)
        return failure(save_failed, written.error());
    return ok(nullptr);
}

json::value WorkspaceCommands::write_sse_file(const json::object& args) const {
    return create_file(args);
}

// Covers three cases: a rename alone, a rename followed by new content, and new content alone.
json::value WorkspaceCommands::write_file(const json::object& args) const {
    auto path = judge(string_member(args, "filePath"), false);
    if (!path) return failure(path.error());
    const auto* content = args.if_contains("content");
    // An empty string is content and empties the file; an absent or non-string member is not, and
    // without a rename it is refused.
    const bool has_content = content && content->is_string();
    std::error_code ec;
    auto rename_to = string_member(args, "renameFilePath");
    if (!rename_to.empty()) {
        auto target = judge(rename_to, false);
        if (!target) return failure(target.error());
        // `symlink_status` looks at the name itself, so a link whose target is gone still counts
        // as existing, here and for the target below.
        if (!fs::exists(fs::symlink_status(*path, ec))) return failure(path_not_found, "File does not exist.");
        // Checked here because the rename would replace the target silently. A rename to the same
        // path is let through: the move then changes nothing and the content is still written.
        if (*target != *path && fs::exists(fs::symlink_status(*target, ec)))
            return failure(rename_path_exists, "The renamed path already exists.");
        if (auto moved = rename_beneath(root_, *path, *target); !moved) return failure(save_failed, rename_to + ": " + moved.error());
        if (has_content) {
            // Written after the move, so it replaces the moved file under its new name and keeps
            // that file's permission bits. If this write fails, the file stays moved with its old
            // text.
            if (auto written = write_atomically(root_, *target, content->as_string()); !written)
                return failure(save_failed, written.error());
        }
        return ok(nullptr);
    }
    if (!has_content) return failure(params_missing, "Missing params.");
    if (auto written = write_atomically(root_, *path, content->as_string()); !written) return failure(save_failed, written.error());
    return ok(nullptr);
}

// `patchContent` is the whole new text, not a diff. An action other than the two delete words, or
// none at all, leads to a write.
json::value WorkspaceCommands::apply_snapshot_patch(const json::object& args) const {
    const bool outside = bool_member(args, "allowOutsideWorkspace");
    auto path = judge(string_member(args, "path"), outside);
    if (!path) return failure(path.error());
    auto action = string_member(args, "fileAction");
    std::error_code ec;
    if (action == "deleted" || action == "delete") {
        // A path that does not exist passes this check, and its removal then counts as done.
        if (fs::is_directory(fs::symlink_status(*path, ec)))
            return failure(delete_not_permitted, "No permission to delete this file.");
        if (auto removed = remove_file_beneath(root_, *path); !removed) return failure(save_failed, removed.error());
        return ok(nullptr);
    }
    auto from = string_member(args, "renamedFromPath");
    std::optional<fs::path> old_path;
    if (!from.empty()) {
        auto judged = judge(from, outside);
        if (!judged) return failure(judged.error());
        // Set only when the paths differ; otherwise the last step would delete the file just
        // written.
        if (*judged != *path) old_path = *judged;
    }
    if (auto written = write_atomically(root_, *path, string_member(args, "patchContent")); !written)
        return failure(save_failed, written.error());
    // Comes after the successful write, so a failed one leaves the old file in place. A link at
    // the old name is not a regular file and stays. A failed removal is not reported, as the new
    // text is already saved.
    if (old_path && fs::is_regular_file(fs::symlink_status(*old_path, ec))) fs::remove(*old_path, ec);
    return ok(nullptr);
}

json::value WorkspaceCommands::delete_files(const json::object& args) const {
    const bool outside = bool_member(args, "allowOutsideWorkspace");
    const auto* list_value = args.if_contains("filePaths");
    const auto* list = list_value ? list_value->if_array() : nullptr;
    if (!list || list->empty()) return failure(path_missing, "Missing file path in params.");
    // Every path is judged before anything is removed.
    std::vector<fs::path> targets;
    std::error_code ec;
    for (const auto& item : *list) {
        if (!item.is_string()) return failure(path_missing, "Missing file path in params.");
        auto path = judge(item.as_string(), outside);
        if (!path) return failure(path.error());
        // Looks at the name itself, so a link to a folder is a link here and can be deleted
        // without touching the folder.
        auto status = fs::symlink_status(*path, ec);
        if (status.type() == fs::file_type::not_found) return failure(path_not_found, "File does not exist.");
        if (status.type() == fs::file_type::directory || *path == root_)
            return failure(delete_not_permitted, "No permission to delete this file.");
        targets.push_back(std::move(*path));
    }
    for (const auto& target : targets) {
        // A failure ends the loop, and the files before it stay deleted. A path listed twice does
        // no harm: the second removal finds nothing and succeeds.
        if (auto removed = remove_file_beneath(root_, target); !removed) return failure(delete_not_permitted, removed.error());
    }
    return ok(nullptr);
}

// Records what the files named by a command hold before it changes them; other commands return
// without touching the list. Both ends of a rename are recorded, so the diff can show the old name
// as deleted and the new one with its text.
void WorkspaceCommands::keep_original_texts(std::string_view name, const json::object& args) const {
    std::vector<std::string> asked;
    auto add = [&](std::string_view key) {
        if (const auto* v = args.if_contains(key); v && v->is_string() && !v->get_string().empty())
            asked.emplace_back(v->get_string());
    };
    if (name == "createFile" || name == "writeSSEFile" || name == "writeFile") {
        add("filePath");
        add("renameFilePath");
    } else if (name == "applyChatSnapshotPatch") {
        add("path");
        add("renamedFromPath");
    } else if (name == "deleteFile") {
        if (const auto* list = args.if_contains("filePaths"); list && list->is_array())
            for (const auto& item : list->get_array())
                if (item.is_string()) asked.emplace_back(item.get_string());
    } else {
        return;
    }
    // Held through the search, the reading and the insertion, so two commands at once cannot both
    // record the same path.
    std::lock_guard lock(originals_mutex_);
    for (const auto& one : asked) {
        // Judged with outside paths allowed, since some of these commands may accept them. A
        // refused path is merely skipped here, as the command judges it again and gives the
        // answer.
        auto path = judge(one, true);
        if (!path) continue;
        // The first record of a path stays, so the diff spans all changes since then: after A to B
        // to C it shows A to C.
        if (std::any_of(originals_.begin(), originals_.end(), [&](const Original& o) { return o.path == *path; }))
            continue;
        auto text = read_regular_file(*path, one);
        // No value means that no text could be read, for instance because the file does not exist
        // yet; that is kept apart from an empty file, which has an empty string.
        originals_.push_back({*path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt});
    }
}

json::value WorkspaceCommands::get_file_diff(const json::object&) const {
    std::vector<Original> originals;
    {
        std::lock_guard lock(originals_mutex_);
        // Copied so that the lock is not held while the files are read and compared.
        originals = originals_;
    }
    json::array entries;
    for (const auto& o : originals) {
        auto now = read_regular_file(o.path, o.path.string());
        std::optional<std::string> current = now ? std::optional<std::string>(std::move(*now)) : std::nullopt;
        // Two missing texts are equal, so a file created and deleted again is left out. A missing
        // text differs from an empty one, so a newly created empty file is listed.
        if (current == o.text) continue;
        std::error_code ec;
        auto relative = fs::relative(o.path, root_, ec);
        // The path relative to the root goes into the diff header; the full path stands in when
        // none can be worked out.
        const std::string name = ec || relative.empty() ? o.path.string() : relative.string();
        if (!current) {
            entries.push_back(json::object{{"filePath", o.path.string()}, {"status", "deleted"}});
            continue;
        }
        // A file that had no text before is also reported as "modified", with its diff taken
        // against an empty text.
        entries.push_back(json::object{{"filePath", o.path.string()},
                                       {"status", "modified"},
                                       {"diff", unified_diff(name, o.text.value_or(""), *current)}});
    }
    return ok(std::move(entries));
}

// Makes a single hunk from the first differing line to the last, with equal lines between them
// shown as removed and added again. With ten lines and only the fifth changed, `front` is 4,
// `back` 5, `start` 1 and both ends 8, so the header reads `-2,7 +2,7`.
std::string unified_diff(std::string_view name, std::string_view old_text, std::string_view new_text) {
    auto a = lines_of(old_text), b = lines_of(new_text);
    std::size_t front = 0;
    while (front < a.size() && front < b.size() && a[front] == b[front]) ++front;
    std::size_t back = 0;
    while (back < a.size() - front && back < b.size() - front && a[a.size() - 1 - back] == b[b.size() - 1 - back]) ++back;
    const std::size_t context = 3;
    const std::size_t start = front > context ? front - context : 0;
    const std::size_t a_end = a.size() - (back > context ? back - context : 0);
    const std::size_t b_end = b.size() - (back > context ? back - context : 0);
    auto range = [](std::size_t from, std::size_t count) {
        // Line numbers count from 1, but an empty range names the line before it, as the unified
        // format wants: an empty old text gives `0,0`.
        return fmt::format("{},{}", count == 0 ? from : from + 1, count);
    };
    std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -{} +{} @@\n", name, name, range(start, a_end - start),
                                  range(start, b_end - start));
    for (std::size_t i = start; i < front; ++i) out += " " + std::string(a[i]) + "\n";
    for (std::size_t i = front; i < a.size() - back; ++i) out += "-" + std::string(a[i]) + "\n";
    for (std::size_t i = front; i < b.size() - back; ++i) out += "+" + std::string(b[i]) + "\n";
    // The closing context is taken from the old text; these lines belong to the equal tail, so the
    // new text has the same ones.
    for (std::size_t i = a.size() - back; i < a_end; ++i) out += " " + std::string(a[i]) + "\n";
    return out;
}

}  // namespace corvo::host
