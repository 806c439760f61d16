#include "domain/toolcall/tools/search_by_regex.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/workspace/ripgrep_runner.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <filesystem>
#include <map>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::uint64_t search_timeout_ms = 60000;
constexpr std::chrono::milliseconds file_search_timeout{3000};
constexpr std::size_t file_search_match_limit = 50;

constexpr std::string_view search_result_template =
    "\n{% for file_path, lines in data -%}\n{{ file_path }}\n```\n{% for line in lines -%}\n{{ line.line_number }}: "
    "{{ line.content }}\n{% endfor -%}\n```\n\n{% endfor -%}\n{% if has_more %}...(more results not shown){% endif %}\n";

using ide_command::SearchGlobalResultMatches;

struct SearchByRegexParams {
    std::string query;
    std::optional<std::string> search_directory;
    std::optional<std::string> search_directory_or_file;
};
CORVO_JSON_RECORD(SearchByRegexParams, (), (query, search_directory, search_directory_or_file))

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Whether `path` lies under `folder`, by whole components; canonical forms when both have one.
bool is_path_under(const std::string& path, const std::string& folder) {
    std::error_code a, b;
    fs::path p = fs::canonical(path, a), f = fs::canonical(folder, b);
    if (a || b) {
        p = fs::path(path).lexically_normal();
        f = fs::path(folder).lexically_normal();
    }
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

enum class LocalPath { missing, file, other };

std::string trimmed(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Read on every call; only the exact text "true" turns the file road on.
constexpr base::EnvVar file_level_search_switch{"VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX"};

// The search's monitoring event, reported once per call past the decoding of its params.
struct SearchReport {
    telemetry::DrelmEvent event;
    telemetry::DrelmEventContext context;
    std::string model_name;
    std::string level = "directory";

    void failed(std::string_view reason) {
        telemetry::report_search_by_regex_failure(context, std::move(event), model_name, level, reason);
    }
    void succeeded(const SearchResult& result) {
        telemetry::SearchByRegexEventMetrics metrics;
        for (const auto& f : result.results)
            for (const auto& l : f.lines) {
                ++metrics.matched_result_num;
                metrics.matched_result_chars += l.content.size();
            }
        telemetry::end_drelm_event_with_metrics(std::move(event), context, telemetry::DrelmName::toolcall_search_by_regex,
                                                telemetry::SearchByRegexEventParams{level, model_name, "", "success"},
                                                metrics);
    }
};

bool file_road_on(const ToolcallContext& context) {
    if (base::read_env_var(file_level_search_switch) == std::optional<std::string>("true")) return true;
    auto model = context.model_handle();
    return model && model::extra_setting(*model, &model::ModelExtraConfigPart1::v2_enable_file_level_search_by_regex)
                        .value_or(false);
}

}  // namespace

SearchResult cut_search_result(std::vector<SearchResultMatches> files, std::size_t budget) {
    SearchResult out;
    std::size_t total = 0;
    for (auto& file : files) {
        SearchResultMatches kept{std::move(file.file_path), {}};
        for (auto& line : file.lines) {
            const std::size_t n = utf8_length(line.content);
            if (total + n > budget) break;
            total += n;
            kept.lines.push_back(std::move(line));
        }
        if (!kept.lines.empty()) out.results.push_back(std::move(kept));
        if (total >= budget) break;
    }
    return out;
}

std::string render_search_result(const SearchResult& result, std::optional<std::int32_t> prompt_max_tokens) {
    const std::size_t limit = prompt_max_tokens && *prompt_max_tokens < 30000 ? 200 : 500;
    std::map<std::string, bj::array> files;
    std::size_t taken = 0;
    bool has_more = false;
    for (const auto& file : result.results) {
        for (const auto& line : file.lines) {
            if (taken > limit) {
                has_more = true;
                break;
            }
            files[file.file_path].push_back(bj::object{{"line_number", line.line_number}, {"content", line.content}});
            ++taken;
        }
        if (has_more) break;
    }
    if (files.empty()) return "// search result is empty.";
    // Pairs of path and lines: the template unpacks each into its two names.
    bj::array data;
    for (auto& [path, lines] : files) data.push_back(bj::array{bj::value(path), bj::value(std::move(lines))});
    auto text = util::render_prompt_template(search_result_template,
                                             bj::value(bj::object{{"data", std::move(data)}, {"has_more", has_more}}));
    if (!text) {
        CORVO_LOG_ERROR("[BaseUtil] render search result prompt failed: {}", text.error().message);
        return std::string();
    }
    return std::move(*text);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SearchByRegexTool::call(SharedToolcallContext context,
                                                                                        std::string, bj::value params) {
    auto p = deserialize_tool_params<SearchByRegexParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const auto directory = p->search_directory ? p->search_directory : p->search_directory_or_file;
    const chat::AgentContext& request = context->request_context();
    SearchReport report{{}, telemetry::drelm_context_of(request), {}, "directory"};
    if (auto model = context->model_handle()) report.model_name = model->model_name;
    std::vector<std::string> paths;
    if (!directory) {
        if (!request.workspace_folders || request.workspace_folders->empty()) {
            report.failed("InvalidPath");
            co_return std::unexpected(ToolcallError::system("No workspace folder available"));
        }
        for (const auto& f : *request.workspace_folders) paths.push_back(f);
    } else {
        auto look = [where = *directory] {
            std::error_code ec;
            auto status = fs::status(where, ec);
            if (ec || status.type() == fs::file_type::not_found) return LocalPath::missing;
            return status.type() == fs::file_type::regular ? LocalPath::file : LocalPath::other;
        };
        auto kind = (co_await base::run_blocking(std::move(look))).value_or(LocalPath::missing);
        if (kind == LocalPath::missing) {
            report.level = "invalid";
            report.failed("InvalidPath");
            co_return std::unexpected(ToolcallError::system("Path does not exist: " + *directory));
        }
        if (kind == LocalPath::file && file_road_on(*context)) {
            report.level = "file";
            auto matches = co_await workspace::ripgrep_runner().search_file_by_regex(
                p->query, *directory, file_search_timeout, file_search_match_limit, true);
            if (!matches) {
                report.failed("RipgrepFailure");
                co_return std::unexpected(ToolcallError::system("Ripgrep search failed: " + matches.error()));
            }
            SearchResultMatches file{*directory, {}};
            for (auto& m : *matches) file.lines.push_back({m.line + 1, trimmed(m.content)});
            std::vector<SearchResultMatches> found;
            found.push_back(std::move(file));
            SearchResult result = cut_search_result(std::move(found));
            report.succeeded(result);
            co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(result)));
        }
        paths.push_back(*directory);
    }

    std::vector<SearchResultMatches> found;
    for (const auto& path : paths) {
        ide_command::SearchGlobalParams args{.query = p->query, .workspace_path = path, .timeout = search_timeout_ms};
        auto reply = co_await ide_command::search_global(request, std::move(args));
        if (!reply) {
            report.failed("RipgrepFailure");
            co_return std::unexpected(ide_failure_to_tool_error(reply.error(), "Search failed"));
        }
        auto matches = std::move(*reply);
        auto keep = [matches = std::move(matches), path]() mutable {
            std::vector<SearchResultMatches> kept;
            for (auto& m : matches) {
                if (!is_path_under(m.file_path, path)) continue;
                SearchResultMatches file{std::move(m.file_path), {}};
                for (auto& l : m.lines) file.lines.push_back({l.line_number, std::move(l.content)});
                kept.push_back(std::move(file));
            }
            return kept;
        };
        auto kept = co_await base::run_blocking(std::move(keep));
        if (kept)
            for (auto& k : *kept) found.push_back(std::move(k));
    }
    SearchResult result = cut_search_result(std::move(found));
    report.succeeded(result);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(result)));
}

boost::asio::awaitable<bj::value> SearchByRegexTool::result_json(ToolcallResult result) {
    auto data = json::from_value<SearchResult>(result.data);
    SearchResult kept = data ? std::move(*data) : SearchResult();
    for (auto& f : kept.results)
        for (auto& l : f.lines) l.content.clear();
    result.data = json::encode(kept);
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> SearchByRegexTool::format_result(SharedToolcallContext context, bj::value,
                                                                     ToolcallResult result) {
    if (result.status == ToolcallStatus::failed) co_return std::string();
    auto data = json::from_value<SearchResult>(result.data);
    if (!data) {
        CORVO_LOG_ERROR("[BaseUtil] render search result prompt error: deserialize params error: {}", data.error().message);
        co_return std::string();
    }
    auto model = context->model_handle();
    co_return render_search_result(*data, model ? model->prompt_max_tokens : std::nullopt);
}

}  // namespace corvo::toolcall
