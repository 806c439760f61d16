#pragma once
// Documents the IDE hands to the docset handler for indexing by the code knowledge graph, and the
// detailed status of document sets with their crawled pages.

#include "corvo/base/json_codec.hpp"
#include "domain/docset/docset_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

struct DocsetDocument {
    std::string uri;
    std::string name;
    std::string content;
    std::string project_id;  // the virtual project the document belongs to
    bool operator==(const DocsetDocument&) const = default;
};
CORVO_JSON_RECORD(DocsetDocument, (), (uri, name, content, project_id))

// Data of "add_ckg_docset_index": the batch to index.
struct DocsetUrlCreateRequestParams {
    std::vector<DocsetDocument> documents;
    bool operator==(const DocsetUrlCreateRequestParams&) const = default;
};
CORVO_JSON_RECORD(DocsetUrlCreateRequestParams, (), (documents))

// One crawled page of a document set; `status` is the back end's free text.
struct PageListItem {
    std::string title;
    std::string url;
    std::string status;
    std::optional<std::string> error_msg;
    std::optional<std::int64_t> update_time;
    bool operator==(const PageListItem&) const = default;
};
CORVO_JSON_RECORD(PageListItem, (), (title, url, status, error_msg, update_time))
constexpr json::RecordOptions corvo_json_options(const PageListItem*) { return {.null_for_absent = true}; }

struct DocSetStatusListItem {
    DocsetItemDTO document_set;
    std::vector<PageListItem> document_page_list;
};
CORVO_JSON_RECORD(DocSetStatusListItem, (), (document_set, document_page_list))

}  // namespace corvo::docset

CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetDocument);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetUrlCreateRequestParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::PageListItem);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocSetStatusListItem);
