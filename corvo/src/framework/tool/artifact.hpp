#pragma once
// stand-in until fwcore lands: the artifact a tool attaches to its result, reduced to what the
// tool layer carries. Replace this header's use by framework/core/artifact.hpp once it exists.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::core {

struct Artifact {
    std::string artifact_id;
    std::string name;
    std::string description;
    std::vector<boost::json::value> parts;
    std::optional<boost::json::value> metadata;
};
CORVO_JSON_RECORD(Artifact, (), (artifact_id, name, description, parts, metadata))
constexpr json::RecordOptions corvo_json_options(const Artifact*) { return {.null_for_absent = true}; }

}  // namespace corvo::framework::core
