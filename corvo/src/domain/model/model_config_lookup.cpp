#include "domain/model/model_config_lookup.hpp"

#include "domain/model/prompt_lookup.hpp"

namespace corvo::model {

std::optional<ConfigExtraConfig> lookup_model_config(const ModelManager& manager, const chat::AgentContext& context,
                                                     std::string_view name, RawChatFunction function, bool built_in) {
    const auto& flags = manager.maps.model_flags;
    if (auto it = flags.find(model_config_key(context, function, std::string(name), built_in)); it != flags.end())
        return it->second;
    if (built_in) return std::nullopt;
    if (auto it = flags.find(model_config_key(context, function, std::string(placeholder_config_name), false));
        it != flags.end())
        return it->second;
    return std::nullopt;
}

}  // namespace corvo::model
