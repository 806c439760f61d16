/*
 * Turns lists of diagnostics into text blocks, and filters such lists by file, range or severity.
 * The two linter error formatters first narrow the input to errors, then write them into a text
 * buffer that tracks its length in characters, so that a budget can stop the output with a
 * truncation note. The edit and reminder formatters begin by comparing with an earlier list and
 * return nothing when no diagnostic is new. Much of the work passes pointers and views into the
 * caller's data, which must outlive the call that uses them.
 */
#include "domain/diagnostic/diagnostic_format.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::diagnostic {

namespace {

// The limits below count characters, not bytes. mention_budget is tested before an entry is
// written, so the last entry may run past it; reminder_budget is tested with the next line
// included. Truncation notes come on top of both.
constexpr std::size_t max_errors = 20;
constexpr std::size_t mention_budget = 3000;
constexpr std::size_t max_line_chars = 100;
constexpr std::size_t max_message_chars = 1000;
constexpr std::size_t reminder_budget = 50000;
constexpr std::size_t max_reminder_items = 1000;
constexpr std::string_view truncated_errors = "more linter errors are truncated";
constexpr std::string_view truncated_diagnostics = "  more diagnostics are truncated";

bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_lead_byte));
}

// The first `n` characters of `s`, or nothing when `s` is not longer than that.
std::optional<std::string_view> cut_to_chars(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_lead_byte(s[i])) continue;
        // Stops at the first byte of the character after the n-th, so no character is split. "abc"
        // with n = 2 gives "ab"; with n = 3 the loop runs out and nothing is returned, which
        // callers read as "fits".
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return std::nullopt;
}

// Returns views into `text`, so that text has to outlive them. A final line break adds no empty
// line: "a\r\nb\n" gives "a" and "b", while an empty line in the middle is kept, so that indexes
// match line numbers.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool is_error(const GetDiagnosticsRightResult& d) { return severity_of(d.severity) == DiagnosticSeverity::error; }

// Holds pointers to diagnostics owned by the caller. cut_short says that at least one more item
// followed the twentieth error, whatever its severity.
struct Picked {
    std::vector<const GetDiagnosticsRightResult*> errors;
    bool cut_short = false;
};

template <class Range>
Picked pick_errors(const Range& items) {
    Picked out;
    for (const GetDiagnosticsRightResult* d : items) {
        // Tested ahead of the severity, so a list that ends with its twentieth error is not marked
        // as cut short.
        if (out.errors.size() == max_errors) {
            out.cut_short = true;
            break;
        }
        if (is_error(*d)) out.errors.push_back(d);
    }
    return out;
}

std::vector<const GetDiagnosticsRightResult*> pointers(const std::vector<GetDiagnosticsRightResult>& v) {
    std::vector<const GetDiagnosticsRightResult*> out;
    out.reserve(v.size());
    for (const auto& d : v) out.push_back(&d);
    return out;
}

// The output text with its length in characters, so that the budgets cost no rescans.
struct Output {
    std::string text;
    std::size_t chars = 0;
    // Text and count have to change together, or the budget tests go wrong. Text added directly is
    // fine just where no test follows, as at the end of the edit formatter.
    void append(std::string_view s) {
        text += s;
        chars += char_count(s);
    }
};

// Prints source lines in rising order and at most once each. `last` is the highest line printed so
// far, which lets the contexts of neighbouring errors overlap without repeats.
struct NumberedLines {
    const std::vector<std::string_view>& lines;
    Output& out;
    std::int64_t last = 0;

    void append(std::int64_t n) {
        if (n < 1 || n > static_cast<std::int64_t>(lines.size()) || out.chars >= mention_budget || n <= last) return;
        std::string_view line = lines[static_cast<std::size_t>(n - 1)];
        out.append(std::to_string(n));
        out.append("\t| ");
        if (auto cut = cut_to_chars(line, max_line_chars)) {
            out.append(*cut);
            out.append(" [more code is truncated]");
        } else {
            out.append(line);
        }
        out.append("\n");
        last = n;
    }
};

// Line breaks as two spaces, then at most 1000 characters.
std::string flat_message(std::string_view message) {
    std::string flat;
    flat.reserve(message.size());
    for (char c : message) {
        if (c == '\n')
            flat += "  ";
        else
            flat += c;
    }
    // The limit applies after the line breaks have been widened, and the dots come on top, so a
    // cut message has 1006 characters.
    if (auto cut = cut_to_chars(flat, max_message_chars)) return std::string(*cut) + "......";
    return flat;
}

void log_picked(std::size_t index, const GetDiagnosticsRightResult& d) {
    CORVO_LOG_INFO("[mention linter error] index: {}, error: {}, range: {}", index, d.message,
                   json::debug_form(d.range));
}

std::string_view severity_symbol(DiagnosticSeverity severity) {
    switch (severity) {
        case DiagnosticSeverity::hint: return "\u2605";
        case DiagnosticSeverity::info: return "\u2139";
        case DiagnosticSeverity::warning: return "\u26A0";
        case DiagnosticSeverity::error: return "\u2718";
        case DiagnosticSeverity::unknown: break;
    }
    return "\u25CF";
}

}  // namespace

// The wire values are separate bits, not a running number: 3 is not a severity and becomes
// unknown, like anything else outside the four cases.
DiagnosticSeverity severity_of(std::int64_t wire) {
    switch (wire) {
        case 1: return DiagnosticSeverity::hint;
        case 2: return DiagnosticSeverity::info;
        case 4: return DiagnosticSeverity::warning;
        case 8: return DiagnosticSeverity::error;
        default: return DiagnosticSeverity::unknown;
    }
}

std::string_view severity_name(DiagnosticSeverity severity) {
    switch (severity) {
        case DiagnosticSeverity::hint: return "Hint";
        case DiagnosticSeverity::info: return "Info";
        case DiagnosticSeverity::warning: return "Warning";
        case DiagnosticSeverity::error: return "Error";
        case DiagnosticSeverity::unknown: break;
    }
    return "Unknown";
}

// Shows the errors inside an excerpt of the document: up to three lines before each one, the line
// itself, the message, and some lines after. Errors are taken in the order given and are not
// sorted here.
std::string format_mention_linter_errors(const std::vector<GetDiagnosticsRightResult>& diagnostics,
                                         std::string_view document) {
    auto picked = pick_errors(pointers(diagnostics));
    if (picked.errors.empty()) return {};
    const auto lines = split_lines(document);
    Output out;
    NumberedLines numbered{lines, out};
    bool cut_short = picked.cut_short;
    bool stopped_by_length = false;
    for (std::size_t i = 0; i < picked.errors.size(); ++i) {
        const auto& d = *picked.errors[i];
        log_picked(i, d);
        // Tested before the entry is written, so an entry that has begun is completed even if its
        // message goes beyond the budget.
        if (out.chars > mention_budget - 1) {
            cut_short = stopped_by_length = true;
            break;
        }
        const auto at = static_cast<std::int64_t>(d.range.start_line_number);
        for (std::int64_t n = at - 3; n <= at; ++n) numbered.append(n);
        out.append("Err\t| ");
        if (auto cut = cut_to_chars(d.message, max_message_chars)) {
            out.append(*cut);
            out.append("......");
        } else {
            out.append(d.message);
        }
        out.append("\n");
        if (i + 1 < picked.errors.size()) {
            const auto next = static_cast<std::int64_t>(picked.errors[i + 1]->range.start_line_number);
            if (at <= next) {
                // Fixed before the loop because append moves `last`. Adding k to the live value
                // would go from 10 to 11 and then to 13, skipping a line.
                const std::int64_t shown = numbered.last;
                for (std::int64_t k = 1; k <= 3; ++k)
                    if (k < next - at) numbered.append(shown + k);
                if (next - at > 7) out.append("\n");
            }
        }
    }
    if (!stopped_by_length && out.chars < mention_budget) {
        const std::int64_t shown = numbered.last;
        for (std::int64_t k = 1; k <= 3; ++k) numbered.append(shown + k);
    }
    if (cut_short) out.append(truncated_errors);
    // The move is needed because `text` is a member of the local object, and returning a member
    // would copy it.
    return std::move(out.text);
}

// Lists errors by line number, without source text, and returns the reported ones alongside. The
// earlier list decides whether there is a report at all; the report itself is drawn from the full
// current list.
EditFileLinterErrors format_edit_file_linter_errors(
    const std::vector<GetDiagnosticsRightResult>& diagnostics,
    const std::optional<std::vector<GetDiagnosticsRightResult>>& previous) {
    EditFileLinterErrors result;
    if (previous && find_new_diagnostics(*previous, diagnostics).none) return result;
    auto picked = pick_errors(pointers(diagnostics));
    if (picked.errors.empty()) return result;
    Output out;
    bool stopped = false;
    for (std::size_t i = 0; i < picked.errors.size(); ++i) {
        const auto& d = *picked.errors[i];
        log_picked(i, d);
        if (out.chars > mention_budget - 1) {
            out.append(truncated_errors);
            out.append("\n\n");
            // Keeps the note after the loop from being written a second time when the list was cut
            // short as well.
            stopped = true;
            break;
        }
        std::string message = flat_message(d.message);
        out.append("Line ");
        out.append(std::to_string(d.range.start_line_number));
        out.append(": ");
        out.append(message);
        out.append(", severity: Error\n");
        // The copy takes over the flattened message, so `shown` matches the text word for word.
        // The message is moved after it has been appended.
        auto& shown = result.shown.emplace_back(d);
        shown.message = std::move(message);
    }
    if (!stopped && picked.cut_short) {
        out.append(truncated_errors);
        out.append("\n\n");
    }
    if (out.text.empty()) return result;
    out.text +=
        "\nPlease fix the linter errors if it is clear how to (or you can easily figure out how to). Do not make "
        "uneducated guesses. And do not loop more than 3 times on fixing linter errors on the same file.\n";
    result.text = "\n<linter_error>\n" + out.text + "\n</linter_error>\n";
    return result;
}

// Two diagnostics are the same when uri, range, message and severity agree, so one that moved by a
// line counts as new. Severities are compared after mapping, which makes two unrecognised wire
// values equal. The items point into `current` and are valid as long as it is.
NewDiagnostics find_new_diagnostics(const std::vector<GetDiagnosticsRightResult>& previous,
                                    const std::vector<GetDiagnosticsRightResult>& current) {
    NewDiagnostics out;
    for (const auto& d : current) {
        const bool known = std::any_of(previous.begin(), previous.end(), [&](const GetDiagnosticsRightResult& p) {
            return p.uri == d.uri && p.range == d.range && p.message == d.message &&
                   severity_of(p.severity) == severity_of(d.severity);
        });
        if (!known) out.items.push_back(&d);
    }
    out.none = out.items.empty();
    return out;
}

std::string format_new_diagnostics_reminder(const std::vector<GetDiagnosticsRightResult>& current,
                                            std::string_view file_path,
                                            const std::vector<GetDiagnosticsRightResult>& previous) {
    if (find_new_diagnostics(previous, current).none) return {};
    const std::size_t considered = std::min(current.size(), max_reminder_items);
    Output out;
    bool stopped = false;
    for (std::size_t i = 0; i < considered; ++i) {
        const auto& d = current[i];
        if (out.chars > reminder_budget - 1) {
            out.append(truncated_diagnostics);
            stopped = true;
            break;
        }
        std::string line = "  " + std::string(severity_symbol(severity_of(d.severity))) + " [Line " +
                           std::to_string(d.range.start_line_number) + ":" + std::to_string(d.range.start_column) +
                           "] " + flat_message(d.message) + "\n";
        // A line goes in completely or not at all. With 49990 characters written, a line of 9
        // still fits, while one of 10 would reach 50000 and ends the list.
        if (out.chars + char_count(line) > reminder_budget - 1) {
            out.append(truncated_diagnostics);
            stopped = true;
            break;
        }
        out.append(line);
    }
    // Covers the case in which the item limit ended the loop and not the budget, so the note
    // appears once at most.
    if (!stopped && current.size() > max_reminder_items) out.append(truncated_diagnostics);
    if (out.text.empty()) return {};
    return "\n<system-reminder>\n<new-diagnostics>The following new diagnostic issues were detected:\n" +
           std::string(file_path) + "\n" + out.text + "</new-diagnostics>\n</system-reminder>";
}

std::vector<GetDiagnosticsRightResult> select_diagnostics_for_files(
    const std::vector<GetDiagnosticsRightResult>& diagnostics, DiagnosticSeverity threshold,
    const std::vector<DiagnosticLookup>& lookups) {
    std::vector<GetDiagnosticsRightResult> out;
    for (const auto& d : diagnostics) {
        // The threshold test uses the order of the enumerators, so reordering them changes what is
        // selected. Diagnostics without a uri cannot belong to a file and are skipped.
        if (severity_of(d.severity) < threshold || !d.uri) continue;
        const bool wanted = std::any_of(lookups.begin(), lookups.end(), [&](const DiagnosticLookup& l) {
            return l.file_path == d.uri &&
                   (!l.range || (l.range->start_line_number <= d.range.start_line_number &&
                                 d.range.end_line_number <= l.range->end_line_number));
        });
        if (wanted) out.push_back(d);
    }
    return out;
}

// Filters by severity alone, so diagnostics without a uri are kept here, in their original order.
std::vector<GetDiagnosticsRightResult> select_diagnostics_by_severity(
    const std::vector<GetDiagnosticsRightResult>& diagnostics, DiagnosticSeverity threshold) {
    std::vector<GetDiagnosticsRightResult> out;
    for (const auto& d : diagnostics)
        if (severity_of(d.severity) >= threshold) out.push_back(d);
    return out;
}

}  // namespace corvo::diagnostic
