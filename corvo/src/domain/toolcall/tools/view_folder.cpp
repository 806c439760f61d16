/*
 * Lists a folder through the IDE and turns the entries into one string, in one of two shapes
 * chosen by a model setting. The flat shape has one line per entry, newest first, with size, line
 * count and time; the other is a tree built from relative paths. call() stores the string in the
 * result's data, and format_result later decodes it and sets it into the template. Line counts
 * that the IDE leaves out may be taken from the local disk.
 */
#include "domain/toolcall/tools/view_folder.hpp"
#include "domain/toolcall/command_match.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "infrastructure/util/file_tree.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view folder_template =
    "\n<dir_path>{{ dir_path }}</dir_path>\n<dir_items>\n{{ folder_tree }}\n</dir_items>\n";

// Files that may be opened to count their lines. The path is lower-cased before the comparison, so
// entries must be in lower case.
constexpr std::string_view counted_extensions[] = {
    ".txt", ".c",    ".cc",  ".cs",   ".csl",  ".css",      ".cxx",  ".dart", ".go",   ".h",   ".hh",
    ".htm", ".html", ".hpp", ".hxx",  ".java", ".js",       ".mjs",  ".kt",   ".lua",  ".m",   ".md",
    ".markdown", ".json", ".jsonl", ".ml", ".mli", ".mm", ".php", ".py", ".rb", ".rs", ".scala", ".swift",
    ".ts", ".tsx", ".vue", ".xaml", ".xml"};

// Carries the listing from call() to format_result as JSON; the field name is the key on both
// sides.
struct ViewFolderResult {
    std::string file_tree;
};
CORVO_JSON_RECORD(ViewFolderResult, (), (file_tree))

std::string size_text(std::uint64_t size) {
    // Units change at exact powers of 1024 and KB and MB are rounded to one decimal: 1536 gives
    // "1.5 KB" and 1048575 still gives "1024.0 KB".
    if (size < 1024) return fmt::format("{} B", size);
    if (size < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
}

// A time the IDE gives as 0 is no time.
std::string time_text(std::uint64_t mtime_ms) {
    if (mtime_ms == 0) return "unknown";
    const std::uint64_t seconds = mtime_ms / 1000;
    if (seconds > 253402300799ull) return "unknown";
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Uses the time zone of this process and turns to UTC only if the local conversion fails.
    if (!::localtime_r(&t, &tm) && !::gmtime_r(&t, &tm)) return "unknown";
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "unknown";
    return buf;
}

// Lines of a regular file read from disk; a last line without a break counts.
std::optional<std::uint64_t> count_local_lines(const std::string& path) {
    std::error_code ec;
    // The overload with an error code does not throw; a missing path or a directory simply gives
    // no count.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint64_t lines = 0;
    // Starting with a line break makes an empty file count as 0 lines.
    char last = '\n';
    char buf[8192];
    // The last, shorter block makes read() fail although it delivered bytes, so gcount() keeps the
    // loop going for it. It also ensures n is at least 1 for buf[n - 1].
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
        last = buf[n - 1];
    }
    // "a\nb" has one break and an open last line, which gives 2; "a\nb\n" has two breaks and gives
    // 2 as well.
    return lines + (last == '\n' ? 0 : 1);
}

// Compares whole path components, so "/a/bc" does not count as lying in "/a/b". "/a/b/c.txt" in
// "/a/b" gives "c.txt"; a path outside the folder, or the folder itself, comes back unchanged.
std::string relative_entry(const std::string& path, const std::string& folder) {
    const fs::path p(path), f(folder);
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        // A folder written with a trailing slash ends in an empty component, which must not be
        // compared with the entry's next one.
        if (fi->empty()) break;
        if (pi == p.end() || *pi != *fi) return path;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    return rest.empty() ? path : rest.string();
}

}  // namespace

// The line counter is passed in, so this function does no disk access of its own. A file of 1536
// bytes with 40 lines and no time gives "[file] a.py (1.5 KB, 40 lines) - unknown".
std::string view_folder_entry_line(const ide_command::ListItem& item,
                                   const std::function<std::optional<std::uint64_t>(const std::string&)>& local_lines) {
    if (item.is_file) {
        const std::uint64_t size = item.size;
        // The question mark stays when the IDE gave no count and the file is over 131072 bytes,
        // has another extension or cannot be counted.
        std::string lines = "?";
        if (item.line_count) {
            lines = std::to_string(*item.line_count);
        } else if (size <= 131072) {
            // Lower-cased for the extension test only; the counter gets the original path, since
            // file names can be case-sensitive.
            const std::string path = lower_ascii(item.path);
            const bool text = std::any_of(std::begin(counted_extensions), std::end(counted_extensions),
                                          [&](std::string_view e) { return path.ends_with(e); });
            if (text)
                if (auto n = local_lines(item.path)) lines = std::to_string(*n);
        }
        return "[file] " + item.name + " (" + size_text(size) + ", " + lines + " lines) - " + time_text(item.mtime);
    }
    return "[dir] " + item.name + "/ (" + (item.children_count ? std::to_string(*item.children_count) : "?") +
           " items) - " + time_text(item.mtime);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ViewFolderTool::call(SharedToolcallContext context,
                                                                                     std::string, bj::value params) {
    auto p = deserialize_tool_params<ViewFolderParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    // Without a model, or without the setting, the tree shape is used.
    bool flat = false;
    if (auto model = context->model_handle())
        flat = model::extra_setting(*model, &model::ModelExtraConfigPart1::v2_view_folder_use_opt_logic).value_or(false);

    ToolcallResult result = make_toolcall_result(ToolcallStatus::success);
    std::vector<ide_command::ListItem> items;
    // Returns an error when the call has to end. Otherwise it marks `result` as failed and returns
    // nothing, and the code below goes on with an empty list.
    auto failed_with = [&](const ide_command::IdeCommandError& error) -> std::optional<ToolcallError> {
        // A failed exchange ends the call; a reply with an error code is a failed listing.
        if (error.kind == ide_command::IdeCommandError::Kind::IDECommandError)
            return ide_failure_to_tool_error(error, "List directory " + p->dir_path + " failed");
        result.status = ToolcallStatus::failed;
        result.error_message = error.display();
        return std::nullopt;
    };
    std::string tree;
    if (flat) {
        bj::object args;
        args["path"] = p->dir_path;
        args["maxResults"] = 100;
        args["getContentLineCount"] = true;
        auto reply = co_await ide_command::invoke_tool_command<std::vector<ide_command::ListItem>>(
            request, "kesto.common.commands.tooling.listFolder", bj::value(std::move(args)));
        if (!reply) {
            if (auto error = failed_with(reply.error())) co_return std::unexpected(std::move(*error));
        } else {
            items = std::move(reply->data);
        }
        // Newest first, so entries with a time of 0 come after those with a later one; equal times
        // keep the IDE's order.
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return a.mtime > b.mtime;
        });
        // Counting lines can read many files, which would hold up the thread running this
        // coroutine, so the work goes to run_blocking. The closure owns the items it renders.
        auto render = [items = std::move(items)] {
            std::vector<std::string> lines;
            // Entries that are neither file nor directory are left out.
            for (const auto& item : items)
                if (item.is_file || item.is_directory) lines.push_back(view_folder_entry_line(item, count_local_lines));
            std::string out;
            for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
            return out;
        };
        tree = (co_await base::run_blocking(std::move(render))).value_or("");
    } else {
        // A depth outside 1 to 5, or none, becomes 3: 0 and 6 both give 3, while 5 is kept.
        const std::uint64_t asked = p->max_depth.value_or(0);
        auto listed = co_await ide_command::invoke_list_folder_command(
            request, p->dir_path, asked >= 1 && asked <= 5 ? asked : 3, 1000, false, std::nullopt);
        if (!listed) {
            if (auto error = failed_with(listed.error())) co_return std::unexpected(std::move(*error));
        } else {
            items = std::move(listed->data);
        }
        // Sorting by path makes the input to the tree independent of the order in which the IDE
        // replied.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        std::vector<std::string> paths;
        // The trailing slash marks directories, which the path alone would not show.
        for (const auto& item : items)
            paths.push_back(relative_entry(item.path, p->dir_path) + (item.is_directory ? "/" : ""));
        tree = util::build_file_tree(paths);
    }
    // Runs after a failed listing too, so such a result carries its status and message along with
    // a tree built from no entries.
    result.data = json::encode(ViewFolderResult{std::move(tree)});
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<bj::value> ViewFolderTool::result_json(ToolcallResult result) {
    result.data = bj::object();
    co_return toolcall_result_json(result);
}

// The parameters are decoded again just for the folder's path, which is left empty if that fails.
// An empty tree and data that does not decode lead to the same placeholder line.
boost::asio::awaitable<std::string> ViewFolderTool::format_result(SharedToolcallContext, bj::value params,
                                                                  ToolcallResult result) {
    auto p = deserialize_tool_params<ViewFolderParams>(params);
    auto data = json::from_value<ViewFolderResult>(result.data);
    std::string tree = data ? data->file_tree : std::string();
    if (tree.empty()) tree = "// Folder is empty";
    bj::object values{{"dir_path", p ? p->dir_path : std::string()}, {"folder_tree", std::move(tree)}};
    auto text = util::render_prompt_template(folder_template, bj::value(std::move(values)));
    if (!text) {
        CORVO_LOG_ERROR("[ViewFolder] render view folder failed with err: {}", text.error().message);
        co_return std::string();
    }
    co_return std::move(*text);
}

}  // namespace corvo::toolcall
