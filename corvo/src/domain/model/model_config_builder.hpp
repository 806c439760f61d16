#pragma once
// The call configuration of one catalogue model: the flat CustomModel a chat turn needs, made
// from the model's detail, its configuration's display record and the settings the catalogue
// keeps beside them.

#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::model {

// Where a catalogue configuration comes from: 2 (enterprise) and 3 (personal) stay, any other
// given value is 1 (the product's own); without one, a custom model is personal. The flag says
// whether it is one of the product's presets.
std::pair<ConfigSource, bool> model_source_of_entry(std::optional<std::int32_t> config_source,
                                                    std::optional<bool> is_custom_model);

// The prompt budget of a model (prompt and answer tokens), absent unless both are given.
std::optional<std::int64_t> context_budget_of_detail(const ModelDetailInfo& detail);
// The context windows a model offers: its budget, growing by the step up to the large-prompt
// limit when both are given. A step below 1 is logged and gives the budget alone.
std::optional<std::vector<std::int32_t>> context_window_sizes_of_detail(const ModelDetailInfo& detail);

// Nothing when the detail or the display record is absent.
std::optional<CustomModel> custom_model_from_catalogue_entry(std::string config_name,
                                                             std::optional<ModelDetailInfo> detail,
                                                             std::optional<ModelDisplayConfig> display,
                                                             std::optional<ModelExtraConfig> model_settings,
                                                             std::optional<ApplicationConfig> application_settings,
                                                             std::optional<std::int32_t> config_source);

}  // namespace corvo::model
