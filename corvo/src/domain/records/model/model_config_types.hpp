/*
 * Pairs a selection strategy with two optional values and maps them to JSON by member name. The
 * record's codec is generated from the member list, while the strategy has a hand-written one
 * because its text "auto" differs from the enumerator `automatic`. An absent optional is written
 * as null.
 */
#pragma once
// Model settings records carried inside a CustomModel.

#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

// Written "manual", "auto" and "max"; also read from the numbers 0, 1 and 2.
enum class SmartSelectionStrategy { manual, automatic, max };

struct ModelSmartSelection {
    SmartSelectionStrategy strategy = SmartSelectionStrategy::manual;
    std::optional<bool> fallback_to_advance_model;
    std::optional<std::string> entitlement_id;
    bool operator==(const ModelSmartSelection&) const = default;
};
CORVO_JSON_RECORD(ModelSmartSelection, (), (strategy, fallback_to_advance_model, entitlement_id))
constexpr json::RecordOptions corvo_json_options(const ModelSmartSelection*) { return {.null_for_absent = true}; }

std::string corvo_json_debug(SmartSelectionStrategy s);

}  // namespace corvo::model

namespace corvo::json {

// Must stay ahead of the extern line below: a specialization has to be declared before anything
// instantiates the codec for its type.
template <>
struct Codec<model::SmartSelectionStrategy> {
    static Result<model::SmartSelectionStrategy> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::SmartSelectionStrategy s);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::model::ModelSmartSelection);
