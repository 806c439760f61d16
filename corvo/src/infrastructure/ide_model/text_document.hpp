#pragma once
// Open documents as the IDE sends them, and the document with a table of line starts that turns
// positions into offsets and back. Offsets and characters count Unicode characters, not bytes.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::ide_model {

struct TextDocument {
    std::string uri;
    std::string language_id;
    std::string text;
    std::uint64_t version = 0;
    std::string scheme;
    bool is_dirty = false;
};
CORVO_JSON_RECORD(TextDocument, (), (uri, language_id, text, version, scheme, is_dirty))

struct Position {
    std::uint64_t line = 0;
    std::uint64_t character = 0;
    friend bool operator==(const Position&, const Position&) = default;
};
CORVO_JSON_RECORD(Position, (), (line, character))

struct Range {
    Position start;
    Position end;
    bool is_empty = false;
    bool is_single_line = false;
};
CORVO_JSON_RECORD(Range, (), (start, end, is_empty, is_single_line))

struct VSTextDocument {
    std::string uri;
    std::string language_id;
    std::uint64_t version = 0;
    std::string content;
    bool is_dirty = false;
    std::string scheme;
    std::optional<std::vector<std::uint64_t>> line_offsets;  // character offset of each line's start

    static VSTextDocument from_text_document(TextDocument document);

    std::uint64_t offset_at(std::uint64_t line, std::uint64_t character) const;
    Position position_at(std::uint64_t offset) const;
    // The whole content without a range; otherwise the characters from start up to end.
    std::string get_text(const std::optional<Range>& range = std::nullopt) const;

    std::uint64_t char_count() const;
};
CORVO_JSON_RECORD(VSTextDocument, (), (uri, language_id, version, content, is_dirty, scheme, line_offsets))

}  // namespace corvo::ide_model

CORVO_JSON_RECORD_EXTERN(corvo::ide_model::TextDocument);
CORVO_JSON_RECORD_EXTERN(corvo::ide_model::Position);
CORVO_JSON_RECORD_EXTERN(corvo::ide_model::Range);
CORVO_JSON_RECORD_EXTERN(corvo::ide_model::VSTextDocument);
