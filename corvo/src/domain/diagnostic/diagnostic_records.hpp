#pragma once
// The library's own diagnostic (the IDE's record with an id derived from its content), a document
// with its diagnostics, and the SeaHash-64 identities of both.

#include "domain/diagnostic/diagnostic_format.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::diagnostic {

struct DiagnosticRecord {
    std::string id;
    std::string message;
    std::optional<std::string> uri;
    std::optional<std::string> source;
    EditorRange range;
    DiagnosticSeverity severity = DiagnosticSeverity::unknown;
    bool operator==(const DiagnosticRecord&) const = default;
};

struct DocumentDiagnostics {
    std::string content_hash;
    std::string content;
    std::vector<DiagnosticRecord> diagnostics;
};

// SeaHash with its default initial state.
std::uint64_t seahash64(std::string_view bytes);
// Lowercase hexadecimal digits, no leading zeros.
std::string seahash_hex(std::string_view bytes);

// "EditorRange { start_line_number: 3, start_column: 5, end_line_number: 4, end_column: 1 }"
std::string range_text(const EditorRange& range);
std::string diagnostic_id(const std::optional<std::string>& uri, const EditorRange& range, std::string_view message,
                          DiagnosticSeverity severity);

DiagnosticRecord to_record(GetDiagnosticsRightResult diagnostic);
GetDiagnosticsRightResult to_ide_record(DiagnosticRecord record);
std::vector<GetDiagnosticsRightResult> to_ide_records(std::vector<DiagnosticRecord> records);
DocumentDiagnostics document_diagnostics(std::string content, std::vector<DiagnosticRecord> diagnostics);

}  // namespace corvo::diagnostic
