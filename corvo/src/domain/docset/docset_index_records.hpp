#pragma once
// Documents the IDE hands to the docset handler for indexing by the code knowledge graph, their
// index state as the graph reports it and as the IDE is shown it, and the detailed status of
// document sets with their crawled pages.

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

// A virtual project's index state and its documents' as the code knowledge graph reports them; the
// numbers are the graph's.
struct DocumentIndexStatus {
    std::int32_t status = 0;
    std::string uri;
    std::string name;  // in state 2: the kind of error
    bool operator==(const DocumentIndexStatus&) const = default;
};
CORVO_JSON_RECORD(DocumentIndexStatus, (), (status, uri, name))

struct ProjectDocumentsIndexStatus {
    std::int32_t status = 0;
    std::vector<DocumentIndexStatus> documents_status;
    bool operator==(const ProjectDocumentsIndexStatus&) const = default;
};
CORVO_JSON_RECORD(ProjectDocumentsIndexStatus, (), (status, documents_status))

// The same state as "get_ckg_docset_index_status" answers it: a failed document's name is its URI's
// last segment and its error kind has a key of its own.
struct NormalizedDocumentIndexStatus {
    std::int32_t status = 0;
    std::string uri;
    std::string name;
    std::optional<std::string> error_type;
    bool operator==(const NormalizedDocumentIndexStatus&) const = default;
};
CORVO_JSON_RECORD(NormalizedDocumentIndexStatus, (), (status, uri, name, error_type))
constexpr json::RecordOptions corvo_json_options(const NormalizedDocumentIndexStatus*) {
    return {.null_for_absent = true};
}

struct NormalizedProjectDocumentsIndexStatus {
    std::int32_t status = 0;
    std::vector<NormalizedDocumentIndexStatus> documents_status;
    bool operator==(const NormalizedProjectDocumentsIndexStatus&) const = default;
};
CORVO_JSON_RECORD(NormalizedProjectDocumentsIndexStatus, (), (status, documents_status))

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
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocumentIndexStatus);
CORVO_JSON_RECORD_EXTERN(corvo::docset::ProjectDocumentsIndexStatus);
CORVO_JSON_RECORD_EXTERN(corvo::docset::NormalizedDocumentIndexStatus);
CORVO_JSON_RECORD_EXTERN(corvo::docset::NormalizedProjectDocumentsIndexStatus);
CORVO_JSON_RECORD_EXTERN(corvo::docset::PageListItem);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocSetStatusListItem);
