#pragma once
// How a version of a repository wiki was generated, as its metadata and the back end's wiki
// status reply give it.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::wiki {

struct MetaStatusInfo {
    std::optional<std::string> session_id;
    std::optional<std::string> commit_id;
    std::optional<std::string> generate_type;
    bool operator==(const MetaStatusInfo&) const = default;
};
CORVO_JSON_RECORD(MetaStatusInfo, (), (session_id, commit_id, generate_type))

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::MetaStatusInfo);
