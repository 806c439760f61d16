/*
 * Answers JSON-RPC calls in-process from a keyword index of the source files under one folder. A
 * write copies the frame and queues it on the executor, where it is parsed, answered and handed
 * back through the library's on_message. A code chunk retrieval first brings the index up to date
 * with the disk, then scores, ranks and trims its spans. The mutex covers only the open handles,
 * the handle counter and the stop flag; the index has no lock and relies on being used from the
 * executor alone.
 */
#include "code_graph_standin.hpp"

#include "json_file.hpp"
#include "notes.hpp"

#include "infrastructure/parser/tree_sitter.hpp"

#include "corvo/base/env.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <tuple>

namespace corvo::host {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Apart from the boot channel's and the relay's handles.
constexpr int64_t first_handle = int64_t{1} << 41;
constexpr std::uintmax_t max_file_bytes = 512 * 1024;
// Counted in bytes and applied only when a result is built, so a match beyond the cut still counts
// towards a span's score.
constexpr std::size_t max_content_chars = 4000;
constexpr std::uint32_t head_lines = 60;
constexpr std::string_view provider = "corvo-host";

// The editor language id of a source file, by its extension; empty when none is indexed.
std::string_view language_of(const fs::path& path) {
    // The lookup is case-sensitive and sees only the last extension: a.test.ts gives typescript,
    // while A.PY gives nothing and is not indexed. The values view string literals, so the
    // returned view stays valid.
    static const std::map<std::string, std::string_view, std::less<>> by_extension{
        {".py", "python"},  {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
        {".ts", "typescript"}, {".tsx", "typescriptreact"}, {".go", "go"}, {".rb", "ruby"},
        {".cs", "csharp"},  {".cpp", "cpp"},       {".cc", "cpp"},         {".cxx", "cpp"},
        {".hpp", "cpp"},    {".hh", "cpp"},        {".h", "c"},            {".c", "c"},
        {".java", "java"},  {".rs", "rust"},       {".sh", "shellscript"},
    };
    auto it = by_extension.find(path.extension().string());
    return it == by_extension.end() ? std::string_view() : it->second;
}

// Takes a bare folder name, not a path. The walk yields only what lies below the root, so a root
// that is itself named build is still indexed.
bool skipped_folder(const fs::path& name) {
    static const std::set<std::string, std::less<>> names{".git", "node_modules", "build", "target", "dist",
                                                          ".venv", "venv", "__pycache__", "third_party"};
    const auto text = name.string();
    return names.contains(text) || (text.size() > 1 && text.front() == '.');
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for negative values, which bytes above 127 become
    // where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The words of a query worth looking for: letters, digits and underscores, three or more.
std::vector<std::string> words_of(std::string_view query) {
    std::vector<std::string> out;
    std::string word;
    // Ends the current word and keeps it if it is long enough and new; a repeated word would
    // otherwise score twice in retrieve. "Fix DB_conn in fix" gives fix and db_conn.
    auto flush = [&] {
        if (word.size() >= 3 && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
        word.clear();
    };
    for (char c : query) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else flush();
    }
    // A word that runs to the end of the query has no separator after it, so it is flushed here.
    flush();
    return out;
}

std::string cut(std::string text) {
    if (text.size() > max_content_chars) text.resize(max_content_chars);
    return text;
}

// Both bounds are 1-based and inclusive, and a bound past the end just stops at the final line.
// Lines come back with a newline each, even if the text's last one had none.
std::string lines_of(const std::string& text, std::uint32_t first, std::uint32_t last) {
    std::istringstream in(text);
    std::string line, out;
    for (std::uint32_t n = 1; std::getline(in, line) && n <= last; ++n)
        if (n >= first) out += line + "\n";
    return out;
}

}  // namespace

// The variable is written only once every check has passed, so a false return leaves the
// environment as it was.
bool use_code_graph_standin(bool workspace, bool relayed) {
    if (!workspace || relayed || base::read_env_bytes(base::env::ckg_port) ||
        base::read_env_bytes(base::env::ckg_use_zuka_ipc))
        return false;
    ::setenv(std::string(base::env::ckg_use_zuka_ipc.name).c_str(), "1", 1);
    return true;
}

// The root is made absolute and normal once, so the paths the walk yields share its prefix,
// retrieve can take the relative part by text alone, and a later change of working directory has
// no effect.
CodeGraphStandIn::CodeGraphStandIn(fs::path root, const BP_IpcClientTable* library, SerialExecutor& executor)
    : root_(fs::absolute(std::move(root)).lexically_normal()), library_(library), executor_(executor),
      next_handle_(first_handle) {}

// A range test that needs no lock: a handle already closed still belongs here, and write then
// ignores it.
bool CodeGraphStandIn::owns(int64_t handle) const { return handle >= first_handle; }

int64_t CodeGraphStandIn::connect() {
    std::lock_guard lock(mutex_);
    if (stopped_) return -1;
    // Handles only count up and are not reused, so a task still queued for a closed connection
    // cannot reply on a newer one.
    const int64_t handle = next_handle_++;
    open_.insert(handle);
    return handle;
}

void CodeGraphStandIn::disconnect(int64_t handle) {
    std::lock_guard lock(mutex_);
    open_.erase(handle);
}

// The flag and the clearing share one lock, so no connect can slip in between them. Queued tasks
// that have yet to check their handle find it gone and send nothing.
void CodeGraphStandIn::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    open_.clear();
}

void CodeGraphStandIn::write(int64_t handle, std::span<const uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        if (!open_.contains(handle)) return;
    }
    // The task may run after this call has returned, so it needs its own copy of the bytes. It
    // also captures this, so the object must outlive the tasks it has posted.
    std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    executor_.post([this, handle, text = std::move(text)] {
        auto message = parse_json(text);
        const auto* request = message ? message->if_object() : nullptr;
        const auto* method = request ? request->if_contains("method") : nullptr;
        const auto* id = request ? request->if_contains("id") : nullptr;
        // A frame that is not a JSON object, or lacks a string method or an id, gets no reply; an
        // id of null is present and so is answered.
        if (!method || !method->is_string() || !id) return;
        const auto* params = request->if_contains("params");
        json::object reply{{"jsonrpc", "2.0"}, {"id", *id}};
        for (auto& [key, value] : answer(std::string(method->as_string()), params ? *params : json::value()))
            reply[key] = value;
        const std::string out = json::serialize(reply);
        {
            // Checked again because the connection may have closed while the task waited or the
            // answer was being made. The lock is released before on_message, so a callback that
            // re-enters write or disconnect on this thread does not deadlock.
            std::lock_guard lock(mutex_);
            if (!open_.contains(handle)) return;
        }
        if (library_ && library_->on_message)
            library_->on_message(handle, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    });
}

json::object CodeGraphStandIn::answer(const std::string& method, const json::value& params) {
    auto result = [](json::value v) { return json::object{{"result", std::move(v)}}; };
    const json::object ok{{"code", 0}};
    if (method == "ckg.Ping") return result(nullptr);
    // Acknowledged without doing anything: document events can be ignored because each retrieval
    // looks at the files on disk itself.
    if (method == "ckg.SetUp" || method == "ckg.RefreshToken" || method == "ckg.Init" ||
        method == "ckg.InitVirtualProjects" || method == "ckg.SetPrivacyMode" || method == "ckg.CursorMove" ||
        method.starts_with("ckg.Document"))
        return result(ok);
    if (method == "ckg.RetrieveCodeChunk") {
        // The request is the first element of the params array. Any other shape leaves the query
        // empty, which still refreshes the index but matches nothing.
        const json::object* request = nullptr;
        if (const auto* list = params.if_array(); list && !list->empty()) request = list->front().if_object();
        const auto* message = request ? request->if_contains("user_message") : nullptr;
        return result(retrieve(message && message->is_string() ? std::string(message->as_string()) : std::string()));
    }
    if (method == "ckg.RetrieveEntity")
        return result(json::object{{"entities_by_user_message", json::array()},
                                   {"empty_recall_reason", "entity db is empty"},
                                   {"code", 0}});
    if (method == "ckg.RetrieveRelation")
        return result(json::object{{"json_result", ""}, {"err_metric", ""}, {"code", 0}});
    if (method == "ckg.GetBuildStatus") return result(json::object{{"status", json::object()}, {"code", 0}});
    return json::object{{"error", {{"code", -32601}, {"message", "Method not found"}}}};
}

void CodeGraphStandIn::refresh() {
    std::set<std::string> seen;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        if (entry.is_directory(ec)) {
            // Cancels only the descent; the walk goes on with the folder's siblings.
            if (skipped_folder(entry.path().filename())) it.disable_recursion_pending();
            continue;
        }
        const auto language = language_of(entry.path());
        if (language.empty() || !entry.is_regular_file(ec)) continue;
        // Files of other types and oversized ones never enter seen, so they do not use up the
        // limit.
        if (seen.size() >= max_files) break;
        const auto size = entry.file_size(ec);
        if (ec || size > max_file_bytes) continue;
        const std::string path = entry.path().string();
        // Marked before the unchanged test below, or reused entries would be erased by the sweep
        // at the end.
        seen.insert(path);
        const auto time = entry.last_write_time(ec);
        auto known = files_.find(path);
        if (known != files_.end() && known->second.size == size && known->second.time == time) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (code.find('\0') != std::string::npos) continue;
        IndexedFile file{size, time, {}};
        // A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2. An empty
        // file gives 0 and so gets no head span.
        const auto lines = static_cast<std::uint32_t>(std::count(code.begin(), code.end(), '\n') +
                                                      (code.empty() || code.back() == '\n' ? 0 : 1));
        if (lines > 0) file.spans.push_back({"", 1, std::min(lines, head_lines), lines_of(code, 1, head_lines)});
        for (auto& function : parser::parse_source_query(language, code)) {
            // Parser lines are shifted by one to make spans 1-based, both ends included: 4 to 9
            // becomes 5 to 10.
            const auto start = static_cast<std::uint32_t>(function.start_line) + 1;
            const auto end = static_cast<std::uint32_t>(function.end_line) + 1;
            file.spans.push_back({function.identifier, start, end, lines_of(code, start, end)});
        }
        files_[path] = std::move(file);
    }
    std::erase_if(files_, [&](const auto& f) { return !seen.contains(f.first); });
}

json::object CodeGraphStandIn::retrieve(const std::string& query) {
    refresh();
    const auto words = words_of(query);
    // The pointers lead into files_, which must not change until the result is built; that is why
    // refresh runs first.
    struct Hit {
        int score;
        const std::string* path;
        const Span* span;
    };
    std::vector<Hit> hits;
    for (const auto& [path, file] : files_) {
        const std::string relative = lower(fs::path(path).lexically_relative(root_).string());
        for (const auto& span : file.spans) {
            const std::string name = lower(span.name);
            const std::string content = lower(span.content);
            int score = 0;
            // Per word, a name match weighs 4, a path match 2 and a content match 1. For "parse
            // config", a function parse_config in src/config.cpp whose text holds both words gets
            // 5 for parse and 7 for config, 12 in all; the file's head with the same words gets 1
            // + 3 = 4.
            for (const auto& w : words) {
                if (!name.empty() && name.find(w) != std::string::npos) score += 4;
                if (relative.find(w) != std::string::npos) score += 2;
                if (content.find(w) != std::string::npos) score += 1;
            }
            if (score > 0) hits.push_back({score, &path, &span});
        }
    }
    // Swapping a and b for the score alone puts high scores first, while ties go by path and then
    // by line, so equal input gives the same order.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return std::tie(b.score, *a.path, a.span->start_line) < std::tie(a.score, *b.path, b.span->start_line);
    });
    // A span that overlaps a better one of the same file adds nothing.
    std::vector<Hit> kept;
    for (const auto& hit : hits) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const Hit& k) {
            return *k.path == *hit.path && k.span->start_line <= hit.span->end_line &&
                   hit.span->start_line <= k.span->end_line;
        });
        if (!covered) kept.push_back(hit);
        if (kept.size() == max_variables) break;
    }
    json::array variables, references;
    // Each kept hit adds one entry to both arrays, so variables and references stay in step.
    for (const auto& hit : kept) {
        const auto& s = *hit.span;
        if (s.name.empty())
            variables.push_back(json::object{{"code_chunk", {{"file_path", *hit.path},
                                                             {"start_line", s.start_line},
                                                             {"end_line", s.end_line},
                                                             {"content", cut(s.content)},
                                                             {"provider", provider}}}});
        else
            variables.push_back(json::object{{"method", {{"file_path", *hit.path},
                                                         {"start_line", s.start_line},
                                                         {"end_line", s.end_line},
                                                         {"name", s.name},
                                                         {"signature", ""},
                                                         {"comment", ""},
                                                         {"content", cut(s.content)},
                                                         {"provider", provider}}}});
        references.push_back(json::object{{"file_path", *hit.path},
                                          {"start_line", s.start_line},
                                          {"end_line", s.end_line},
                                          {"uri", ""},
                                          {"name", s.name}});
    }
    // Read before variables is moved into the result, when its emptiness still means that nothing
    // was found.
    const bool none = variables.empty();
    return json::object{{"variables", std::move(variables)},
                        {"references", std::move(references)},
                        {"empty_recall_reason", none ? (files_.empty() ? "empty project" : "no code matches the query") : ""},
                        {"json_result", ""},
                        {"err_metric", ""},
                        {"code", 0}};
}

}  // namespace corvo::host
