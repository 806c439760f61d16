#pragma once
// A turn's model configuration as the agent server's "model_config" events change it: a copy of
// the current configuration with every value the event carries put in place. The event's two raw
// JSON parts are decoded here; a part that does not decode is logged and left out.

#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace corvo::plan {

// The fifteen switches from an object (by name, unknown keys skipped, null leaves a switch absent)
// or from an array of exactly fifteen values in declaration order. Anything else fails with
// "invalid type", "invalid length <n>" or "invalid value" naming the switch.
std::expected<model::ConfigExtraConfig, std::string> deserialize_model_config_switches(const boost::json::value& value);

// Never fails: names replace when not empty, limits when positive (`max_turn` when not 0), each
// decoded part replaces its whole record.
model::CustomModel parse_model_config_event(const adapter::ModelConfigEvent& event, const model::CustomModel& current);

}  // namespace corvo::plan
