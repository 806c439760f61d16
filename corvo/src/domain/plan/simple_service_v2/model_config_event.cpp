#include "domain/plan/simple_service_v2/model_config_event.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <optional>

namespace corvo::plan {

namespace {

using Switches = model::ConfigExtraConfig;
using SwitchMembers = boost::describe::describe_members<Switches, boost::describe::mod_public>;
inline constexpr std::size_t switch_count = boost::mp11::mp_size<SwitchMembers>::value;
static_assert(switch_count == 15);

std::expected<std::optional<bool>, std::string> read_switch(const boost::json::value& v, const char* name) {
    if (v.is_null()) return std::optional<bool>();
    if (v.is_bool()) return std::optional<bool>(v.as_bool());
    return std::unexpected(std::string("invalid value for ") + name + ": expected a boolean");
}

}  // namespace

std::expected<model::ConfigExtraConfig, std::string> deserialize_model_config_switches(const boost::json::value& value) {
    Switches out;
    std::string error;
    if (const auto* object = value.if_object()) {
        boost::mp11::mp_for_each<SwitchMembers>([&](auto member) {
            if (!error.empty()) return;
            const auto* found = object->if_contains(member.name);
            if (!found) return;
            auto read = read_switch(*found, member.name);
            if (!read) {
                error = std::move(read.error());
                return;
            }
            out.*member.pointer = *read;
        });
    } else if (const auto* array = value.if_array()) {
        if (array->size() != switch_count)
            return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected 15 elements");
        std::size_t i = 0;
        boost::mp11::mp_for_each<SwitchMembers>([&](auto member) {
            if (!error.empty()) return;
            auto read = read_switch((*array)[i++], member.name);
            if (!read) {
                error = std::move(read.error());
                return;
            }
            out.*member.pointer = *read;
        });
    } else {
        return std::unexpected(std::string("invalid type: expected an object or an array"));
    }
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
}

model::CustomModel parse_model_config_event(const adapter::ModelConfigEvent& event, const model::CustomModel& current) {
    std::optional<model::ModelExtraConfig> per_model;
    if (event.model_extra_config && !event.model_extra_config->is_null()) {
        auto decoded = model::model_extra_config_from_value(*event.model_extra_config);
        if (decoded)
            per_model = std::move(*decoded);
        else
            CORVO_LOG_ERROR("[ModelConfig] Failed to parse model_extra_config: {}", decoded.error().message);
    }
    std::optional<Switches> switches;
    if (event.extra_config && !event.extra_config->is_null()) {
        auto decoded = deserialize_model_config_switches(*event.extra_config);
        if (decoded)
            switches = *decoded;
        else
            CORVO_LOG_ERROR("[ModelConfig] Failed to parse extra_config: {}", decoded.error());
    }
    model::CustomModel next = current;
    if (!event.config_name.empty()) next.config_name = event.config_name;
    if (!event.model_name.empty()) next.model_name = event.model_name;
    if (per_model) next.extra_config = std::move(per_model);
    if (switches) next.function_extra_config = switches;
    if (event.max_turn && *event.max_turn != 0) next.max_turn = event.max_turn;
    if (event.prompt_max_tokens && *event.prompt_max_tokens > 0) next.prompt_max_tokens = event.prompt_max_tokens;
    if (event.max_tokens && *event.max_tokens > 0) next.max_tokens = event.max_tokens;
    return next;
}

}  // namespace corvo::plan
