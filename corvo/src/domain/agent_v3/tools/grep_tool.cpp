#include "domain/agent_v3/tools/grep_tool.hpp"

#include "domain/context_enricher/bounded_blocking.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "framework/core/error.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/sandbox/process.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

// The text a search hands the model is kept within this many characters; ripgrep's output is read
// up to twice that, so that a pattern matching everywhere in a large tree costs no more.
constexpr std::size_t grep_result_budget = 20000;

// The output lines wanted after the offset: 100 unless asked, 1000 for 0.
std::uint64_t wanted_lines(const GrepParams& params) {
    if (!params.head_limit) return 100;
    return *params.head_limit == 0 ? 1000 : *params.head_limit;
}

// The lines of ripgrep's output worth reading: the skipped ones and the wanted ones.
std::size_t line_cap(const GrepParams& params) {
    const std::uint64_t offset = params.offset.value_or(0), wanted = wanted_lines(params);
    const std::uint64_t lines = offset > UINT64_MAX - wanted ? UINT64_MAX : offset + wanted;
    return static_cast<std::size_t>(std::min<std::uint64_t>(lines, SIZE_MAX));
}

struct RunOutput {
    sandbox::CapturedRun run;
    int exit_code = 0;  // -1 for a child that did not end by itself
};

// ripgrep's standard output and error; blocking.
RunOutput run_ripgrep(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::steady_clock::duration limit, sandbox::OutputCap cap) {
    RunOutput result;
    result.run = sandbox::run_captured({.program = program, .args = args, .stdin_from_null = true},
                                       std::chrono::steady_clock::now() + limit, cap);
    if (result.run.truncated) {
        CORVO_LOG_WARN("Stdout output truncated at {} bytes or {} lines", cap.bytes, cap.lines);
        CORVO_LOG_INFO("Child process killed due to output size limit");
    }
    const int status = result.run.status;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool valid_mode(const std::string& mode) {
    return mode == "content" || mode == "files_with_matches" || mode == "count";
}

std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// "12:text" as line 12 with its text; a line without its number (line numbers off) is line 0.
SearchResultMatchesLine match_line(std::string_view rest) {
    SearchResultMatchesLine out;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && digits < rest.size() && rest[digits] == ':') {
        out.line_number = std::strtoull(std::string(rest.substr(0, digits)).c_str(), nullptr, 10);
        rest.remove_prefix(digits + 1);
    }
    out.content = std::string(rest);
    return out;
}

}  // namespace

std::string ripgrep_program() {
    auto rg = base::read_env_bytes(base::env::rg_path);
    return rg && !rg->empty() ? *rg : std::string("/usr/bin/rg");
}

std::vector<std::string> ripgrep_arguments(const GrepParams& params, const std::string& mode) {
    std::vector<std::string> args = {"--no-heading", "--with-filename", "--color=never", "--no-messages"};
    if (mode == "content") {
        if (params.line_numbers.value_or(true)) args.emplace_back("-n");
        if (params.after_context) args.insert(args.end(), {"-A", std::to_string(*params.after_context)});
        if (params.before_context) args.insert(args.end(), {"-B", std::to_string(*params.before_context)});
        if (params.context) args.insert(args.end(), {"-C", std::to_string(*params.context)});
    } else if (mode == "files_with_matches") {
        args.emplace_back("--files-with-matches");
        args.emplace_back("--sortr=modified");
    } else {
        args.emplace_back("--count-matches");
    }
    if (params.case_insensitive.value_or(false)) args.emplace_back("-i");
    if (params.type) args.insert(args.end(), {"--type", *params.type});
    if (params.glob) args.insert(args.end(), {"--glob", *params.glob});
    if (params.multiline.value_or(false)) args.insert(args.end(), {"-U", "--multiline-dotall"});
    args.insert(args.end(), {"-e", params.pattern});
    return args;
}

GrepResult read_ripgrep_output(std::string_view output, const std::string& mode, const GrepParams& params,
                               bool output_cut) {
    auto lines = output_lines(output);
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(params.offset.value_or(0), lines.size()));
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(skip));
    bool cut = output_cut;
    if (const auto wanted = wanted_lines(params); wanted < lines.size()) {
        lines.resize(static_cast<std::size_t>(wanted));
        cut = true;
    }

    GrepResult result;
    result.output_mode = mode;
    std::map<std::string, std::size_t> index;
    auto entry = [&](std::string file) -> SearchResultMatches& {
        auto [it, added] = index.try_emplace(file, result.results.size());
        if (added) result.results.push_back(SearchResultMatches{std::move(file), {}});
        return result.results[it->second];
    };
    for (std::string_view line : lines) {
        if (!result.content.empty()) result.content += '\n';
        result.content.append(line);
        if (mode == "files_with_matches") {
            entry(std::string(line));
        } else if (mode == "count") {
            const std::size_t colon = line.rfind(':');
            if (colon == std::string_view::npos) continue;
            entry(std::string(line.substr(0, colon)));
            result.match_occurrences += std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
        } else {
            if (line == "--") continue;
            // path:line:text for a match, path-line-text for context lines.
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            entry(std::string(line.substr(0, colon))).lines.push_back(match_line(line.substr(colon + 1)));
            ++result.match_lines;
        }
    }
    result.match_files = result.results.size();
    if (mode == "content") result.match_occurrences = result.match_lines;
    if (result.content.empty()) {
        result.content = "No matches found";
    } else if (cut) {
        // The model is told that more matched, and where the next part starts.
        const std::uint64_t next = params.offset.value_or(0) + lines.size();
        result.content += "\n\n... [results cut after " + std::to_string(lines.size()) +
                          (lines.size() == 1 ? " line" : " lines") + "; more matched: search again with offset " +
                          std::to_string(next) + " for the next ones] ...";
    }
    return result;
}

boost::asio::awaitable<std::expected<GrepResult, std::string>> grep_search(
    std::vector<std::string> workspace_folders, std::optional<GrepParams> params, std::string ripgrep,
    std::chrono::steady_clock::duration limit) {
    if (!params) co_return std::unexpected(std::string("params is missing"));
    if (workspace_folders.empty()) co_return std::unexpected(std::string("workspace_folders is empty"));
    if (params->pattern.empty()) co_return std::unexpected(std::string("pattern is empty"));
    const std::string mode = params->output_mode.value_or("files_with_matches");
    if (!valid_mode(mode)) co_return std::unexpected(std::string("output_mode is invalid"));
    std::vector<std::string> searched = workspace_folders;
    if (params->path && !params->path->empty()) {
        // By whole components, with links and ".." resolved: "/w/../etc", "/w2" and a link out of "/w" are outside.
        if (!toolcall::is_path_in_folders(*params->path, workspace_folders))
            co_return std::unexpected("No workspace folder found as parent of path: " + *params->path);
        std::filesystem::path path(*params->path);
        if (path.is_relative()) path = std::filesystem::path(workspace_folders.front()) / path;
        searched = {path.string()};
    }
    if (::access(ripgrep.c_str(), X_OK) != 0) co_return std::unexpected(std::string("Ripgrep not initialized"));

    std::vector<std::string> args = ripgrep_arguments(*params, mode);
    args.emplace_back("--");
    args.insert(args.end(), searched.begin(), searched.end());
    const sandbox::OutputCap cap{2 * grep_result_budget, line_cap(*params)};
    auto job = [ripgrep, args, limit, cap] { return run_ripgrep(ripgrep, args, limit, cap); };
    const auto wait_limit = limit + std::chrono::seconds(5);
    auto ran = co_await context_enricher::run_blocking_within(std::move(job), wait_limit);
    if (!ran || ran->run.timed_out) co_return std::unexpected(std::string("Command execution timed out"));
    if (ran->run.start_error != 0) co_return std::unexpected(std::string(std::strerror(ran->run.start_error)));
    // 1 is "nothing matched"; above it ripgrep failed (a pattern it cannot read, for one), which
    // is no empty result. What it found despite an error stands.
    if (!ran->run.truncated && ran->exit_code != 0 && ran->exit_code != 1 && ran->run.out.empty()) {
        std::string text = ran->run.err;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (text.empty()) text = "ripgrep failed with exit status " + std::to_string(ran->exit_code);
        co_return std::unexpected(std::move(text));
    }
    co_return read_ripgrep_output(ran->run.out, mode, *params, ran->run.truncated);
}

boost::asio::awaitable<std::expected<GrepOutput, ToolError>> GrepTool::call(framework::tool::ToolContext context,
                                                                            std::optional<GrepParams> params) const {
    if (!params) co_return std::unexpected(params_missing(grep_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::vector<std::string> folders = (*made)->workspace_folders();
    std::string program = ripgrep_program();
    auto found = co_await grep_search(std::move(folders), std::move(params), std::move(program), grep_time_limit);
    if (!found) co_return std::unexpected(ToolError{te::RawError{std::move(found.error())}});
    GrepOutput output;
    output.data = std::move(*found);
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> GrepTool::format_result(
    framework::tool::ToolContext, std::optional<GrepParams>, GrepOutput output) const {
    co_return boost::json::value(boost::json::string(output.data.content));
}

}  // namespace corvo::agent_v3::tools
