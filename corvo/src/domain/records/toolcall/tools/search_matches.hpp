#pragma once
// The matches of a text search, per file: the snake_case search tools' records, which the v3 Grep
// result holds unchanged.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct SearchResultMatchesLine {
    std::uint64_t line_number = 0;
    std::string content;
    bool operator==(const SearchResultMatchesLine&) const = default;
};
CORVO_JSON_RECORD(SearchResultMatchesLine, (), (line_number, content))

struct SearchResultMatches {
    std::string file_path;
    std::vector<SearchResultMatchesLine> lines;
    bool operator==(const SearchResultMatches&) const = default;
};
CORVO_JSON_RECORD(SearchResultMatches, (), (file_path, lines))

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SearchResultMatchesLine);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SearchResultMatches);
