#pragma once
// Model settings records carried inside a CustomModel. Those without a record of their own yet
// are kept as the JSON objects the IDE sent.

#include "domain/agent_v3/types/agent_type.hpp"
#include "domain/model/model_catalogue_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

using ModelExtraConfig = boost::json::object;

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

struct IgnoreQueueEvent {
    std::optional<bool> enable;
    std::optional<std::vector<agent_v3::AgentType>> agent_types;
    std::optional<std::vector<agent_v3::AgentType>> agent_types_as_sub_agent;
    bool operator==(const IgnoreQueueEvent&) const = default;
};
CORVO_JSON_RECORD(IgnoreQueueEvent, (), (enable, agent_types, agent_types_as_sub_agent))
constexpr json::RecordOptions corvo_json_options(const IgnoreQueueEvent*) { return {.null_for_absent = true}; }

struct ApplicationConfig {
    std::optional<bool> enable_vond_next;
    std::optional<bool> enable_agent_process_v3;
    std::optional<bool> enable_upgrade_all_sessions_to_v3;
    std::optional<bool> enable_upgrade_session_by_vond_coder;
    std::optional<bool> enable_upgrade_session_by_vond_builder;
    std::optional<IgnoreQueueEvent> agent_types_that_ignore_queue_event;
    std::optional<bool> enable_include_related_history_in_memory;
    std::optional<bool> upgrade_core_memory_by_chat_memory;
    bool operator==(const ApplicationConfig&) const = default;
};
CORVO_JSON_RECORD(ApplicationConfig, (),
                  (enable_vond_next, enable_agent_process_v3, enable_upgrade_all_sessions_to_v3,
                   enable_upgrade_session_by_vond_coder, enable_upgrade_session_by_vond_builder,
                   agent_types_that_ignore_queue_event, enable_include_related_history_in_memory,
                   upgrade_core_memory_by_chat_memory))
constexpr json::RecordOptions corvo_json_options(const ApplicationConfig*) { return {.null_for_absent = true}; }

std::string corvo_json_debug(SmartSelectionStrategy s);

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::SmartSelectionStrategy> {
    static Result<model::SmartSelectionStrategy> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::SmartSelectionStrategy s);
};

}  // namespace corvo::json
