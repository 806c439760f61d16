#include "workspace_commands.hpp"

#include "json_file.hpp"
#include "workspace_replies.hpp"

#include "corvo/base/env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace corvo::host {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using namespace replies;

constexpr std::string_view prefix = "kesto.common.commands.tooling.";

json::value failure(std::string message) { return replies::failure(1, std::move(message)); }

std::string language_of(const fs::path& path) {
    static const std::vector<std::pair<std::string_view, std::string_view>> by_extension = {
        {".ts", "typescript"}, {".tsx", "typescriptreact"}, {".js", "javascript"}, {".jsx", "javascriptreact"},
        {".py", "python"},     {".go", "go"},               {".rs", "rust"},       {".java", "java"},
        {".c", "c"},           {".h", "c"},                 {".cpp", "cpp"},       {".hpp", "cpp"},
        {".rb", "ruby"},       {".md", "markdown"},         {".json", "json"},
    };
    auto ext = path.extension().string();
    for (const auto& [e, id] : by_extension)
        if (ext == e) return std::string(id);
    return "plaintext";
}

// The byte offset of the 1-based `column` (in characters) of a line; the line's end when past it.
std::size_t byte_of_column(std::string_view line, std::uint64_t column) {
    std::uint64_t chars = 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars == column) return i;
        ++chars;
    }
    return line.size();
}

}  // namespace

WorkspaceCommands::WorkspaceCommands(fs::path root, WorkspaceSettings settings)
    : root_(fs::canonical(root)),
      settings_(std::move(settings)),
      terminals_(std::make_shared<TerminalSessions>(settings_.terminal, settings_.sandbox_program)) {}

WorkspaceCommands::~WorkspaceCommands() = default;

WorkspaceSettings WorkspaceCommands::default_settings() {
    WorkspaceSettings settings;
#ifdef CORVO_HOST_SANDBOX_PROGRAM
    settings.sandbox_program = CORVO_HOST_SANDBOX_PROGRAM;
#else
    settings.sandbox_program = "vemo-sandbox";
#endif
    if (auto cli = base::read_env_bytes(base::env::sandbox_cli_path); cli && !cli->empty()) settings.sandbox_program = *cli;
    auto rg = base::read_env_bytes(base::env::rg_path);
    settings.rg_program = rg && !rg->empty() ? *rg : std::string("/usr/bin/rg");
    return settings;
}

void WorkspaceCommands::stop_commands() const { terminals_->stop_all(); }

bool inside_folder(const fs::path& root, const fs::path& resolved) {
    return std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end();
}

std::expected<fs::path, Refusal> WorkspaceCommands::judge(std::string_view path, bool allow_outside) const {
    if (path.starts_with("file://")) path.remove_prefix(7);
    if (path.empty()) return std::unexpected(Refusal{path_missing, "Missing file path in params."});
    // The system stops reading a path at its first NUL: the file used would not be the one named.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(Refusal{1, "Invalid file path: it contains a NUL character."});
    fs::path p(path);
    if (p.is_relative()) p = root_ / p;
    std::error_code ec;
    // Symlinks of the part that exists are followed and ".." is folded.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) return std::unexpected(Refusal{1, std::string(path) + ": " + ec.message()});
    const bool inside = inside_folder(root_, resolved);
    if (!inside && !allow_outside)
        return std::unexpected(
            Refusal{path_scope_exceeded, "Access denied. Edit operations are restricted to the working directory."});
    if (inside) {
        // A link that is left unresolved points nowhere yet; writing through it could land anywhere.
        fs::path prefix = root_;
        for (auto it = std::next(resolved.begin(), std::distance(root_.begin(), root_.end())); it != resolved.end(); ++it) {
            prefix /= *it;
            if (fs::is_symlink(fs::symlink_status(prefix, ec)))
                return std::unexpected(Refusal{path_scope_exceeded,
                                               "Access denied. Edit operations are restricted to the working directory."});
        }
    }
    return resolved;
}

std::optional<json::value> WorkspaceCommands::perform(std::string_view command_id, const json::value& arguments) const {
    try {
        return perform_unguarded(command_id, arguments);
    } catch (const std::exception& e) {
        return failure(std::string(command_id.substr(std::min(command_id.size(), prefix.size()))) + ": " + e.what());
    }
}

std::optional<json::value> WorkspaceCommands::perform_unguarded(std::string_view command_id,
                                                                const json::value& arguments) const {
    if (!command_id.starts_with(prefix)) return std::nullopt;
    auto name = command_id.substr(prefix.size());
    if (name == "batchReadFiles") return batch_read_files(arguments);
    static const json::object none;
    const json::object& args = arguments.is_object() ? arguments.get_object() : none;
    keep_original_texts(name, args);
    using Handler = json::value (WorkspaceCommands::*)(const json::object&) const;
    static const std::pair<std::string_view, Handler> handlers[] = {
        {"getDocumentByUri", &WorkspaceCommands::get_document_by_uri},
        {"getTextByRange", &WorkspaceCommands::get_text_by_range},
        {"listFolder", &WorkspaceCommands::list_folder},
        {"readFile", &WorkspaceCommands::read_file},
        {"createFile", &WorkspaceCommands::create_file},
        {"writeFile", &WorkspaceCommands::write_file},
        {"applyChatSnapshotPatch", &WorkspaceCommands::apply_snapshot_patch},
        {"deleteFile", &WorkspaceCommands::delete_files},
        {"writeSSEFile", &WorkspaceCommands::write_sse_file},
        {"fileSearch", &WorkspaceCommands::file_search},
        {"searchGlobal", &WorkspaceCommands::search_global},
        {"runCommandInTerminal", &WorkspaceCommands::run_command},
        {"checkRunCommandStatus", &WorkspaceCommands::check_command},
        {"sendToCommand", &WorkspaceCommands::send_to_command},
        {"killTerminalRunningCommand", &WorkspaceCommands::kill_command},
        {"getFileDiff", &WorkspaceCommands::get_file_diff},
    };
    for (const auto& [n, handler] : handlers)
        if (n == name) return (this->*handler)(args);
    if (name == "fileDiffCount") {
        auto counts = count_line_diff(string_member(args, "oldContent"), string_member(args, "newContent"));
        return ok(json::object{{"insertLineCount", counts.inserted}, {"deleteLineCount", counts.deleted}});
    }
    if (name == "filePathSensitiveOrNot") return ok(json::object{{"sensitive", true}});
    // No language server runs on the folder: no file has diagnostics (--commands can give some).
    if (name == "getDiagnostics") return ok(json::array());
    // The launcher this host runs sandboxed commands with; the agent library's back end finds its
    // stand-ins beside it.
    if (name == "getSandboxCliPath") return ok(json::string(settings_.sandbox_program));
    return std::nullopt;
}

json::value WorkspaceCommands::get_document_by_uri(const json::object& args) const {
    auto asked = string_member(args, "filePath");
    auto path = judge(asked, false);
    if (!path) return replies::failure(path.error());
    if (!fs::is_regular_file(*path)) return ok(nullptr);
    auto text = host::read_file(path->string());
    if (!text) return failure(asked + ": " + text.error());
    return ok(json::object{{"text", std::move(*text)}, {"languageId", language_of(*path)}});
}

json::value WorkspaceCommands::get_text_by_range(const json::object& args) const {
    auto asked = string_member(args, "filePath");
    auto path = judge(asked, false);
    if (!path) return replies::failure(path.error());
    if (!fs::is_regular_file(*path)) return ok(nullptr);
    auto text = host::read_file(path->string());
    if (!text) return failure(asked + ": " + text.error());
    const auto* range_value = args.if_contains("range");
    const auto* range = range_value ? range_value->if_object() : nullptr;
    if (!range) return failure("range is missing");
    // Lines and columns count from 1; the end column is not included.
    auto first_line = number_member(*range, "startLineNumber", 1), first_column = number_member(*range, "startColumn", 1);
    auto last_line = number_member(*range, "endLineNumber", 1), last_column = number_member(*range, "endColumn", 1);
    std::vector<std::string_view> lines;
    std::string_view all = *text;
    for (std::size_t start = 0;;) {
        auto nl = all.find('\n', start);
        lines.push_back(all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (std::uint64_t line = std::max<std::uint64_t>(first_line, 1); line <= last_line && line <= lines.size(); ++line) {
        std::string_view l = lines[line - 1];
        std::size_t from = line == first_line ? byte_of_column(l, first_column) : 0;
        std::size_t to = line == last_line ? byte_of_column(l, last_column) : l.size();
        if (to > from) out.append(l.substr(from, to - from));
    }
    return ok(json::string(out));
}

json::value WorkspaceCommands::list_folder(const json::object& args) const {
    auto asked = string_member(args, "path");
    auto path = judge(asked.empty() ? root_.string() : asked, false);
    if (!path) return replies::failure(path.error());
    std::error_code ec;
    if (!fs::is_directory(*path, ec)) return failure(asked + ": not a folder");
    const auto max_depth = number_member(args, "maxDepth", 1);
    const auto max_results = number_member(args, "maxResults", 1000);
    json::array items;
    std::vector<fs::directory_entry> entries;
    for (fs::recursive_directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
        if (static_cast<std::uint64_t>(it.depth()) + 1 > max_depth) {
            it.disable_recursion_pending();
            continue;
        }
        if (static_cast<std::uint64_t>(it.depth()) + 1 == max_depth) it.disable_recursion_pending();
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        if (items.size() >= max_results) break;
        // A link in a loop or to nothing is neither a file nor a folder.
        std::error_code entry_ec;
        const bool is_file = entry.is_regular_file(entry_ec);
        const bool is_folder = entry.is_directory(entry_ec);
        // times in milliseconds, as the IDE gives them
        struct stat st {};
        const bool stated = ::stat(entry.path().c_str(), &st) == 0;
        auto ms = [](const timespec& t) {
            return static_cast<std::uint64_t>(t.tv_sec < 0 ? 0 : t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec / 1000000);
        };
        json::object item{{"path", entry.path().string()},
                          {"isFile", is_file},
                          {"isDirectory", is_folder},
                          {"mtime", stated ? ms(st.st_mtim) : 0u},
                          {"ctime", stated ? ms(st.st_ctim) : 0u},
                          {"size", stated && is_file ? static_cast<std::uint64_t>(st.st_size) : 0u},
                          {"name", entry.path().filename().string()}};
        items.push_back(std::move(item));
    }
    return ok(std::move(items));
}

}  // namespace corvo::host
