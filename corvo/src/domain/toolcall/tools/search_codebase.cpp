#include "domain/toolcall/tools/search_codebase.hpp"

#include "domain/prompt/codebase_search_render.hpp"
#include "domain/records/context/prompt_variable_records.hpp"

#include "domain/history_v2/token_estimation.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/result_texts.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unordered_map>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string text_of(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

std::int32_t int_of(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    if (auto n = it->value().if_int64()) return static_cast<std::int32_t>(*n);
    if (auto n = it->value().if_uint64()) return static_cast<std::int32_t>(*n);
    return 0;
}

const bj::object* member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : it->value().if_object();
}

// The kinds carrying a line range and a content, in the order they are tried.
constexpr std::string_view ranged_first[] = {"code_chunk", "embedding_chunk", "text"};
constexpr std::string_view ranged_later[] = {"file_top_level", "class", "class_top_level", "method"};

// Path, start, end, content and kind of a variable.
CodebaseChunk chunk_of(const bj::value& v) {
    CodebaseChunk c;
    auto ranged = [&](std::string_view kind) {
        const auto* m = member(v, kind);
        if (!m) return false;
        c = {text_of(*m, "file_path"), text_of(*m, "content"), std::string(kind), 0, int_of(*m, "start_line"),
             int_of(*m, "end_line")};
        return true;
    };
    for (auto kind : ranged_first)
        if (ranged(kind)) return c;
    if (const auto* f = member(v, "folder")) return {text_of(*f, "file_path"), text_of(*f, "folder_tree"), "folder", 0, 0, 0};
    if (const auto* f = member(v, "file")) {
        c = {text_of(*f, "file_path"), {}, "file", 0, 0, 0};
        auto it = f->find("content");
        if (it != f->end() && it->value().is_string()) {
            c.content = it->value().as_string();
            c.start_line = 1;
            c.end_line = static_cast<std::int32_t>(count_content_lines(c.content));
        }
        return c;
    }
    for (auto kind : ranged_later)
        if (ranged(kind)) return c;
    c.kind = "unknown";
    return c;
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
}

bool inside(const fs::path& target, const fs::path& folder) {
    auto t = target.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
        if (f->empty() && std::next(f) == folder.end()) return true;  // a folder written with a final "/"
        if (t == target.end() || *t != *f) return false;
    }
    return true;
}

std::size_t file_line_total(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

std::string file_name_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::size_t count_content_lines(std::string_view text) {
    if (text.empty()) return 0;
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::vector<CodebaseChunk> to_codebase_chunks(const std::vector<bj::value>& variables) {
    std::vector<CodebaseChunk> out;
    std::uint64_t rank = 0;
    for (auto it = variables.rbegin(); it != variables.rend(); ++it, ++rank) {
        CodebaseChunk c = chunk_of(*it);
        c.rank = rank;
        if (c.kind != "folder") {
            const auto n = static_cast<std::int32_t>(count_content_lines(c.content));
            const std::int32_t computed = c.start_line + n - 1;
            if (c.start_line + n != c.end_line + 1)
                CORVO_LOG_WARN(
                    "[SearchCodebase] End line mismatch for file {}: original={}, calculated={}, start_line={}, "
                    "content_lines={}, content=```\n{}\n```",
                    c.path, c.end_line, computed, c.start_line, n, c.content);
            c.end_line = computed;
        }
        if (blank(c.content)) continue;
        out.push_back(std::move(c));
    }
    CORVO_LOG_INFO("[SearchCodebase] ckg_data_references size: {}", out.size());
    return out;
}

std::optional<CodebaseChunk> crop_long_chunk(CodebaseChunk chunk) {
    if (chunk.content.size() <= codebase_chunk_max_bytes) return chunk;
    const auto lines = split_at_line_feeds(chunk.content);
    std::size_t kept = 0, bytes = 0;
    while (kept < lines.size() && bytes + lines[kept].size() <= codebase_chunk_max_bytes) bytes += lines[kept++].size();
    if (kept == 0) return std::nullopt;
    chunk.content = join(lines, 0, kept);
    chunk.end_line = chunk.start_line + static_cast<std::int32_t>(kept) - 1;
    return chunk;
}

std::string format_file_block(std::string_view path, const std::vector<CodebaseChunk>& chunks,
                              std::optional<std::size_t> total_lines) {
    std::string body;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) body += "\n\n...\n\n";
        const auto& c = chunks[i];
        if (c.kind == "folder") {
            body += c.content;
            continue;
        }
        const auto lines = split_at_line_feeds(c.content);
        for (std::size_t j = 0; j < lines.size(); ++j) {
            if (j > 0) body += '\n';
            if (j == 0 || j + 1 == lines.size()) body += fmt::format("{}| ", c.start_line + static_cast<std::int64_t>(j));
            body += lines[j];
        }
    }
    std::string out(path);
    if (total_lines && *total_lines != 0) out += fmt::format(" (total {} lines)", *total_lines);
    out += "\n```\n";
    out += body;
    out += "\n```\n";
    return out;
}

std::vector<CodebaseFileGroup> codebase_file_groups(const std::vector<bj::value>& variables, std::uint32_t budget) {
    std::vector<CodebaseFileGroup> groups;
    std::vector<CodebaseChunk> cropped;
    for (auto& c : to_codebase_chunks(variables))
        if (auto kept = crop_long_chunk(std::move(c))) cropped.push_back(std::move(*kept));
    CORVO_LOG_INFO("[SearchCodebase] ckg_data_ref_after_chunk_crop size: {}", cropped.size());

    std::vector<CodebaseChunk> taken;
    std::int64_t total = 0;
    for (auto& c : cropped) {
        const std::int64_t cost = history_v2::estimate_text_tokens(format_file_block(c.path, {c}, std::nullopt));
        if (total + cost > static_cast<std::int64_t>(budget)) continue;
        total += cost;
        taken.push_back(std::move(c));
    }
    CORVO_LOG_INFO("[SearchCodebase] ckg_data_ref_after_crop size: {}", taken.size());

    std::unordered_map<std::string, std::size_t> index;
    for (auto& c : taken) {
        auto [it, fresh] = index.try_emplace(c.path, groups.size());
        if (fresh) groups.emplace_back(c.path, std::vector<CodebaseChunk>{});
        groups[it->second].second.push_back(std::move(c));
    }

    std::size_t merged_count = 0;
    for (auto& [path, chunks] : groups) {
        std::stable_sort(chunks.begin(), chunks.end(),
                         [](const CodebaseChunk& a, const CodebaseChunk& b) { return a.start_line < b.start_line; });
        std::vector<CodebaseChunk> merged;
        CodebaseChunk current = chunks.front();
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            const auto& b = chunks[i];
            const bool overlaps = current.end_line >= b.start_line;
            const bool touches = current.end_line + 1 == b.start_line;
            if (!overlaps && !touches) {
                merged.push_back(std::move(current));
                current = b;
                continue;
            }
            current.rank = std::min(current.rank, b.rank);
            if (touches) {
                current.content += "\n" + b.content;
                current.end_line = b.end_line;
            } else if (b.end_line > current.end_line) {
                const auto lines = split_at_line_feeds(b.content);
                const auto skip = static_cast<std::size_t>(current.end_line + 1 - b.start_line);
                if (skip < lines.size()) {
                    current.content += "\n" + join(lines, skip, lines.size());
                    current.end_line = b.end_line;
                }
            }
        }
        merged.push_back(std::move(current));
        merged_count += merged.size();
        chunks = std::move(merged);
    }
    CORVO_LOG_INFO("[SearchCodebase] ckg_data_ref_after_merge size: {}", merged_count);

    auto best = [](const std::vector<CodebaseChunk>& chunks) {
        std::uint64_t r = UINT64_MAX;
        for (const auto& c : chunks) r = std::min(r, c.rank);
        return r;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto& a, const auto& b) { return best(a.second) < best(b.second); });
    return groups;
}

boost::asio::awaitable<std::string> assemble_codebase_text(std::vector<bj::value> variables, std::uint32_t budget,
                                                           CodebaseLineCount line_count) {
    std::string text;
    bool first = true;
    std::vector<CodebaseFileGroup> groups = codebase_file_groups(variables, budget);
    for (const auto& group : groups) {
        const std::size_t total = co_await line_count(group.first);
        if (!first) text += '\n';
        first = false;
        text += format_file_block(group.first, group.second, total);
    }
    CORVO_LOG_INFO("[SearchCodebase] context_strings chars: {}, token: {}", text.size(),
                   history_v2::estimate_text_tokens(text));
    co_return text;
}

std::vector<std::string> resolve_target_directories(const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& t : targets) {
        if (t.empty() || !t.starts_with('/')) {
            if (!folders.empty()) out.push_back((fs::path(folders.front()) / t).string());
            continue;
        }
        for (const auto& f : folders)
            if (inside(fs::path(t), fs::path(f))) {
                out.push_back(t);
                break;
            }
    }
    return out;
}

std::vector<SearchCodebaseFile> build_file_references(const std::vector<bj::value>& variables) {
    std::vector<SearchCodebaseFile> out;
    for (auto it = variables.rbegin(); it != variables.rend() && out.size() < codebase_max_file_references; ++it) {
        SearchCodebaseFile f;
        std::string path;
        std::optional<framework::tool::EditorRange> range;
        auto ranged = [&](std::string_view kind) {
            const auto* m = member(*it, kind);
            if (!m) return false;
            path = text_of(*m, "file_path");
            range = framework::tool::EditorRange{static_cast<std::uint64_t>(std::max(0, int_of(*m, "start_line"))), 0,
                                                 static_cast<std::uint64_t>(std::max(0, int_of(*m, "end_line"))), 0};
            return true;
        };
        bool found = false;
        for (auto kind : {"file_top_level", "class_top_level", "method"})
            if (!found) found = ranged(kind);
        if (!found)
            if (const auto* m = member(*it, "file")) {
                path = text_of(*m, "file_path");
                found = true;
            }
        for (auto kind : {"code_chunk", "embedding_chunk", "text"})
            if (!found) found = ranged(kind);
        f.name = path.empty() ? std::string() : file_name_of(path);
        f.file_path = std::move(path);
        f.range = range;
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

struct SearchCodebaseSettings {
    bool use_opt_logic = false;
    std::uint32_t result_max_token = 6000;
    std::uint32_t max_tokens = 6000;
};

SearchCodebaseSettings search_codebase_settings(const ToolcallContext& context) {
    SearchCodebaseSettings s;
    auto model = context.model_handle();
    if (!model) return s;
    auto setting = [&](auto m) { return model::extra_setting(*model, m); };
    s.use_opt_logic = setting(&model::ModelExtraConfigPart1::v2_search_codebase_use_opt_logic).value_or(false);
    if (auto v = setting(&model::ModelExtraConfigPart1::v2_search_codebase_result_max_token))
        s.result_max_token = static_cast<std::uint32_t>(std::max(0, *v));
    if (auto v = setting(&model::ModelExtraConfigPart2::v2_search_codebase_max_tokens))
        s.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
    return s;
}

// The variables through the prompt renderer: the text of the first part of the first message.
std::expected<std::string, std::string> rendered_codebase_text(const std::vector<bj::value>& found,
                                                               std::string workspace, std::uint32_t budget) {
    std::vector<context::Variable> variables;
    for (const auto& v : found) {
        auto decoded = json::from_value<context::Variable>(v);
        if (!decoded) {
            CORVO_LOG_WARN("[SearchCodebase] variable left out of the render: {}", decoded.error().message);
            continue;
        }
        variables.push_back(std::move(*decoded));
    }
    auto messages = prompt::render_codebase_search_variables(variables, prompt::multi_content_render_target,
                                                             std::move(workspace), budget);
    if (!messages) return std::unexpected(std::move(messages.error()));
    if (messages->empty() || messages->front().empty() || messages->front().front().resource_type != "text") {
        CORVO_LOG_WARN("[SearchCodebase] the render gave no text");
        return std::string();
    }
    return std::move(messages->front().front().data);
}

bj::value success_of(SearchCodebaseResult result) {
    return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::string(), json::encode(result)));
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SearchCodebaseTool::call(SharedToolcallContext context,
                                                                                         std::string, bj::value params) {
    auto p = deserialize_tool_params<SearchCodebaseParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::string query = p->information_request.empty() ? p->query : p->information_request;
    const chat::AgentContext& request = context->request_context();
    std::vector<std::string> folders;
    std::vector<std::string> targets = p->target_directories;
    if (request.is_worktree.value_or(false)) {
        if (request.original_workspace_folder) folders.push_back(*request.original_workspace_folder);
        if (request.workspace_folders && !request.workspace_folders->empty() && request.original_workspace_folder) {
            const std::string& first = request.workspace_folders->front();
            for (auto& t : targets)
                if (auto at = t.find(first); !first.empty() && at != std::string::npos)
                    t.replace(at, first.size(), *request.original_workspace_folder);
        }
    } else if (request.workspace_folders) {
        folders = *request.workspace_folders;
    }
    if (folders.empty()) co_return std::unexpected(ToolcallError::system("Invalid workspace folder"));
    std::vector<std::string> directories = resolve_target_directories(targets, folders);
    CORVO_LOG_INFO("[SearchCodebase] Tool run with query: {}, target_directories: {}", query,
                   fmt::format("[{}]", fmt::join(directories, ", ")));

    auto found = co_await context->search_codebase_chunks(query, directories);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<bj::value> variables = found->value_or(std::vector<bj::value>{});
    CORVO_LOG_INFO("[SearchCodebase] Tool result: ({}) variables", variables.size());
    if (variables.empty()) {
        CORVO_LOG_INFO("[SearchCodebase] Tool rerun with query without target_directories: {}", query);
        std::vector<std::string> everywhere;
        auto again = co_await context->search_codebase_chunks(query, everywhere);
        if (!again) co_return std::unexpected(std::move(again.error()));
        variables = again->value_or(std::vector<bj::value>{});
    }
    if (variables.empty()) {
        SearchCodebaseResult nothing{std::string(search_codebase_nothing_found), {}};
        co_return success_of(std::move(nothing));
    }

    SearchCodebaseResult result;
    result.files = build_file_references(variables);
    const SearchCodebaseSettings settings = search_codebase_settings(*context);
    if (!settings.use_opt_logic) {
        auto text = rendered_codebase_text(variables, folders.front(), settings.max_tokens);
        if (!text) co_return std::unexpected(ToolcallError::system(std::move(text.error())));
        result.result = std::move(*text);
        co_return success_of(std::move(result));
    }
    std::shared_ptr<const chat::AgentContext> reader = context->request;
    CodebaseLineCount line_count = [reader](std::string path) -> boost::asio::awaitable<std::size_t> {
        auto read = co_await file_edit_environment()->read_file_text(*reader, path);
        if (!read) {
            CORVO_LOG_ERROR("Failed to read file {}: {}", path, read.error().display());
            co_return 0;
        }
        co_return file_line_total(read->content);
    };
    result.result = co_await assemble_codebase_text(std::move(variables), settings.result_max_token,
                                                    std::move(line_count));
    co_return success_of(std::move(result));
}

boost::asio::awaitable<bj::value> SearchCodebaseTool::result_json(ToolcallResult result) {
    if (auto* data = result.data.if_object()) data->erase("result");
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> SearchCodebaseTool::format_result(SharedToolcallContext, bj::value,
                                                                      ToolcallResult result) {
    co_return search_codebase_result_text(result);
}

boost::asio::awaitable<std::string> SearchCodebaseTool::process_output(std::optional<std::uint64_t> threshold,
                                                                       std::string text) {
    std::string copy = text;
    auto saved = co_await save_large_toolcall_result(threshold, tool_name_as_str(ToolName::search_codebase),
                                                     std::move(copy));
    if (saved) co_return persisted_output_text(*saved);
    co_return text;
}

}  // namespace corvo::toolcall
