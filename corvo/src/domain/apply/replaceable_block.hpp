#pragma once
// One SEARCH/REPLACE block of an edit.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::apply {

// The text to find and its replacement; both always written, empty texts as "".
struct SearchReplaceFixResponseItem {
    std::string old_str;
    std::string new_str;
};
CORVO_JSON_RECORD(SearchReplaceFixResponseItem, (), (old_str, new_str))

using ReplaceableBlock = SearchReplaceFixResponseItem;

}  // namespace corvo::apply
