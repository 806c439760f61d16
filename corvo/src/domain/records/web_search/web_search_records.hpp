#pragma once
// Web search results: the search service's answer, and the references kept with a chat message.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::web_search {

inline constexpr json::RecordOptions null_for_absent{.null_for_absent = true};

// The provider behind a result, written "you", "pagora", ... (codes 0 to 4).
enum class WebSearchSource { you, pagora, nimbra, mirabu, brave };
BOOST_DESCRIBE_ENUM(WebSearchSource, you, pagora, nimbra, mirabu, brave)

struct WebSearchReference {
    WebSearchSource source = WebSearchSource::you;
    std::string title;
    std::string uri;
    std::string icon;
    std::optional<std::vector<std::string>> snippets;
    std::optional<std::string> description;
    std::optional<std::string> content;
    bool operator==(const WebSearchReference&) const = default;
};
CORVO_JSON_RECORD(WebSearchReference, (), (source, title, uri, icon, snippets, description, content))
constexpr json::RecordOptions corvo_json_options(const WebSearchReference*) { return null_for_absent; }

struct WebSearchResponse {
    std::vector<WebSearchReference> references;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
    bool operator==(const WebSearchResponse&) const = default;
};
CORVO_JSON_RECORD(WebSearchResponse, (), (references, code, message))
constexpr json::RecordOptions corvo_json_options(const WebSearchResponse*) { return null_for_absent; }

enum class SearchReferenceStatus { Completed, Failed, InProgress };
BOOST_DESCRIBE_ENUM(SearchReferenceStatus, Completed, Failed, InProgress)

struct SearchReference {
    std::string title;
    std::string link;
    std::vector<std::string> snippets;
    std::string content;
    std::string favicon;
    std::string description;
    std::optional<std::string> context_id;
    bool operator==(const SearchReference&) const = default;
};
CORVO_JSON_RECORD(SearchReference, (), (title, link, snippets, content, favicon, description, context_id))
// Every key may be missing on reading, and every element of the positional form; context_id is
// written only when there is one (a null written by older records reads as none).
inline constexpr std::string_view search_reference_defaulted[] = {"title",   "link",    "snippets",   "content",
                                                                  "favicon", "description", "context_id"};
inline constexpr std::string_view search_reference_left_out[] = {"context_id"};
constexpr json::RecordOptions corvo_json_options(const SearchReference*) {
    return {.defaulted = search_reference_defaulted,
            .left_out_when_absent = search_reference_left_out,
            .short_array_at_field = true};
}

struct SearchReferenceData {
    std::vector<SearchReference> references;
    SearchReferenceStatus status = SearchReferenceStatus::InProgress;
    std::optional<std::int32_t> error_code;
    std::optional<std::string> error_msg;
    bool operator==(const SearchReferenceData&) const = default;
};
CORVO_JSON_RECORD(SearchReferenceData, (), (references, status, error_code, error_msg))
constexpr json::RecordOptions corvo_json_options(const SearchReferenceData*) { return null_for_absent; }

}  // namespace corvo::web_search

CORVO_JSON_RECORD_EXTERN(corvo::web_search::WebSearchReference);
CORVO_JSON_RECORD_EXTERN(corvo::web_search::WebSearchResponse);
CORVO_JSON_RECORD_EXTERN(corvo::web_search::SearchReference);
CORVO_JSON_RECORD_EXTERN(corvo::web_search::SearchReferenceData);
