#pragma once
// What the event conversion of a workflow run leaves for the run's caller: the last plan item
// stored, where it is, every plan item's place by id, and the interrupt the run stopped at.

#include "framework/core/interrupt.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace corvo::agent_v3 {

struct PlanItemPlace {
    std::size_t position = 0;
    std::string message_id;
    bool operator==(const PlanItemPlace&) const = default;
};

struct WorkflowRunOutcome {
    std::optional<boost::json::value> last_plan_item;
    std::optional<PlanItemPlace> last_plan_item_place;
    std::map<std::string, PlanItemPlace> plan_item_places;
    std::optional<framework::core::Interrupt> pending_interrupt;
};

}  // namespace corvo::agent_v3
