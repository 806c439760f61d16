#pragma once
// What the context resolvers found for a prompt, as it travels to the IDE with each chat
// message. Every key is written; absent values as null.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context {

inline constexpr json::RecordOptions null_for_absent{.null_for_absent = true};

// The kind of a reference: codes 0 to 9 (file mentions write 5, symbol mentions their symbol kind).
// Read from any signed 32-bit integer; any other code becomes 0, and so does a code outside 0 to 9
// given to `from_code`, so what is written reads back the same.
struct ReferenceType {
    static constexpr std::int64_t highest_code = 9;
    std::uint8_t code = 0;
    static constexpr ReferenceType from_code(std::int64_t code) {
        return ReferenceType{static_cast<std::uint8_t>(code >= 0 && code <= highest_code ? code : 0)};
    }
    bool operator==(const ReferenceType&) const = default;
};
inline std::string corvo_json_debug(const ReferenceType& v) { return std::to_string(v.code); }

struct ContextResolverReference {
    std::string uri;
    std::optional<std::string> scheme;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::optional<ReferenceType> reference_type;
    std::string file_name;
    std::optional<std::string> terminal_id;
};
CORVO_JSON_RECORD(ContextResolverReference, (),
                  (uri, scheme, start_line, end_line, reference_type, file_name, terminal_id))
constexpr json::RecordOptions corvo_json_options(const ContextResolverReference*) { return null_for_absent; }

struct Position {
    std::uint64_t line = 0;
    std::uint64_t character = 0;
};
CORVO_JSON_RECORD(Position, (), (line, character))

struct Range {
    Position start;
    Position end;
    bool is_empty = false;
    bool is_single_line = false;
};
CORVO_JSON_RECORD(Range, (), (start, end, is_empty, is_single_line))

struct Language {
    std::string language_id;
    std::optional<std::string> comment_style;
};
CORVO_JSON_RECORD(Language, (), (language_id, comment_style))
constexpr json::RecordOptions corvo_json_options(const Language*) { return null_for_absent; }

struct CodeContextRegion {
    std::uint64_t char_limit = 0;
    Language language;
    std::optional<std::string> unique_str;
    std::vector<std::string> lines;
    std::uint64_t first_line_index = 0;
    std::uint64_t last_line_index = 0;
    bool is_complete = false;
};
CORVO_JSON_RECORD(CodeContextRegion, (),
                  (char_limit, language, unique_str, lines, first_line_index, last_line_index, is_complete))
constexpr json::RecordOptions corvo_json_options(const CodeContextRegion*) { return null_for_absent; }

struct ContextInfo {
    Language language;
    CodeContextRegion above;
    CodeContextRegion range;
    CodeContextRegion below;
    std::string outline_above;
    std::string outline_below;
};
CORVO_JSON_RECORD(ContextInfo, (), (language, above, range, below, outline_above, outline_below))

struct ContextResolverResultMetadata {
    std::optional<Range> expanded_range;
    std::optional<ContextInfo> context_info;
};
CORVO_JSON_RECORD(ContextResolverResultMetadata, (), (expanded_range, context_info))
constexpr json::RecordOptions corvo_json_options(const ContextResolverResultMetadata*) { return null_for_absent; }

}  // namespace corvo::context

namespace corvo::json {

template <>
struct Codec<context::ReferenceType> {
    static Result<context::ReferenceType> decode(const bj::value& v, DecodeContext& ctx) {
        auto code = Codec<std::int32_t>::decode(v, ctx);
        if (!code) return std::unexpected(std::move(code.error()));
        return context::ReferenceType::from_code(*code);
    }
    static bj::value encode(const context::ReferenceType& v) { return bj::value(v.code); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverReference);
CORVO_JSON_RECORD_EXTERN(corvo::context::Position);
CORVO_JSON_RECORD_EXTERN(corvo::context::Range);
CORVO_JSON_RECORD_EXTERN(corvo::context::Language);
CORVO_JSON_RECORD_EXTERN(corvo::context::CodeContextRegion);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextInfo);
CORVO_JSON_RECORD_EXTERN(corvo::context::ContextResolverResultMetadata);
