#pragma once
// The texts that show an IDE's linter diagnostics to the model: the block of a mentioned file (the
// errors inside the code around them), the block after an edit (one line per error and the
// request to fix them) and the reminder of new diagnostics; and the filters over the IDE's reply.
// Lengths count characters, not bytes.

#include "framework/tool/toolcall_result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::diagnostic {

using framework::tool::EditorRange;
using framework::tool::GetDiagnosticsRightResult;

// The held severities; every other wire number is Unknown (1024).
enum class DiagnosticSeverity : std::int64_t { hint = 1, info = 2, warning = 4, error = 8, unknown = 1024 };
DiagnosticSeverity severity_of(std::int64_t wire);
std::string_view severity_name(DiagnosticSeverity severity);

// What to select from a diagnostic list: a file, and optionally the lines within it.
struct DiagnosticLookup {
    std::optional<std::string> file_path;
    std::optional<EditorRange> range;
};

std::string format_mention_linter_errors(const std::vector<GetDiagnosticsRightResult>& diagnostics,
                                         std::string_view document);

// The block and the errors it shows, each carrying its message as shown.
struct EditFileLinterErrors {
    std::string text;
    std::vector<GetDiagnosticsRightResult> shown;
};
EditFileLinterErrors format_edit_file_linter_errors(
    const std::vector<GetDiagnosticsRightResult>& diagnostics,
    const std::optional<std::vector<GetDiagnosticsRightResult>>& previous);

struct NewDiagnostics {
    std::vector<const GetDiagnosticsRightResult*> items;
    bool none = true;
};
NewDiagnostics find_new_diagnostics(const std::vector<GetDiagnosticsRightResult>& previous,
                                    const std::vector<GetDiagnosticsRightResult>& current);

std::string format_new_diagnostics_reminder(const std::vector<GetDiagnosticsRightResult>& current,
                                            std::string_view file_path,
                                            const std::vector<GetDiagnosticsRightResult>& previous);

std::vector<GetDiagnosticsRightResult> select_diagnostics_for_files(
    const std::vector<GetDiagnosticsRightResult>& diagnostics, DiagnosticSeverity threshold,
    const std::vector<DiagnosticLookup>& lookups);
std::vector<GetDiagnosticsRightResult> select_diagnostics_by_severity(
    const std::vector<GetDiagnosticsRightResult>& diagnostics, DiagnosticSeverity threshold);

}  // namespace corvo::diagnostic
