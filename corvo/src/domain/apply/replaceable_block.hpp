#pragma once
// One SEARCH/REPLACE block of an edit.

#include "corvo/base/json_codec.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvo::apply {

// The text to find and its replacement; both always written, empty texts as "".
struct SearchReplaceFixResponseItem {
    std::string old_str;
    std::string new_str;
};
CORVO_JSON_RECORD(SearchReplaceFixResponseItem, (), (old_str, new_str))
// The member texts of the answer schema the model is given.
constexpr std::string_view corvo_schema_description(const SearchReplaceFixResponseItem*, std::string_view member) {
    if (member == "old_str")
        return "The SEARCH section, a contiguous chunk of lines to search for in the existing source code.";
    if (member == "new_str") return "The REPLACE section, the lines to replace into the source code.";
    return {};
}

using ReplaceableBlock = SearchReplaceFixResponseItem;

// The edit blocks of a fix request: each given as a JSON array of exactly two strings, the SEARCH
// text and then the REPLACE text; an object in its place is refused.
struct EditBlockPairs : std::vector<SearchReplaceFixResponseItem> {
    using std::vector<SearchReplaceFixResponseItem>::vector;
    using std::vector<SearchReplaceFixResponseItem>::operator=;
};
std::string corvo_json_debug(const EditBlockPairs& blocks);

// A model's corrected SEARCH/REPLACE pairs.
struct SearchReplaceFixResponse {
    std::vector<SearchReplaceFixResponseItem> result;
};
CORVO_JSON_RECORD(SearchReplaceFixResponse, (), (result))

// The whole answer must be one JSON object, with nothing but white space around it.
json::Result<SearchReplaceFixResponse> parse_search_replace_fix_response(std::string_view answer);

// The compact JSON Schema (2020-12) of SearchReplaceFixResponse, made once.
const std::string& fix_response_schema_text();

}  // namespace corvo::apply

namespace corvo::json {

template <>
struct Codec<apply::EditBlockPairs> {
    static Result<apply::EditBlockPairs> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const apply::EditBlockPairs& blocks);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::apply::SearchReplaceFixResponseItem);
CORVO_JSON_RECORD_EXTERN(corvo::apply::SearchReplaceFixResponse);
