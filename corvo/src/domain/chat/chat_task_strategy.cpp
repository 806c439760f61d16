/*
 * Chooses between the local and the cloud task service for a chat turn. The decision itself is a
 * plain function over the context, an optional forced value and a gate callback, so its rules do
 * not depend on where the override or the gate's answer comes from. The resolving coroutine
 * supplies the real ones: the forced strategy and a gate that builds a feature query from the
 * request's user, device and version data.
 */
#include "domain/chat/chat_task_strategy.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "domain/adapter/gateway_calls.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"
#include "infrastructure/feature_gate/feature_gate.hpp"

#include <boost/describe/enum_to_string.hpp>

namespace corvo::chat {

namespace {

constexpr std::string_view cloud_chat_gate_name = "enable_cloud_chat";

}  // namespace

std::string gateway_kind_name(const protocol::UserInfo& user) {
    // An unset internal flag counts as external, so region "cn" alone is not enough.
    return user.is_internal.value_or(false) && user.region == "cn" ? "iac" : "wendrix";
}

std::string app_version() { return base::read_env_var(base::env::app_version).value_or(""); }

std::optional<std::filesystem::path> task_mode_data_dir(bool enabled) {
    if (!enabled) return std::nullopt;
    auto dir = base::read_env_bytes(base::env::modular_data_dir);
    if (!dir) return std::nullopt;
    // With the variable set to "/data" the result is "/data/corvo/task-mode".
    return std::filesystem::path(*dir) / "corvo" / "task-mode";
}

std::string_view strategy_debug_name(AgentTaskServiceStrategy strategy) {
    return strategy == AgentTaskServiceStrategy::cloud_agent ? "CloudAgent" : "Local";
}

CloudChatGate default_cloud_chat_gate() {
    // Captures nothing and builds a new query from the context on each call, so one gate can serve
    // requests of different users.
    return [](const AgentContext& context) {
        const auto& user = context.user_info;
        feature_gate::FeatureGateQuery query;
        query.base_url(feature_gate::agent_endpoint_url(gateway_kind_name(user)))
            .user(user.user_id)
            .device_id(context.device_id)
            .service_region(user.region)
            .region(user.region)
            .is_internal(user.is_internal.value_or(false))
            .channel(context.plugin_channel)
            .scope(user.scope)
            .requester(std::make_shared<feature_gating::HttpFeatureGateTransport>(adapter::gateway_client(context)))
            .cache(feature_gate::feature_gate_cache());
        // Set only when the user has a login scope; a value without a described enumerator name
        // becomes the empty text.
        if (user.login_scope)
            query.login_scope(std::string(boost::describe::enum_to_string(*user.login_scope, "")));
        // A missing version code is passed as empty text, not as 0.
        query.version_code(context.version_code ? std::to_string(*context.version_code) : std::string())
            .app_version(app_version());
        if (feature_gate::is_desktop_ai_native_env()) query.ai_native_env();
        return query.build().get(cloud_chat_gate_name, task_mode_data_dir(true));
    };
}

AgentTaskServiceStrategy decide_task_strategy(const AgentContext& context,
                                              std::optional<AgentTaskServiceStrategy> forced,
                                              const CloudChatGate& gate) {
    // The order of these checks is the precedence: a forced strategy wins even over one the
    // request carries.
    if (forced) return *forced;
    if (context.agent_task_service_strategy) {
        CORVO_LOG_INFO("use strategy from context: {}", strategy_debug_name(*context.agent_task_service_strategy));
        return *context.agent_task_service_strategy;
    }
    // Returns before the gate is called, so the gate cannot turn the cloud off here; region "cn"
    // still goes on to it.
    if (feature_gate::is_desktop_ai_native_env() && context.user_info.region != "cn")
        return AgentTaskServiceStrategy::cloud_agent;
    return gate(context) ? AgentTaskServiceStrategy::cloud_agent : AgentTaskServiceStrategy::local;
}

boost::asio::awaitable<AgentTaskServiceStrategy> resolve_task_strategy(AgentContext context) {
    // Built once on first use and shared by later calls; the per-request data arrives through the
    // context argument.
    static const CloudChatGate gate = default_cloud_chat_gate();
    co_return decide_task_strategy(context, force_task_strategy(), gate);
}

}  // namespace corvo::chat
