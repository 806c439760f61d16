/*
 * Opens a page in the IDE's preview browser or fetches its console log, and turns either reply
 * into text for the model. Both tools work in two stages: call sends the IDE command and stores
 * the reply as JSON, then format_result decodes that JSON again and words it. A reply without
 * content is stored as null, and the text functions give null a meaning of its own. Level names
 * convert to the enum for requests and filters and back to names for display.
 */
#include "domain/toolcall/tools/open_preview.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"

#include <set>

namespace corvo::toolcall {

namespace bj = boost::json;
using ide_command::OpenPreviewResult;

namespace {

// Without log_levels the IDE gets a null level and the text keeps messages of all levels.
struct GetPreviewConsoleLogsParams {
    std::string preview_url;
    std::optional<std::vector<std::string>> log_levels;
};
CORVO_JSON_RECORD(GetPreviewConsoleLogsParams, (), (preview_url, log_levels))

std::optional<ide_command::PreviewLogLevel> level_of_display_name(std::string_view name) {
    using L = ide_command::PreviewLogLevel;
    // The match is exact, so "warn" in lower case gives no level. Both callers drop such names
    // without an error: ["Warn", "fatal"] filters by Warn alone.
    if (name == "Trace") return L::trace;
    if (name == "Info") return L::info;
    if (name == "Warn") return L::warn;
    if (name == "Error") return L::error;
    return std::nullopt;
}

std::string_view display_name(ide_command::PreviewLogLevel level) {
    using L = ide_command::PreviewLogLevel;
    switch (level) {
        case L::trace: return "Trace";
        case L::info: return "Info";
        case L::warn: return "Warn";
        case L::error: return "Error";
    }
    return "";
}

// Null and undecodable data both come back as nullopt; a caller that must tell them apart checks
// for null first.
std::optional<OpenPreviewResult> read_preview(const bj::value& data) {
    if (data.is_null()) return std::nullopt;
    auto r = json::from_value<OpenPreviewResult>(data);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> OpenPreviewTool::call(SharedToolcallContext context,
                                                                                      std::string, bj::value params) {
    auto p = deserialize_tool_params<OpenPreviewParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // Recorded before the IDE is asked, so the link between command and address is kept even when
    // opening the page fails.
    if (!p->command_id.empty()) context->record_preview_url(p->command_id, p->preview_url);
    bj::value args = bj::object{{"url", p->preview_url}, {"waitForLoad", true}, {"timeout", 30000}, {"errorLimit", 50}};
    auto reply = co_await ide_command::open_preview_command(context->request_context(), std::move(args));
    // The message tells the model to carry on, because a preview that can't be read should not
    // stop its work.
    if (!reply)
        co_return std::unexpected(ide_error_to_toolcall_error(
            "Unable to get browser logs. You can just skip it and treat it as succeeded.", reply.error()));
    // The reply is an optional inside an expected: the outer check above covers failure, this one
    // an answer without content.
    bj::value data = *reply ? json::encode(**reply) : bj::value(nullptr);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, std::move(data)));
}

// Cuts the data down to one flag, so console messages don't go out with this form of the result.
boost::asio::awaitable<bj::value> OpenPreviewTool::result_json(ToolcallResult result) {
    auto preview = read_preview(result.data);
    bj::value flag = nullptr;
    // The flag stays null when the preview can't be read or doesn't say, which keeps "unknown"
    // apart from false.
    if (preview && preview->server_not_running) flag = *preview->server_not_running;
    result.data = bj::object{{"serverNotRunning", flag}};
    co_return toolcall_result_json(result);
}

// The order of the checks decides the text: a page that did not load is reported before a stopped
// server, and a stopped server before console errors. Missing data, a missing log and a log
// without errors share the same no-errors text.
std::string open_preview_result_text(const ToolcallResult& result) {
    if (result.status == ToolcallStatus::failed) return {};
    if (result.data.is_null()) return std::string(preview_no_errors_text);
    auto preview = read_preview(result.data);
    if (!preview) return std::string(preview_no_errors_text);
    if (!preview->success) return "The browser is not fully loaded. You can just skip it and treat it as succeeded.";
    if (preview->server_not_running.value_or(false))
        return "The development server appears to be stopped. Please check if the server is running (e.g., `npm run "
               "dev` or `vite`). This is not a JavaScript error in your code.";
    if (!preview->log || !preview->log->messages) return std::string(preview_no_errors_text);
    std::string errors;
    for (const auto& m : *preview->log->messages) {
        // Warnings and lower levels are left out here, as are errors without a message; the
        // console tool is the one that shows other levels.
        if (m.log_level != ide_command::PreviewLogLevel::error || !m.message) continue;
        // The line break goes before each message, so the first one starts on its own line after
        // the colon of the introduction.
        errors += '\n';
        errors += *m.message;
    }
    if (errors.empty()) return std::string(preview_no_errors_text);
    return "The browser reported the following errors. You need to carefully review them and determine which ones meet "
           "the expectations and which ones need to be fixed (errors that don't affect page functionality do not need "
           "to be fixed):" +
           errors;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> GetPreviewConsoleLogsTool::call(
    SharedToolcallContext context, std::string, bj::value params) {
    auto p = deserialize_tool_params<GetPreviewConsoleLogsParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // Null stands for no filter given, while a given list is sent as an array even when it ends up
    // empty.
    bj::value levels = nullptr;
    if (p->log_levels) {
        bj::array wanted;
        for (const auto& name : *p->log_levels)
            if (auto level = level_of_display_name(name)) wanted.push_back(json::encode(*level));
        levels = std::move(wanted);
    }
    bj::value args = bj::object{{"url", p->preview_url}, {"logLevel", std::move(levels)}, {"countLimit", 50}};
    auto reply = co_await ide_command::get_preview_log_command(context->request_context(), std::move(args));
    if (!reply) co_return std::unexpected(ide_error_to_toolcall_error("Unable to get browser logs.", reply.error()));
    bj::value data = *reply ? json::encode(**reply) : bj::value(nullptr);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, std::move(data)));
}

boost::asio::awaitable<bj::value> GetPreviewConsoleLogsTool::result_json(ToolcallResult result) {
    result.data = bj::object{};
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> GetPreviewConsoleLogsTool::format_result(SharedToolcallContext, bj::value params,
                                                                             ToolcallResult result) {
    if (result.status == ToolcallStatus::failed) co_return std::string();
    // The filter is applied a second time on the reply, from the original params. An empty set
    // lets all levels pass.
    std::set<ide_command::PreviewLogLevel> wanted;
    if (auto p = json::from_value<GetPreviewConsoleLogsParams>(params); p && p->log_levels)
        for (const auto& name : *p->log_levels)
            if (auto level = level_of_display_name(name)) wanted.insert(*level);
    // Null means the IDE had no log item for the address, which needs other advice than a log with
    // no matching lines.
    if (result.data.is_null())
        co_return "No preview browser found for the specific url. May be the preview tool is not executed, or the "
                  "browser is manually closed by the user.";
    auto item = json::from_value<ide_command::LogItem>(result.data);
    std::string lines;
    if (item && item->messages)
        for (const auto& m : *item->messages) {
            if (!m.message || (!wanted.empty() && !wanted.contains(m.log_level))) continue;
            if (!lines.empty()) lines += '\n';
            // An error with the text "x is undefined" becomes "[Error] x is undefined".
            lines += "[" + std::string(display_name(m.log_level)) + "] " + *m.message;
        }
    if (lines.empty()) co_return "No logs find with the specific filter in console.";
    // Limits the joined lines to 10000, with "bottom" as the part to keep.
    co_return truncate_tool_output(lines, 0, 10000, "bottom");
}

boost::asio::awaitable<std::string> OpenPreviewTool::format_result(SharedToolcallContext, bj::value,
                                                                   ToolcallResult result) {
    co_return open_preview_result_text(result);
}

}  // namespace corvo::toolcall
