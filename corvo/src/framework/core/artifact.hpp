#pragma once
// A named output that a tool attaches to its successful result, made of text, data or file parts.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_tagged.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::framework::core {

struct FileContent {
    std::optional<std::string> name;
    std::optional<std::string> mime_type;
    std::optional<std::string> bytes;  // inline content
    std::optional<std::string> uri;
    bool operator==(const FileContent&) const = default;
};
CORVO_JSON_RECORD(FileContent, (), (name, mime_type, bytes, uri))
inline constexpr json::Rename file_content_renames[] = {{"mime_type", "mimeType"}};
constexpr json::RecordOptions corvo_json_options(const FileContent*) {
    return {.null_for_absent = true, .renames = file_content_renames};
}

namespace part {
struct Text {
    std::string text;
    std::optional<boost::json::value> metadata;
    CORVO_TAG(Text)
};
CORVO_JSON_RECORD(Text, (), (text, metadata))
constexpr json::RecordOptions corvo_json_options(const Text*) { return {.null_for_absent = true}; }
struct Data {
    boost::json::value data;
    std::optional<boost::json::value> metadata;
    CORVO_TAG(Data)
};
CORVO_JSON_RECORD(Data, (), (data, metadata))
constexpr json::RecordOptions corvo_json_options(const Data*) { return {.null_for_absent = true}; }
struct File {
    FileContent file;
    std::optional<boost::json::value> metadata;
    CORVO_TAG(File)
};
CORVO_JSON_RECORD(File, (), (file, metadata))
constexpr json::RecordOptions corvo_json_options(const File*) { return {.null_for_absent = true}; }
using Variant = std::variant<Text, Data, File>;
}  // namespace part

// One piece of an artifact.
struct Part : part::Variant {
    using variant_type = part::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(Part);
};

struct Artifact {
    std::string artifact_id;
    std::string name;
    std::string description;
    std::vector<Part> parts;
    std::optional<boost::json::value> metadata;
    bool operator==(const Artifact&) const = default;
};
CORVO_JSON_RECORD(Artifact, (), (artifact_id, name, description, parts, metadata))
constexpr json::RecordOptions corvo_json_options(const Artifact*) { return {.null_for_absent = true}; }

// A new artifact with a fresh random id (UUID version 4), no parts and no metadata.
Artifact new_artifact(std::string name, std::string description);
// The artifact with `part` appended.
Artifact with_part(Artifact artifact, Part part);

}  // namespace corvo::framework::core

CORVO_JSON_RECORD_EXTERN(corvo::framework::core::FileContent);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::part::Text);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::part::Data);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::part::File);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::Artifact);
