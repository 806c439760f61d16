/*
 * Runs the file tools against a real folder on disk while a test controls what goes wrong. A test
 * sets the public fields, lets a tool call the environment, and then looks at the folder, the log
 * and the snapshots. The log keeps the order of the operations that write to it, so it can prove
 * that a snapshot came before a write. The factory at the end hands the same instance to every
 * tool call, which makes state carry over between the calls of one test.
 */
#pragma once
// A temporary folder standing in for the IDE's files behind the v3 file tools: reads, writes,
// listings and file searches on disk, a snapshot that keeps each recorded change so a rollback
// restores the old text, and a virtual "vemo://" tree under docs/.

#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/agent_v3/tools/file_tool_frame.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools::testing {

namespace fs = std::filesystem;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;

// Pass it by reference or shared pointer: the destructor deletes root, so a copy going out of
// scope would take the folder away from the other one.
class FolderEnvironment final : public FileToolEnvironment {
public:
    fs::path root;
    chat::AgentContext agent;
    bool virtual_paths = false;
    bool fuzzy = false;
    bool snapshot_fails = false;
    // Files the IDE's encoding does not decode: read as they are, refused for a change.
    std::set<std::string> undecodable;
    std::map<std::string, std::string> virtual_files;  // uri -> content as the graph sends it
    // One entry per logged operation, written as a verb and its path or key. Operations that can
    // be refused by a switch, such as a snapshot or a write, are logged before the refusal, so an
    // entry shows the attempt and not its success.
    std::vector<std::string> log;
    std::map<std::string, std::vector<FileToolcallDataChange>> snapshots;
    std::vector<FileItem> search_hits;                   // what file_search answers per folder
    std::map<std::string, std::string> search_errors;    // folder -> error
    std::optional<std::vector<ListItem>> listing;        // what list_folder answers instead of the folder's own

    FolderEnvironment() {
        static int n = 0;
        // The process id separates test programs running at the same time, and the counter
        // separates instances within one program, as when a test needs a second folder outside the
        // workspace.
        root = fs::temp_directory_path() / ("v3_file_tools_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        fs::create_directories(root);
        agent.workspace_folders = std::vector<std::string>{root.string()};
        agent.chat_session_id = "session-1";
        agent.project_id = "project-1";
    }
    ~FolderEnvironment() override { fs::remove_all(root); }

    std::string path(const std::string& name) const { return (root / name).string(); }
    // Binary mode keeps "\r\n" and undecodable bytes exactly as given. The temporary stream closes
    // at the end of the statement, so the text is on disk before a tool reads it.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << text;
    }
    std::optional<std::string> get(const std::string& name) const { return read(path(name)); }
    static std::optional<std::string> read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        // Opening a folder as a stream can succeed on Linux, so folders are ruled out explicitly.
        // An empty file, by contrast, yields an empty string and not nullopt.
        if (!in || fs::is_directory(p)) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string toolcall_id() const override { return "call-7"; }
    std::vector<std::string> workspace_folders() const override {
        return agent.workspace_folders.value_or(std::vector<std::string>());
    }
    boost::asio::awaitable<bool> virtual_paths_enabled() override { co_return virtual_paths; }
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string p) override {
        log.push_back("resolve " + p);
        if (p.find("bad") != std::string::npos)
            co_return std::unexpected(std::string("[cfs_resolve] CFS error (code=3): no such product"));
        co_return path("docs/" + p.substr(std::string("vemo://").size()));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string p) override {
        log.push_back("read " + p);
        if (auto text = read(p)) co_return std::move(*text);
        co_return std::unexpected(FileReadError{FileReadError::Kind::not_found, "File not found: " + p});
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text_to_change(std::string p) override {
        // Refused before anything is logged, so such a file leaves no "read" entry. Other paths
        // take the ordinary read, including its not-found error.
        if (undecodable.contains(p)) co_return std::unexpected(FileReadError{FileReadError::Kind::undecodable, p + " does not decode"});
        co_return co_await read_file_text(std::move(p));
    }
    bool fuzzy_match_enabled() const override { return fuzzy; }
    // The third argument is ignored; the search itself is the shared white-space matcher, not a
    // scripted answer.
    std::optional<std::string> find_similar_block(std::string_view file, std::string_view old_block,
                                                  std::string_view) const override {
        return find_block_ignoring_white_space(file, old_block);
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string key, std::vector<FileToolcallDataChange> changes) override {
        log.push_back("snapshot " + key);
        if (snapshot_fails) co_return std::unexpected(std::string("update snapshot failed"));
        // The tool call id is constant, so a second successful call on the same environment
        // replaces the changes of the first.
        snapshots[key] = std::move(changes);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot(std::string key) override {
        // This entry is how a test sees that a rollback was asked for.
        log.push_back("rollback " + key);
        co_return;
    }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return true; }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange&) override { co_return; }
    // Like the IDE without the outside-workspace switch: a path outside the folder is refused.
    boost::asio::awaitable<std::expected<void, std::string>> write_change(FileToolcallDataChange& change) override {
        log.push_back("write " + change.file_path);
        // The added slash makes this a test for the folder and not for a name prefix: with a root
        // ending in "_1", a file in the neighbouring folder ending in "_10" is still refused.
        if (!change.file_path.starts_with(root.string() + "/"))
            co_return std::unexpected("Write file " + change.file_path + " failed: outside the workspace");
        std::ofstream(change.file_path, std::ios::binary) << change.new_content;
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string p) override {
        fs::remove(p);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult) override { co_return std::string(); }

    const chat::AgentContext& agent_context() const override { return agent; }
    std::shared_ptr<const model::CustomModel> model() const override { return nullptr; }
    std::string message_id() const override { return "message-1"; }
    bool is_sub_agent() const override { return false; }
    boost::asio::awaitable<std::expected<std::string, std::string>> read_virtual_file(std::string uri) override {
        auto found = virtual_files.find(uri);
        if (found == virtual_files.end()) co_return std::unexpected(std::string("[cfs_read] CFS error (code=2): "));
        co_return found->second;
    }
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>> list_virtual_dir(
        std::string uri) override {
        if (uri.find("bad") != std::string::npos) co_return std::unexpected(std::string("graph down"));
        co_return std::vector<std::pair<std::string, bool>>{{"guide.md", false}, {"api/", true}};
    }
    boost::asio::awaitable<std::expected<std::vector<ListItem>, std::string>> list_folder(
        std::string p, std::optional<std::string> exclude) override {
        // The excluded name is only logged, not applied to the result. A scripted listing is
        // returned after the log entry, so the request stays visible either way.
        log.push_back("list " + p + (exclude ? " without " + *exclude : ""));
        if (listing) co_return *listing;
        std::vector<ListItem> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
            ListItem item;
            item.path = it->path().string();
            item.is_directory = it->is_directory();
            item.is_file = !item.is_directory;
            item.name = it->path().filename().string();
            out.push_back(std::move(item));
        }
        // A missing folder sets ec when the iterator is created; the loop is then skipped and the
        // error returned here.
        if (ec) co_return std::unexpected("No such folder: " + p);
        co_return out;
    }
    boost::asio::awaitable<std::expected<std::vector<FileItem>, std::string>> file_search(
        std::string pattern, std::string folder, std::uint64_t max_results) override {
        // The pattern and the limit are recorded but do not filter; hits are chosen by folder
        // prefix alone. An error scripted for the folder takes precedence over its hits.
        log.push_back("search " + pattern + " in " + folder + " max " + std::to_string(max_results));
        if (auto e = search_errors.find(folder); e != search_errors.end()) co_return std::unexpected(e->second);
        std::vector<FileItem> out;
        for (const auto& hit : search_hits)
            if (hit.abs_path.starts_with(folder)) out.push_back(hit);
        co_return out;
    }
};

// The environment factory that always hands out `env`.
inline FileToolEnvironmentFactory always(std::shared_ptr<FolderEnvironment> env) {
    // The lambda holds its own shared pointer, so the environment and its folder live at least as
    // long as the factory.
    return [env](const framework::tool::ToolContext&) -> std::expected<std::shared_ptr<FileToolEnvironment>, std::string> {
        return env;
    };
}

}  // namespace corvo::agent_v3::tools::testing
