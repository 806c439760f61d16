#pragma once
// Document sets as the docset handler writes them and the data of one docset request.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::docset {

// Written by name, capitalised as the IDE knows them (codes 0 to 3).
enum class DocsetStatus { Finished, Indexing, Failed, Unstarted };
BOOST_DESCRIBE_ENUM(DocsetStatus, Finished, Indexing, Failed, Unstarted)

enum class DocsetType { official, custom, localfile, enterprise };
BOOST_DESCRIBE_ENUM(DocsetType, official, custom, localfile, enterprise)

struct DocsetItemDTO {
    std::string tag;
    DocsetType type = DocsetType::official;
    std::string entry_point;
    std::string prefix;
    std::optional<std::int64_t> index_time;
    std::optional<std::int64_t> create_time;
    DocsetStatus status = DocsetStatus::Unstarted;
    std::optional<std::string> version;
    std::optional<std::string> project_id;
    std::optional<std::vector<std::string>> relative_globs_to_load;
};
CORVO_JSON_RECORD(DocsetItemDTO, (),
                  (tag, type, entry_point, prefix, index_time, create_time, status, version, project_id,
                   relative_globs_to_load))
constexpr json::RecordOptions corvo_json_options(const DocsetItemDTO*) { return {.null_for_absent = true}; }

// Data of "should_official_docset_update": the official sets' version the IDE holds.
struct DocsetVersionInfo {
    std::optional<std::string> version;
};
CORVO_JSON_RECORD(DocsetVersionInfo, (), (version))

// Data of "fetch_online_docset_details": the list is required, even when empty.
struct FetchOnlineDocsetDetailParams {
    std::vector<DocsetItemDTO> document_set_list;
    std::optional<bool> force_refresh;  // absent or null: false
};
CORVO_JSON_RECORD(FetchOnlineDocsetDetailParams, (), (document_set_list, force_refresh))

// One retrieved passage and the document set it comes from, as the back end sends them and the
// docset handler writes them.
struct DocsetExternalDocumentRelatedDocDTO {
    std::optional<std::string> tag;
    std::string type;
    std::string entry_point;
    std::string prefix;
    std::optional<std::int64_t> index_time;
    std::optional<DocsetStatus> status;
    std::optional<std::string> version;
    std::optional<std::string> project_id;
};
CORVO_JSON_RECORD(DocsetExternalDocumentRelatedDocDTO, (),
                  (tag, type, entry_point, prefix, index_time, status, version, project_id))
constexpr json::RecordOptions corvo_json_options(const DocsetExternalDocumentRelatedDocDTO*) {
    return {.null_for_absent = true};
}

struct DocsetExternalDocumentVariablesDTO {
    std::string title;
    std::string url;
    std::string content;
    std::optional<DocsetExternalDocumentRelatedDocDTO> related_doc;
};
CORVO_JSON_RECORD(DocsetExternalDocumentVariablesDTO, (), (title, url, content, related_doc))
constexpr json::RecordOptions corvo_json_options(const DocsetExternalDocumentVariablesDTO*) {
    return {.null_for_absent = true};
}

// Data of "retrieve_remote_docset_rag" and "retrieve_ckg_docset_rag": absent means no sets and an
// empty prompt.
struct RetrieveDocsetRagParam {
    std::optional<std::vector<DocsetItemDTO>> document_set_list;
    std::optional<std::string> user_prompt;
};
CORVO_JSON_RECORD(RetrieveDocsetRagParam, (), (document_set_list, user_prompt))

}  // namespace corvo::docset

CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetItemDTO);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetVersionInfo);
CORVO_JSON_RECORD_EXTERN(corvo::docset::FetchOnlineDocsetDetailParams);
CORVO_JSON_RECORD_EXTERN(corvo::docset::RetrieveDocsetRagParam);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetExternalDocumentRelatedDocDTO);
CORVO_JSON_RECORD_EXTERN(corvo::docset::DocsetExternalDocumentVariablesDTO);
