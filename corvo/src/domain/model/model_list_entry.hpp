#pragma once
// The model list entry the IDE shows for one catalogue configuration.

#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_list_records.hpp"

#include <optional>

namespace corvo::model {

// Nothing for a configuration that is not offered: one whose usage is not chat_completion, or
// one that is invisible to the user.
std::optional<ModelConfig> model_config_from_catalogue_entry(const ModelConfigInfo& entry);

// The list answer of a catalogue response: its offered configurations in order, and whether the
// tenant forbids custom models (only an explicit false of `allow_tenant_user_add_model`).
ModelListResponse model_list_from_catalogue(const DetailParamResponseData& data);

}  // namespace corvo::model
