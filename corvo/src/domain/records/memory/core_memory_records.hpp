#pragma once
// What the core memory shows beside a user's configuration: whether its panel is shown and which
// models it works with.

#include "corvo/base/json_codec.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::memory {

struct ModelInfo {
    std::string name;
    std::optional<std::map<std::string, std::string>> icon;  // written as an object or null
};
CORVO_JSON_RECORD(ModelInfo, (), (name, icon))
constexpr json::RecordOptions corvo_json_options(const ModelInfo*) { return {.null_for_absent = true}; }

struct CoreMemoryIncidentalConfiguration {
    bool should_display_core_memory_memory_panel = false;
    bool is_all_model_enabled = false;
    std::vector<ModelInfo> enabled_model_names;
};
CORVO_JSON_RECORD(CoreMemoryIncidentalConfiguration, (),
                  (should_display_core_memory_memory_panel, is_all_model_enabled, enabled_model_names))

}  // namespace corvo::memory

CORVO_JSON_RECORD_EXTERN(corvo::memory::ModelInfo);
CORVO_JSON_RECORD_EXTERN(corvo::memory::CoreMemoryIncidentalConfiguration);
