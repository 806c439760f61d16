/*
 * Reads the requested files through the IDE, one after the other, and gives for each either a
 * window of lines within a byte budget or a failure entry. The settings are read once per call and
 * handed to view_single_file, which picks the window, may widen it, cuts it to size, asks for an
 * outline and last checks the size of the file. The outcomes travel as JSON in the result's data
 * until format_result decodes them and renders the text. Line numbers are one-based and inclusive
 * in results, but become zero-based half-open indexes where the lines are joined.
 */
#include "domain/toolcall/tools/view_files.hpp"
#include "domain/toolcall/command_match.hpp"

#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

// Number of lines that auto-expansion aims for; the byte budget or a short file can leave the
// window smaller.
constexpr std::int32_t min_window = 200;
// cut_outline subtracts this marker's length as the literal 36, so a change to the text needs the
// same change there.
constexpr std::string_view omitted_marker = "\n// ... Outline content omitted ...\n";

// The placeholder names must match the keys set in render_view_file. An empty file has a total of
// 0, so its header shows the range without a total, and an empty outline drops the whole outline
// block.
constexpr std::string_view view_file_template =
    "\nContents of {{ file_path }}, from line {{ start_line }}-{{ end_line }}{% if total_line > 0 %} (total {{ "
    "total_line }} lines){% endif %}{% if truncated %} [TRUNCATED - content truncated at line {{ end_line }} due to "
    "size limit]{% endif %}\n```\n{{ content }}\n```\n{% if outline -%}\nOutline of rest of the file:\n```\n{{ outline "
    "}}\n```\n{% endif -%}\n";

// Compared as suffixes of the lower-cased path, so new entries must be in lower case and keep
// their dot.
constexpr std::string_view outline_extensions[] = {".go", ".java", ".js",  ".mjs",   ".ts", ".tsx", ".jsx",
                                                   ".cpp", ".cxx", ".cc",  ".c",     ".h",  ".hpp", ".cs",
                                                   ".rs",  ".swift", ".php", ".kt", ".kts", ".py",  ".pyw"};

// The returned views point into `text`, which must outlive them. A final line break adds no extra
// line and a carriage return before a break is dropped: "a\r\nb\n" gives "a" and "b", and empty
// text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// Joins the half-open range [from, to) with bare line feeds and none at the end, so text that had
// CRLF breaks comes out with LF.
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For "aé" (3 bytes) and a limit of 2, s[2] is the second byte of "é", so n drops
    // to 1 and "a" remains.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::int32_t positive_or(std::int32_t v, std::int32_t fallback) { return v > 0 ? v : fallback; }

// Shares one budget between content and outline and keeps whole lines from both ends of an outline
// that is too long. With max_chars 20000, content of 19000 and an outline of 9000 bytes, the
// budget is 25000 and the room 6000, so head and tail get 2982 bytes each around the marker.
std::string cut_outline(std::string outline, std::size_t content_size, std::uint64_t max_chars) {
    const std::size_t budget = static_cast<std::size_t>(max_chars) + 5000;
    if (content_size + outline.size() <= budget) return outline;
    std::size_t room = budget > content_size ? budget - content_size : 0;
    // The floor leaves something useful to show and also keeps the unsigned `room - 36` below from
    // wrapping.
    if (room <= 2000) room = 2000;
    if (outline.size() <= room) return outline;
    const auto lines = split_lines(outline);
    const std::size_t head_budget = (room - 36) / 2;
    const std::size_t tail_budget = room - 36 - head_budget;
    std::size_t head = 0, head_size = 0;
    while (head < lines.size() && head_size + lines[head].size() + (head ? 1 : 0) <= head_budget) {
        head_size += lines[head].size() + (head ? 1 : 0);
        ++head;
    }
    // Stopping at `head` keeps a line from appearing on both sides of the marker. Either side can
    // stay empty when its first candidate is longer than its share.
    std::size_t tail = lines.size(), tail_size = 0;
    while (tail > head && tail_size + lines[tail - 1].size() + (tail < lines.size() ? 1 : 0) <= tail_budget) {
        tail_size += lines[tail - 1].size() + (tail < lines.size() ? 1 : 0);
        --tail;
    }
    return join(lines, 0, head) + std::string(omitted_marker) + join(lines, tail, lines.size());
}

}  // namespace

// Without a model the lambda yields nullopt, so the built-in defaults apply wherever the
// environment gives nothing.
ViewFileSettings view_file_settings(const ToolcallContext& context) {
    namespace env = base::env;
    ViewFileSettings s;
    auto model = context.model_handle();
    auto setting = [&](auto member) { return model ? model::extra_setting(*model, member) : std::nullopt; };
    // The environment can only switch this on: when its switch is off or unset, the model's
    // setting still decides. The outline switch below works the same way.
    s.auto_expand = base::env_switch_is_on(base::read_env_var(env::enable_view_file_auto_expand)) ||
                    setting(&model::ModelExtraConfigPart1::v2_view_file_auto_expand).value_or(false);
    if (auto mode = base::read_env_var(env::enable_view_file_truncated_and_hint); mode && !mode->empty())
        s.truncation_mode = std::move(*mode);
    else
        s.truncation_mode = setting(&model::ModelExtraConfigPart1::v2_view_file_truncated_and_hint);
    // Despite the name this limit is compared with byte counts, so text outside ASCII uses it up
    // faster than its character count suggests.
    s.max_chars = setting(&model::ModelExtraConfigPart1::v2_view_file_max_char_size).value_or(20000);
    s.outline = base::env_switch_is_on(base::read_env_var(env::enable_view_file_outline)) ||
                setting(&model::ModelExtraConfigPart1::v2_view_file_enable_outline).value_or(false);
    // A zero or negative number in the environment counts as not given and falls back to the
    // model's limit.
    if (auto kb = base::env_i32(base::read_env_var(env::view_file_max_file_size)); kb && *kb > 0)
        s.max_file_size_kb = kb;
    else
        s.max_file_size_kb = setting(&model::ModelExtraConfigPart1::v2_view_file_max_file_size_kb);
    return s;
}

// The steps depend on their order: widening needs a checked range, the outline needs the last line
// really shown, and the file size check needs to know whether an outline was found.
boost::asio::awaitable<std::expected<ViewFileResult, ToolcallError>> view_single_file(ViewFileParams p,
                                                                                     ToolcallContext context,
                                                                                     ViewFileSettings settings) {
    auto read = co_await file_edit_environment()->read_file_text(context.request_context(), p.file_path);
    if (!read) co_return std::unexpected(ide_failure_to_tool_error(read.error(), "Read file " + p.file_path + " failed"));
    // `lines` holds views into this string, so it must stay unchanged and alive until the content
    // has been joined.
    const std::string text = std::move(read->content);
    const auto lines = split_lines(text);
    const auto total = static_cast<std::int32_t>(std::min<std::size_t>(lines.size(), INT32_MAX));
    ViewFileResult out;
    out.file_path = p.file_path;
    // An empty file succeeds before the range is checked, so a missing end position is no error
    // here.
    if (total == 0) co_return out;

    const bool entire = p.read_entire_file;
    std::int32_t start = 1, end = total;
    if (entire) {
        CORVO_LOG_INFO("[ViewFile] read_entire_file=true, reading from line 1 to {}", end);
    } else {
        // A positive one-based start wins; otherwise the zero-based start_line is shifted, so 9
        // becomes 10 and a negative value becomes 1. The upper clamp keeps the + 1 from
        // overflowing.
        start = p.start_line_one_indexed > 0 ? p.start_line_one_indexed : std::clamp(p.start_line, 0, INT32_MAX - 1) + 1;
        end = positive_or(p.end_line_one_indexed_inclusive,
                          positive_or(p.end_line_one_indexed, positive_or(p.end_line, 0)));
        if (end <= 0)
            co_return std::unexpected(ToolcallError::invalid_params(
                "Invalid or missing end position. Please provide a valid positive end line number"));
        if (start > end)
            co_return std::unexpected(ToolcallError::invalid_params(
                "Invalid range: start (" + std::to_string(start) + ") > end (" + std::to_string(end) +
                "). Start position must be <= end position"));
        // A start past the file is an error, while an end past it is only pulled back. Since start
        // is at most total here, that correction cannot put the end before the start.
        if (start > total)
            co_return std::unexpected(ToolcallError::invalid_params("Start position (" + std::to_string(start) +
                                                                    ") exceeds file size (" + std::to_string(total) +
                                                                    " lines)"));
        if (end > total) {
            CORVO_LOG_WARN("[ViewFile] end_line_one_indexed_inclusive ({}) exceeds file size ({}), correcting to {}", end,
                           total, total);
            end = total;
        }
    }
    const std::uint64_t budget = settings.max_chars;
    // A difference of 198 means 199 lines: 10 to 208 is widened, 10 to 209 already has 200 lines
    // and is left alone.
    if (settings.auto_expand && !entire && end - start <= min_window - 2) {
        CORVO_LOG_WARN("[ViewFile] the number of lines to read ({}) is too small, expanding to at least {} lines",
                       end - start + 1, min_window);
        if (total < min_window) {
            CORVO_LOG_INFO("[ViewFile] file only has {} lines, less than minimum {}, reading entire file", total,
                           min_window);
            start = 1;
            end = total;
        } else {
            // Counts a line break for every line, also the last, so `sum` is one byte more than
            // the joined text and the widening stays within the budget.
            auto width = [&](std::int32_t line) { return lines[static_cast<std::size_t>(line - 1)].size() + 1; };
            std::uint64_t sum = 0;
            for (std::int32_t i = start; i <= end; ++i) sum += width(i);
            while (end < std::min(total, start + min_window - 1)) {
                if (sum + width(end + 1) > budget) {
                    CORVO_LOG_WARN("[ViewFile] expansion towards end stopped at line {} due to char limit", end);
                    break;
                }
                sum += width(++end);
            }
            if (end - start + 1 < min_window) {
                const std::int32_t lower_bound = std::max(start - (min_window - (end - start + 1)), 1);
                while (start > lower_bound) {
                    if (sum + width(start - 1) > budget) {
                        CORVO_LOG_WARN("[ViewFile] expansion towards beginning stopped at line {} due to char limit",
                                       start);
                        break;
                    }
                    sum += width(--start);
                }
            }
        }
    }
    const std::size_t first = static_cast<std::size_t>(std::max(start - 1, 0));
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(end), lines.size());
    if (last < first || first >= lines.size()) {
        const std::string range = "start=" + std::to_string(first + 1) + ", end=" + std::to_string(last) +
                                  ", file_lines=" + std::to_string(total);
        CORVO_LOG_ERROR("[ViewFile] invalid line range: {}", range);
        co_return std::unexpected(ToolcallError::invalid_params("Invalid line range: " + range));
    }

    std::string content;
    bool cut = false;
    std::int32_t shown_end = static_cast<std::int32_t>(last);
    // Adds whole lines while they fit, counting breaks just as join does, and notes in `cut`
    // whether the window had to be shortened.
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t add = lines[i].size() + (i > first ? 1 : 0);
        if (content.size() + add > budget) {
            cut = true;
            // When even the first line is too long, a prefix of it is shown and the range still
            // names that line.
            if (i == first) {
                content = utf8_prefix(lines[i], static_cast<std::size_t>(budget));
                shown_end = start;
                CORVO_LOG_WARN("[ViewFile] first line too long ({} bytes), truncated to {} bytes", lines[i].size(), budget);
            } else {
                // The zero-based index of the line that did not fit equals the one-based number of
                // the line before it, the last one shown.
                shown_end = static_cast<std::int32_t>(i);
                CORVO_LOG_WARN("[ViewFile] content truncated at line {} to stay within {} byte limit", shown_end, budget);
            }
            break;
        }
        if (i > first) content += '\n';
        content.append(lines[i]);
    }
    const std::string mode = settings.truncation_mode.value_or("");
    const bool cutting_mode = mode == "truncated" || mode == "truncated_and_hint";
    // Only the two cutting modes keep the shortened text. In other modes the full window is built
    // again, and one over the budget becomes an error instead of a silent cut.
    if (!(cutting_mode && cut)) {
        content = join(lines, first, last);
        shown_end = static_cast<std::int32_t>(last);
        if (!cutting_mode && content.size() > budget)
            co_return std::unexpected(ToolcallError::of(
                ToolcallError::Kind::FileSizeExceeded,
                "Failed to read file: selected content size (" + std::to_string(content.size()) +
                    " bytes) exceeds the limit of " + std::to_string(budget) + " bytes."));
    }

    std::string outline;
    if (settings.outline) {
        const std::string path = lower_ascii(p.file_path);
        const bool supported = std::any_of(std::begin(outline_extensions), std::end(outline_extensions),
                                           [&](std::string_view e) { return path.ends_with(e); });
        if (supported) {
            // Passes the range really shown, which may be wider or shorter than the one asked for.
            // A failure is only logged, since the content is still usable.
            auto got = co_await context.get_file_outline(p.file_path, start, shown_end, true);
            if (got) outline = cut_outline(std::move(*got), content.size(), budget);
            else
                CORVO_LOG_WARN("[ViewFile] Failed to get file outline for {}: {}. Continuing without outline.",
                               p.file_path, got.error().display());
        }
    }
    // The limit applies to the whole file, not the window, and only when there is no outline text;
    // a missing or failed outline can therefore turn a large file into an error.
    if (outline.empty() && settings.max_file_size_kb && *settings.max_file_size_kb >= 1) {
        // Rounds up, so 1025 bytes count as 2 KB and fail a limit of 1, while 1024 bytes pass.
        const std::uint64_t kb = (text.size() + 1023) / 1024;
        if (kb > static_cast<std::uint64_t>(*settings.max_file_size_kb))
            co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::FileSizeExceeded,
                                                        "The file is too large to read, was " + std::to_string(kb) +
                                                            " KB > limit " + std::to_string(*settings.max_file_size_kb) +
                                                            " KB"));
    }
    out.content = std::move(content);
    // Lines of the whole file, not of the window; the template prints it as the total.
    out.line_num = lines.size();
    out.start_line_one_indexed = start;
    out.end_line_one_indexed_inclusive = shown_end;
    // In plain "truncated" mode the text is cut too, but the flag stays false and the model sees
    // no notice.
    out.truncated = cut && mode == "truncated_and_hint";
    out.outline = std::move(outline);
    co_return out;
}

std::string render_view_file(const ViewFileResult& r) {
    bj::object values{{"file_path", r.file_path},
                      {"content", r.content},
                      {"total_line", r.line_num},
                      {"start_line", r.start_line_one_indexed},
                      {"end_line", r.end_line_one_indexed_inclusive},
                      {"truncated", r.truncated},
                      {"outline", r.outline}};
    // A render failure is logged and gives an empty string, so callers cannot tell it from the
    // return value alone.
    auto text = util::render_prompt_template(view_file_template, bj::value(std::move(values)));
    if (!text) {
        CORVO_LOG_ERROR("[ViewFile] render view file failed with err: {}", text.error().message);
        return std::string();
    }
    return std::move(*text);
}

namespace {

// Repeats the range as it was given, not as it was resolved: a zero-based start_line of 0 is
// reported as 0, not 1.
ViewFileFailureResult failure_of(const ViewFileParams& p, std::string message) {
    ViewFileFailureResult f;
    f.file_path = p.file_path;
    if (p.start_line_one_indexed >= 1) {
        f.start_line = p.start_line_one_indexed;
        f.end_line = p.end_line_one_indexed_inclusive > 0 ? p.end_line_one_indexed_inclusive : p.end_line_one_indexed;
    } else {
        f.start_line = p.start_line;
        f.end_line = p.end_line;
    }
    f.error_message = std::move(message);
    f.read_entire_file = p.read_entire_file;
    return f;
}

}  // namespace

// Only parameters that do not decode fail the call. A file that cannot be read goes into
// `failures` and the loop goes on, so the status is success even when every file failed.
boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ViewFilesTool::call(SharedToolcallContext context,
                                                                                    std::string, bj::value params) {
    auto p = deserialize_tool_params<ViewFilesParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const auto settings = view_file_settings(*context);
    ViewFilesResult data;
    for (auto& file : p->files) {
        auto one = co_await view_single_file(file, *context, settings);
        if (one) data.contents.push_back(std::move(*one));
        else data.failures.push_back(failure_of(file, one.error().display()));
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
}

boost::asio::awaitable<bj::value> ViewFilesTool::result_json(ToolcallResult result) {
    result.data = bj::object();
    co_return toolcall_result_json(result);
}

// Puts all contents before all failures, so the order of the request is kept only within each
// group. Data that does not decode gives empty text.
boost::asio::awaitable<std::string> ViewFilesTool::format_result(SharedToolcallContext, bj::value,
                                                                 ToolcallResult result) {
    auto data = json::from_value<ViewFilesResult>(result.data);
    if (!data) co_return std::string();
    std::string out;
    for (const auto& c : data->contents) out += render_view_file(c) + "\n";
    for (const auto& f : data->failures)
        out += f.file_path + ":" + std::to_string(f.start_line) + "-" + std::to_string(f.end_line) +
               (f.read_entire_file ? " (read_entire_file=true)" : "") + "\nError: " + f.error_message + "\n";
    co_return out;
}

}  // namespace corvo::toolcall
