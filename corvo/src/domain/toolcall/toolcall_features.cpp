#include "domain/toolcall/toolcall_features.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

namespace corvo::toolcall {

bool session_context_enabled(const std::optional<boost::json::value>& extra_config) {
    if (base::env_switch_is_on(base::read_env_var(base::env::enable_use_session_context))) return true;
    CORVO_LOG_INFO("[AgentRenderer] model extra config: {}",
                   extra_config ? "Some(" + json::masked_text(*extra_config) + ")" : std::string("None"));
    if (!extra_config || !extra_config->is_object()) return false;
    const auto* v = extra_config->get_object().if_contains("v2_use_session_context");
    return v && v->is_bool() && v->get_bool();
}

}  // namespace corvo::toolcall
