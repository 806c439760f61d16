// Fuzzes the Read tool's line-range reader: the input's first 11 bytes choose the switches, the
// offset, the limit and the byte budget, the rest is the file text. It must never crash; an
// untruncated window numbers every line from the start to the end of the range, one per line, and
// a truncated one numbers consecutive lines from the start; only a refused truncation fails.
#include "domain/context_enricher/file_excerpt.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvo::context_enricher::build_content_excerpt;
using corvo::context_enricher::ReadSettings;
using corvo::context_enricher::split_content_lines;

constexpr std::string_view arrow = "\u2192";
constexpr std::string_view truncated_prefix = "File content truncated due to size limit (";

std::int32_t read_i32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<std::int32_t>(v);
}

// The body's lines, cut only at line feeds: a kept line never holds one.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t nl = body.find('\n', at);
        out.push_back(body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos) return out;
        at = nl + 1;
    }
}

// The number before the arrow of a numbered line, right-aligned in `width` columns; -1 if malformed.
std::int64_t line_number(std::string_view line, std::size_t width) {
    if (line.size() < width + arrow.size() || line.substr(width, arrow.size()) != arrow) return -1;
    std::int64_t n = 0;
    bool digits = false;
    for (char c : line.substr(0, width)) {
        if (c == ' ' && !digits) continue;
        if (c < '0' || c > '9') return -1;
        digits = true;
        n = n * 10 + (c - '0');
    }
    return digits ? n : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    const std::uint8_t switches = data[0];
    ReadSettings settings;
    settings.number_lines = switches & 1;
    settings.enable_truncation = switches & 2;
    std::optional<std::int32_t> offset;
    std::optional<std::int32_t> limit;
    if (switches & 4) offset = read_i32(data + 1);
    if (switches & 8) limit = read_i32(data + 5);
    // Small budgets most of the time, so the walk stops inside the text; now and then a huge one.
    const std::uint16_t budget = static_cast<std::uint16_t>(data[9] | (data[10] << 8));
    settings.max_content_bytes = (switches & 16) ? UINT64_MAX - budget : budget;
    const std::string_view content(reinterpret_cast<const char*>(data + 11), size - 11);

    auto excerpt = build_content_excerpt(content, offset, limit, settings);
    if (!excerpt) {
        if (settings.enable_truncation || !excerpt.error().starts_with("Failed to read file: ")) std::abort();
        return 0;
    }
    std::string_view text = excerpt->text;
    if (text.starts_with("<system-reminder>\n")) {
        if (excerpt->rules_allowed) std::abort();
        return 0;
    }
    const bool truncated = text.starts_with(truncated_prefix);
    if (truncated == excerpt->rules_allowed || (truncated && !settings.enable_truncation)) std::abort();
    if (truncated) {
        const std::size_t body_at = text.find(":\n\n");
        if (body_at == std::string_view::npos) std::abort();
        text.remove_prefix(body_at + 3);
    }

    const std::int64_t n = static_cast<std::int64_t>(split_content_lines(content).size());
    const std::int64_t first = offset && *offset >= 2 ? *offset : 1;
    const std::int64_t count = !limit ? n : std::max<std::int64_t>(*limit, 1);
    const std::int64_t end = std::min(first - 1 + count, n);
    auto lines = body_lines(text);
    if (!settings.number_lines) {
        if (lines.front() != "Content from line " + std::to_string(first) + " to line " + std::to_string(end) + ":")
            std::abort();
        lines.erase(lines.begin());
    }
    const std::int64_t shown = static_cast<std::int64_t>(lines.size());
    if (shown < 1 || first - 1 + shown > end) std::abort();
    if (!truncated && first - 1 + shown != end) std::abort();
    if (settings.number_lines) {
        const std::size_t width = std::to_string(first - 1 + shown).size();
        for (std::int64_t i = 0; i < shown; ++i)
            if (line_number(lines[static_cast<std::size_t>(i)], width) != first + i) std::abort();
    }
    return 0;
}
