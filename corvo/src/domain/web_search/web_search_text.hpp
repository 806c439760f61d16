#pragma once
// The WebSearch tool's texts: its references rendered for the model, and the record kept small.

#include "domain/records/web_search/web_search_records.hpp"

#include <expected>
#include <string>

namespace corvo::web_search {

// The citation notice, then each reference numbered from 1 (its content block only when it has one).
std::expected<std::string, std::string> render_search_references(const SearchReferenceData& data);

// An empty description takes the snippets (one per line) or else the content; snippets and content go.
SearchReferenceData fold_search_references(SearchReferenceData data);

}  // namespace corvo::web_search
