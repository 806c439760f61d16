/*
 * Searches folders for files by pattern through the IDE and renders the hits for the model. The
 * call asks for one folder after another, drops hits outside the folder, caps the total and sorts
 * by modification time, newest first. Formatting happens later from the stored JSON: it works out
 * the searched folders again from the same context and params to choose between relative and
 * absolute paths, and counts lines locally where the IDE gave none.
 */
#include "domain/toolcall/tools/file_search.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace corvo::toolcall {

// The call encodes these two records into the result's data and format_result decodes them again,
// so a changed field affects both sides.
CORVO_JSON_RECORD(FileSearchFile, (), (abs_path, relative_path, size, mtime, line_count))
constexpr json::RecordOptions corvo_json_options(const FileSearchFile*) { return {.naming = json::Naming::camel_case}; }
CORVO_JSON_RECORD(FileSearchResult, (), (reach_limit, files))

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Endings of files whose lines may be counted locally. They are lower case because
// file_search_line lowers the path before comparing.
constexpr std::array<std::string_view, 39> counted_extensions = {
    ".txt", ".c",   ".cc",   ".cs",  ".csl", ".css",      ".cxx",  ".dart", ".go",  ".h",   ".hh",  ".htm", ".html",
    ".hpp", ".hxx", ".java", ".js",  ".mjs", ".kt",       ".lua",  ".m",    ".md",  ".markdown", ".json", ".jsonl", ".ml",
    ".mli", ".mm",  ".php",  ".py",  ".rb",  ".rs",       ".scala", ".swift", ".ts", ".tsx", ".vue", ".xaml", ".xml"};

// The rest of `path` below `folder`, compared component by component; nothing when outside.
std::optional<std::string> below(const std::string& path, const std::string& folder) {
    // Comparing components keeps "/a/bc/x" out of "/a/b", which a plain prefix test would let in.
    // For "/a/b/c/x.txt" and "/a/b" the rest is "c/x.txt"; a path equal to the folder gives an
    // empty rest, not nothing.
    fs::path p(path), f(folder);
    auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    // A trailing separator of the folder leaves an empty last component.
    if (fi != f.end() && !(std::next(fi) == f.end() && fi->empty())) return std::nullopt;
    fs::path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    return rest.string();
}

// Lines of a local text file; nothing when it is not a regular file that opens.
std::optional<std::uint64_t> local_line_count(const std::string& path) {
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened) return std::nullopt;
    const int fd = opened->fd();
    std::uint64_t lines = 0;
    // Starting with a line feed makes an empty file count 0 lines. "a\nb" has one line feed and
    // ends in "b", so it counts 1 + 1 = 2.
    char last = '\n';
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        lines += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
        last = buffer[n - 1];
    }
    return lines + (last != '\n' ? 1 : 0);
}

// 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
std::string size_text(std::int64_t size) {
    if (size < 1024) return fmt::format("{} B", size);
    if (size < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
}

std::string time_text(std::int64_t mtime_ms) {
    // The time comes in milliseconds and is shown in UTC to the minute, so 0 reads "1970-01-01
    // 00:00".
    std::time_t seconds = static_cast<std::time_t>(mtime_ms / 1000);
    std::tm tm {};
    if (!::gmtime_r(&seconds, &tm)) return "unknown";
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm) == 0) return "unknown";
    return buffer;
}

// A given directory replaces the workspace folders altogether. Both the call and format_result use
// this, so they agree on how many folders were searched.
std::vector<std::string> searched_folders(const chat::AgentContext& context, const std::optional<std::string>& dir_path) {
    if (dir_path) return {*dir_path};
    return context.workspace_folders.value_or(std::vector<std::string>{});
}

}  // namespace

// Takes the line count from the IDE if there is one. Otherwise it may open and read the file, so
// it belongs on a thread that is allowed to block.
std::string file_search_line(const FileSearchFile& file, bool relative) {
    std::string lines;
    if (file.line_count) {
        lines = std::to_string(*file.line_count);
    } else if (file.size > 131072) {
        // Files above 128 KiB are not read just to count their lines.
        lines = "?";
    } else {
        std::string lower = file.abs_path;
        // The lambda takes unsigned char because tolower is undefined for negative values, which
        // bytes of non-ASCII names can be as plain char.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        bool text = std::any_of(counted_extensions.begin(), counted_extensions.end(),
                                [&](std::string_view e) { return lower.ends_with(e); });
        auto counted = text ? local_line_count(file.abs_path) : std::nullopt;
        lines = counted ? std::to_string(*counted) : "?";
    }
    // A 1536 byte file with 40 lines reads "[file] src/a.py (1.5 KB, 40 lines) - 1970-01-01
    // 00:00".
    return "[file] " + (relative ? file.relative_path : file.abs_path) + " (" + size_text(file.size) + ", " + lines +
           " lines) - " + time_text(file.mtime);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> FileSearchTool::call(SharedToolcallContext context,
                                                                                     std::string, bj::value params) {
    auto p = deserialize_tool_params<FileSearchParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    // A workspace folder is required even when the params name a directory of their own.
    if (!request.workspace_folders || request.workspace_folders->empty())
        co_return std::unexpected(ToolcallError::system("Invalid workspace folder"));
    FileSearchResult found;
    std::int32_t last_code = 0;
    std::optional<std::string> last_message;
    for (const auto& folder : searched_folders(request, p->dir_path)) {
        bj::object args{{"filePattern", p->file_pattern},
                        {"searchDir", folder},
                        {"maxResults", file_search_max_results},
                        {"timeout", file_search_ide_timeout},
                        {"getContentLineCount", true}};
        // A reply with a code other than 0 is not an error here: its items still count.
        std::string command(ide_command::cmd_file_search);
        std::optional<bj::value> prepared = ide_command::prepare_tool_command_args(request, bj::value(std::move(args)));
        std::optional<std::uint64_t> timeout = 60000;
        auto reply = co_await ide_command::invoke_command<ide_command::ToolCommandResponse<std::vector<ide_command::FileSearchItem>>,
                                                          bj::value>(request, std::move(command), std::move(prepared),
                                                                     timeout);
        // A command that fails outright ends the whole search, and hits from earlier folders are
        // not returned.
        if (!reply)
            co_return std::unexpected(ide_failure_to_tool_error(
                ide_command::from_invoke_error(std::move(reply.error())),
                "File search '" + p->file_pattern + "' under '" + folder + "' failed"));
        // Overwritten for each folder, so the status below follows the last folder asked.
        last_code = reply->code;
        last_message = reply->error_message;
        // Judged on the reply before filtering: a full reply means the IDE may have stopped early,
        // even if some of its items are dropped below.
        if (reply->data.size() >= file_search_max_results) found.reach_limit = true;
        for (auto& item : reply->data) {
            auto rest = below(item.path, folder);
            if (!rest) continue;
            // The relative path is made valid UTF-8 for the JSON record; abs_path keeps the path
            // as the IDE sent it, since the local line count opens it.
            found.files.push_back(FileSearchFile{item.path, json::utf8_lossy(*rest),
                                                 item.size, item.mtime, item.line_count});
        }
        // The cap covers all folders together. Reaching it exactly also sets the flag, because the
        // folders that remain are skipped.
        if (found.files.size() >= file_search_max_results) {
            found.reach_limit = true;
            found.files.resize(file_search_max_results);
            break;
        }
    }
    // Runs after the cut, so it orders only the files that were kept. Files with equal times stay
    // in the order they were found.
    std::stable_sort(found.files.begin(), found.files.end(),
                     [](const FileSearchFile& a, const FileSearchFile& b) { return a.mtime > b.mtime; });
    // A code other than 0 marks the result as failed, yet the files found are still encoded with
    // it.
    auto result = make_toolcall_result(last_code != 0 ? ToolcallStatus::failed : ToolcallStatus::success,
                                       last_code != 0 ? last_message : std::nullopt, json::encode(found));
    // A message that came with code 0 is passed on without turning the success into a failure.
    if (last_code == 0 && last_message) result.error_message = *last_message;
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> FileSearchTool::format_result(SharedToolcallContext context, bj::value params,
                                                                  ToolcallResult result) {
    auto p = deserialize_tool_params<FileSearchParams>(params);
    std::vector<std::string> folders;
    // Without workspace folders the list stays empty, matching the call, which refuses such a
    // request.
    if (context->request_context().workspace_folders && !context->request_context().workspace_folders->empty())
        folders = searched_folders(context->request_context(), p ? p->dir_path : std::nullopt);
    auto decoded = json::from_value<FileSearchResult>(result.data);
    FileSearchResult found = decoded ? std::move(*decoded) : FileSearchResult();
    // With two or more folders a relative path would not tell which one it belongs to, so absolute
    // paths are shown.
    const bool relative = folders.size() < 2;
    auto files = std::move(found.files);
    // Counting lines reads files, so the work is handed to run_blocking to keep it off the
    // coroutine's thread. The lambda owns the file list and depends on nothing in this frame.
    auto lines = [files = std::move(files), relative] {
        std::string out;
        for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "\n" : "") + file_search_line(files[i], relative);
        return out;
    };
    std::string files_info = (co_await base::run_blocking(std::move(lines))).value_or(std::string());
    if (files_info.empty()) files_info = "// No file found";
    std::string limit = found.reach_limit
                            ? fmt::format("\nThe search result reaches the maximum result count limitation ({}), the result "
                                          "is incomplete. You can try to use a more specific file pattern or a smaller "
                                          "scope to search.",
                                          file_search_max_results)
                            : std::string();
    // The relative form names its base folder, so the model can rebuild full paths; with no folder
    // known the tag is left empty.
    if (relative)
        co_return "\n<dir_path>" + (folders.empty() ? std::string() : folders.front()) + "</dir_path>\n<search_results>\n" +
            files_info + "\n</search_results>\n\nThe path in <search_results> is relative to the <dir_path>." + limit + "\n";
    co_return "\n<search_results>\n" + files_info + "\n</search_results>\n\nThe path in <search_results> is absolute path." +
        limit + "\n";
}

}  // namespace corvo::toolcall
