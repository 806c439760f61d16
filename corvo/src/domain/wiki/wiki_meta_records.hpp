#pragma once
// The versions of a repository wiki as its meta.json lists them, each with its chapter catalogue,
// and the meta file itself.

#include "corvo/base/json_codec.hpp"
#include "domain/wiki/meta_status_info.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::wiki {

inline constexpr std::string_view meta_catalog_entry_defaulted[] = {"chapter_number"};

// One chapter of a version. Read from an object or from an array of two or three values; an
// absent chapter number is left out when written.
struct MetaCatalogEntry {
    std::string content_hash;
    std::string file_path;
    std::optional<std::string> chapter_number;
    bool operator==(const MetaCatalogEntry&) const = default;
};
CORVO_JSON_RECORD(MetaCatalogEntry, (), (content_hash, file_path, chapter_number))
constexpr json::RecordOptions corvo_json_options(const MetaCatalogEntry*) {
    return {.defaulted = meta_catalog_entry_defaulted};
}

// The value of `catalogs`: chapter key to entry. A key repeated in the text keeps its last entry.
using MetaCatalogs = std::map<std::string, MetaCatalogEntry>;

struct MetaVersionEntry {
    std::int32_t version_id = 0;
    std::optional<MetaStatusInfo> status;
    MetaCatalogs catalogs;
    bool operator==(const MetaVersionEntry&) const = default;
};
CORVO_JSON_RECORD(MetaVersionEntry, (), (version_id, status, catalogs))
constexpr json::RecordOptions corvo_json_options(const MetaVersionEntry*) { return {.null_for_absent = true}; }

inline constexpr std::string_view wiki_meta_defaulted[] = {"catalogs"};

// The whole meta.json: the version the local copy holds, every version synced so far (oldest
// first), the current version's status and its pages. A missing `catalogs` reads as empty.
struct WikiMeta {
    std::int32_t current_version_id = 0;
    std::vector<MetaVersionEntry> versions;
    std::optional<MetaStatusInfo> status;
    MetaCatalogs catalogs;
    bool operator==(const WikiMeta&) const = default;
};
CORVO_JSON_RECORD(WikiMeta, (), (current_version_id, versions, status, catalogs))
constexpr json::RecordOptions corvo_json_options(const WikiMeta*) {
    return {.null_for_absent = true, .defaulted = wiki_meta_defaulted};
}

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::MetaCatalogEntry);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::MetaVersionEntry);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiMeta);
