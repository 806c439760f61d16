#pragma once
// Small records inside the prompt context of a turn: the document set an external document belongs
// to, and the related locations of a linter diagnostic.

#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <array>
#include <string>
#include <string_view>

namespace corvo::context {

// Every member is the empty text when missing, in the object and the array form alike.
struct DocumentSet {
    std::string tag;
    std::string type;
    std::string entry_point;
    std::string prefix;
    std::string index_time;
    std::string status;
    std::string version;
    std::string project_id;
    bool operator==(const DocumentSet&) const = default;
};
CORVO_JSON_RECORD(DocumentSet, (), (tag, type, entry_point, prefix, index_time, status, version, project_id))
inline constexpr std::array<std::string_view, 8> document_set_defaulted = {
    "tag", "type", "entry_point", "prefix", "index_time", "status", "version", "project_id"};
constexpr json::RecordOptions corvo_json_options(const DocumentSet*) { return {.defaulted = document_set_defaulted}; }

struct DiagnosticRelatedInformation {
    framework::tool::EditorRange range;
    std::string uri;
    std::string message;
    bool operator==(const DiagnosticRelatedInformation&) const = default;
};
CORVO_JSON_RECORD(DiagnosticRelatedInformation, (), (range, uri, message))

}  // namespace corvo::context

CORVO_JSON_RECORD_EXTERN(corvo::context::DocumentSet);
CORVO_JSON_RECORD_EXTERN(corvo::context::DiagnosticRelatedInformation);
