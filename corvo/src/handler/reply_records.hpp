#pragma once
// Reply data that the skill import, todo-list and docset handlers hand to the base handler.
// Every key is written; an absent optional is written as null.

#include "corvo/base/json_codec.hpp"
#include "domain/docset/docset_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::handler {

inline constexpr json::RecordOptions null_for_absent_options{.null_for_absent = true};

struct ExtractSkillZipResponse {
    bool success = false;
    std::optional<std::string> target_path;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(ExtractSkillZipResponse, (), (success, target_path, error))
constexpr json::RecordOptions corvo_json_options(const ExtractSkillZipResponse*) { return null_for_absent_options; }

struct CollectionSkillEntry {
    std::string name;
    std::string type;
    std::string path;
};
CORVO_JSON_RECORD(CollectionSkillEntry, (), (name, type, path))

struct ExtractCollectionZipResponse {
    bool success = false;
    std::optional<std::string> temp_dir;
    std::vector<CollectionSkillEntry> skills;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(ExtractCollectionZipResponse, (), (success, temp_dir, skills, error))
constexpr json::RecordOptions corvo_json_options(const ExtractCollectionZipResponse*) { return null_for_absent_options; }

// Docset replies are sent bare, without the reply envelope.
struct ResponseBase {
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(ResponseBase, (), (code, message))
constexpr json::RecordOptions corvo_json_options(const ResponseBase*) { return null_for_absent_options; }

// Its own flag first, then the members of a ResponseBase in the same object.
struct CheckShouldUpdateOfficialDocSetResponse {
    bool should_update = false;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(CheckShouldUpdateOfficialDocSetResponse, (), (should_update, code, message))
constexpr json::RecordOptions corvo_json_options(const CheckShouldUpdateOfficialDocSetResponse*) {
    return null_for_absent_options;
}

// The retrieved passages are the document set service's records.
using DocsetIndexStatus = docset::DocsetStatus;
using docset::DocsetExternalDocumentRelatedDocDTO;
using docset::DocsetExternalDocumentVariablesDTO;

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::ExtractSkillZipResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CollectionSkillEntry);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ExtractCollectionZipResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ResponseBase);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CheckShouldUpdateOfficialDocSetResponse);
