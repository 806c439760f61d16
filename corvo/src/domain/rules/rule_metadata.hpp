/*
 * Holds the front-matter fields of a rule, each optional so that an absent one stays apart from an
 * empty or false one, and ties them to the JSON codec.
 */
#pragma once
// The front matter of a rule file.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::rules {

inline constexpr json::Rename rule_metadata_renames[] = {{"always_apply", "alwaysApply"}};

struct RuleMetadata {
    std::optional<std::vector<std::string>> globs;
    std::optional<bool> always_apply;  // "alwaysApply"; "always_apply" is not read
    std::optional<std::string> description;
    // Memberwise and ordered: the same globs in another order compare unequal.
    bool operator==(const RuleMetadata&) const = default;
};
CORVO_JSON_RECORD(RuleMetadata, (), (globs, always_apply, description))
constexpr json::RecordOptions corvo_json_options(const RuleMetadata*) { return {.renames = rule_metadata_renames}; }

}  // namespace corvo::rules

CORVO_JSON_RECORD_EXTERN(corvo::rules::RuleMetadata);
