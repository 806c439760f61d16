#include "domain/toolcall/tools/result_texts.hpp"

#include "domain/toolcall/toolcall_context.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <unordered_map>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

struct CodebaseResultText {
    std::string result;
};
CORVO_JSON_RECORD(CodebaseResultText, (), (result))

struct TodoResultText {
    std::string result;
};
CORVO_JSON_RECORD(TodoResultText, (), (result))

struct RegexLine {
    std::int64_t line_number = 0;
    std::string content;
};
CORVO_JSON_RECORD(RegexLine, (), (line_number, content))

struct RegexMatches {
    std::string file_path;
    std::vector<RegexLine> lines;
};
CORVO_JSON_RECORD(RegexMatches, (), (file_path, lines))

struct RegexResult {
    std::vector<RegexMatches> results;
};
CORVO_JSON_RECORD(RegexResult, (), (results))

struct MementoEntity {
    std::string shallow_memento_id;
    std::string user_id;
    std::string workspace_id;
    std::string memento;
};
CORVO_JSON_RECORD(MementoEntity, (), (shallow_memento_id, user_id, workspace_id, memento))

constexpr std::string_view search_template =
    "\n{% for file_path, lines in data -%}\n{{ file_path }}\n```\n{% for line in lines -%}\n{{ line.line_number }}: {{ "
    "line.content }}\n{% endfor -%}\n```\n\n{% endfor -%}\n{% if has_more %}...(more results not shown){% endif %}\n";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "né" is
// three bytes, 6E C3 A9, and counts as 2.
std::uint64_t char_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string search_codebase_result_text(const ToolcallResult& result) {
    // No status check is made: data that doesn't decode leaves the preamble standing alone.
    auto data = deserialize_tool_params<CodebaseResultText>(result.data);
    return std::string(search_preamble) + (data ? data->result : std::string());
}

std::string search_by_regex_result_text(const ToolcallResult& result, std::optional<std::int32_t> max_context_tokens) {
    if (result.status == ToolcallStatus::failed) return {};
    // 29999 tokens give 200, while 30000 or an unknown context size gives 500. The limit is for
    // lines over all files together, not per file.
    const std::uint64_t limit = max_context_tokens && *max_context_tokens < 30000 ? 200 : 500;
    auto data = deserialize_tool_params<RegexResult>(result.data);
    if (!data) {
        CORVO_LOG_ERROR("[BaseUtil] render search result prompt error: {}", data.error().display());
        return {};
    }
    // Files in the order first seen; the template's map iteration order is not promised anyway.
    std::vector<std::string> order;
    std::unordered_map<std::string, bj::array> files;
    std::uint64_t added = 0;
    bool has_more = false;
    for (const auto& m : data->results) {
        // A path that comes back later adds to its first entry: matches for a, b, a give two
        // files, in the order a, b. The file is entered before its lines are read, so one without
        // lines still counts as a result.
        if (!files.contains(m.file_path)) {
            files.emplace(m.file_path, bj::array{});
            order.push_back(m.file_path);
        }
        auto& lines = files[m.file_path];
        for (const auto& line : m.lines) {
            if (added > limit) {
                has_more = true;
                break;
            }
            lines.push_back(bj::object{{"line_number", line.line_number}, {"content", line.content}});
            ++added;
        }
        // The inner break leaves only the current file's lines; this one stops the remaining files
        // too.
        if (has_more) break;
    }
    if (files.empty()) return "// search result is empty.";
    // The files as (path, lines) pairs: the loop unpacks each into its two names.
    bj::array pairs;
    // The order list holds each path once, so no array is moved from twice.
    for (const auto& f : order) pairs.push_back(bj::array{bj::value(f), std::move(files[f])});
    bj::object context{{"data", std::move(pairs)}, {"has_more", has_more}};
    auto rendered = util::render_prompt_template(search_template, bj::value(std::move(context)));
    if (!rendered) {
        CORVO_LOG_ERROR("[BaseUtil] render search result prompt failed: {}", rendered.error().message);
        return {};
    }
    return std::move(*rendered);
}

std::string todo_write_result_text(const ToolcallResult& result) {
    auto data = deserialize_tool_params<TodoResultText>(result.data);
    return data ? data->result : std::string();
}

std::string memento_result_text(const ToolcallResult& result, std::uint64_t limit) {
    // Status and decoding are checked before the limit is used; format_memento_result relies on
    // this when it passes 0.
    if (result.status != ToolcallStatus::success) return "REWRITE FAILED: " + result.error_message;
    auto entity = deserialize_tool_params<MementoEntity>(result.data);
    if (!entity) return "REWRITE FAILED: failed to parse entity: " + entity.error().display();
    const auto length = char_count(entity->memento);
    // The limit itself is allowed: with 1000, a memento of 1000 characters passes and one of 1001
    // fails. The failure text carries the whole memento, so the model can shorten it without
    // asking for it.
    if (length > limit)
        return "REWRITE FAILED: memento is still TOO LONG (" + std::to_string(length) + " characters > " +
               std::to_string(limit) + " limit).\n<content>\n" + entity->memento +
               "\n</content>\n\nIMPORTANT: The oversized memento content is shown above.";
    return "Successfully rewrote shallow memento to " + std::to_string(length) + " characters";
}

boost::asio::awaitable<std::string> format_search_by_regex_result(SharedToolcallContext context,
                                                                  ToolcallResult result) {
    // Without a model the token count is unknown, and the larger line limit applies.
    auto model = context->model_handle();
    co_return search_by_regex_result_text(result, model ? model->prompt_max_tokens : std::nullopt);
}

boost::asio::awaitable<std::string> format_memento_result(SharedToolcallContext context, ToolcallResult result) {
    // A failed or undecodable result gets its text without asking the service for a limit. The 0
    // is a filler, since the text is settled before lengths are compared.
    if (result.status != ToolcallStatus::success) co_return memento_result_text(result, 0);
    auto data = deserialize_tool_params<MementoEntity>(result.data);
    if (!data) co_return memento_result_text(result, 0);
    auto service = context->lazy_service_a();
    const std::uint64_t limit = co_await service->memento_length_limit(context->request_context());
    co_return memento_result_text(result, limit);
}

}  // namespace corvo::toolcall
