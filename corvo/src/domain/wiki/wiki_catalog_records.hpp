#pragma once
// The catalogue of a repository wiki and the page contents, as the back end's wiki calls give
// them. Every member may be missing or null; absent members are written as null.

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::wiki {

// The page part of a catalogue entry. Keys other than title and content are kept, in the order
// received, and written back after them.
struct WikiCatalogItem {
    std::optional<std::string> title;
    std::optional<std::string> content;
    boost::json::object others;
    bool operator==(const WikiCatalogItem&) const = default;
};

struct WikiCatalog {
    std::optional<std::string> catalog_id;
    std::optional<std::string> repo_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int32_t> order;
    std::optional<std::string> parent_id;  // absent or empty at the top of the tree
    std::optional<std::int32_t> layer_level;
    std::optional<WikiCatalogItem> item;
    std::optional<boost::json::value> extra_info;  // any JSON value, held unchanged
    bool operator==(const WikiCatalog&) const = default;
};
CORVO_JSON_RECORD(WikiCatalog, (),
                  (catalog_id, repo_id, name, description, order, parent_id, layer_level, item, extra_info))
constexpr json::RecordOptions corvo_json_options(const WikiCatalog*) { return {.null_for_absent = true}; }

// One operation on a catalog entry; in array form the trailing members may be left out.
struct WikiOperation {
    std::optional<std::string> catalog_id;
    std::optional<std::string> operation_type;
    std::optional<std::string> progress_status;
    bool operator==(const WikiOperation&) const = default;
};
CORVO_JSON_RECORD(WikiOperation, (), (catalog_id, operation_type, progress_status))
inline constexpr std::string_view wiki_operation_defaulted[] = {"catalog_id", "operation_type", "progress_status"};
constexpr json::RecordOptions corvo_json_options(const WikiOperation*) {
    return {.null_for_absent = true, .defaulted = wiki_operation_defaulted};
}

struct WikiContentItem {
    std::optional<std::string> item_id;
    std::optional<std::string> catalog_id;
    std::optional<std::string> repo_id;
    std::optional<std::string> title;
    std::optional<std::string> content;  // Markdown
    bool operator==(const WikiContentItem&) const = default;
};
CORVO_JSON_RECORD(WikiContentItem, (), (item_id, catalog_id, repo_id, title, content))
constexpr json::RecordOptions corvo_json_options(const WikiContentItem*) { return {.null_for_absent = true}; }

}  // namespace corvo::wiki

namespace corvo::json {

template <>
struct Codec<wiki::WikiCatalogItem> {
    static Result<wiki::WikiCatalogItem> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const wiki::WikiCatalogItem& v);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiCatalog);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiOperation);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::WikiContentItem);
