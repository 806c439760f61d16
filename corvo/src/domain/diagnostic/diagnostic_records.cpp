/*
 * Converts diagnostics between the IDE's record and the library's own, and derives their
 * identities by hashing. An id comes from a text joined out of uri, range, message and severity,
 * which is hashed and written as hex; a document's hash is taken from its content alone.
 * Conversions take their argument by value and move the strings onward, so hashing has to come
 * before the moves.
 */
#include "domain/diagnostic/diagnostic_records.hpp"

#include <fmt/format.h>

namespace corvo::diagnostic {

namespace {

// The top four bits choose the second shift, so the total shift is 32 to 47. With the odd
// multiplier each step is reversible, and distinct inputs stay distinct.
constexpr std::uint64_t diffuse(std::uint64_t x) {
    x *= 0x6eed0e9da4d94a4fULL;
    x ^= (x >> 32) >> (x >> 60);
    x *= 0x6eed0e9da4d94a4fULL;
    return x;
}

}  // namespace

std::uint64_t seahash64(std::string_view bytes) {
    std::uint64_t lanes[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                              0x14f994a4c5259381ULL};
    std::size_t lane = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        std::uint64_t word = 0;
        const std::size_t n = std::min<std::size_t>(8, bytes.size() - at);
        for (std::size_t i = 0; i < n; ++i)
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        lanes[lane] = diffuse(lanes[lane] ^ word);
        lane = (lane + 1) % 4;
    }
    // A short last word is zero-filled, so "a" and "a\0" both load 0x61; mixing in the length
    // tells them apart.
    return diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ static_cast<std::uint64_t>(bytes.size()));
}

std::string seahash_hex(std::string_view bytes) { return fmt::format("{:x}", seahash64(bytes)); }

std::string range_text(const EditorRange& r) {
    return fmt::format("EditorRange {{ start_line_number: {}, start_column: {}, end_line_number: {}, end_column: {} }}",
                       r.start_line_number, r.start_column, r.end_line_number, r.end_column);
}

std::string diagnostic_id(const std::optional<std::string>& uri, const EditorRange& range, std::string_view message,
                          DiagnosticSeverity severity) {
    // A missing uri and an empty one give the same id; the source plays no part in it.
    std::string text = uri.value_or(std::string());
    text += range_text(range);
    text += message;
    text += severity_name(severity);
    return seahash_hex(text);
}

DiagnosticRecord to_record(GetDiagnosticsRightResult d) {
    DiagnosticRecord r;
    r.severity = severity_of(d.severity);
    r.id = diagnostic_id(d.uri, d.range, d.message, r.severity);
    r.message = std::move(d.message);
    r.uri = std::move(d.uri);
    r.source = std::move(d.source);
    r.range = d.range;
    return r;
}

// The id is dropped, and a severity held as unknown goes out as 1024, not as the number first
// received.
GetDiagnosticsRightResult to_ide_record(DiagnosticRecord r) {
    GetDiagnosticsRightResult d;
    d.uri = std::move(r.uri);
    d.range = r.range;
    d.message = std::move(r.message);
    d.severity = static_cast<std::int64_t>(r.severity);
    d.source = std::move(r.source);
    return d;
}

std::vector<GetDiagnosticsRightResult> to_ide_records(std::vector<DiagnosticRecord> records) {
    std::vector<GetDiagnosticsRightResult> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(to_ide_record(std::move(r)));
    return out;
}

DocumentDiagnostics document_diagnostics(std::string content, std::vector<DiagnosticRecord> diagnostics) {
    DocumentDiagnostics d;
    d.content_hash = seahash_hex(content);
    d.content = std::move(content);
    d.diagnostics = std::move(diagnostics);
    return d;
}

}  // namespace corvo::diagnostic
