#pragma once
// The catalogue sync: one catalogue response of one function turned into a fresh set of the
// sixteen model maps. It takes no lock and touches only the fresh set; the caller merges it into
// the live manager. Every run ends with the monitoring event "kesto_corvo_model_parse".

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/model/prompt_stash.hpp"

#include <expected>

namespace corvo::model {

// The exact flag of a configuration: false for a custom model (by usage, source or display).
bool config_is_exact(const ModelConfigInfo& config);

// The per-user entry of a catalogue: the application switches its metadata carries as
// `client_config`; the defaults when there are none or they do not decode.
ApplicationConfig application_config_of(const std::optional<ModelConfigMeta>& metadata);

// The configurations as items: one per name of `custom_models` (a copy named so, of usage
// custom_model), else the configuration itself.
std::vector<ModelConfigInfo> expand_config_list(const std::vector<ModelConfigInfo>& configs);

// The conversion itself; an error leaves `maps` partly filled.
std::expected<void, ModelManagerError> build_model_maps(ModelMaps& maps, const chat::AgentContext& context,
                                                        RawChatFunction function, DetailParamResponse response,
                                                        bool skip_config_list,
                                                        PromptSetForm form = PromptSetForm::sealed);

// build_model_maps with its monitoring event.
std::expected<void, ModelManagerError> parse_model_catalogue(ModelMaps& maps, const chat::AgentContext& context,
                                                             RawChatFunction function, DetailParamResponse response,
                                                             bool skip_config_list,
                                                             PromptSetForm form = PromptSetForm::sealed);

}  // namespace corvo::model
