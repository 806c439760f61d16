// The raw chat model of the v3 agents: the model service's calls, with the upstream time-outs of
// the dynamic configuration and the client loop's text-mode step.
#include "bootstrap/agent_v3_module.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/timeout_config.hpp"

namespace corvo::bootstrap {

namespace {

boost::asio::awaitable<http::HTTPTimeoutConfig> upstream_timeouts(chat::AgentContext context) {
    co_return co_await http::get_timeout_config(adapter::new_gateway_client(context));
}

}  // namespace

std::shared_ptr<framework::llm::LLM> v3_raw_chat_model(ComponentContainer& c) {
    auto models = c.resolve<model::ModelService>();
    agent_v3::llm_provider::RawChatModelPorts ports;
    // A user-configured model's stream ends after the upstream time-out of the dynamic
    // configuration.
    ports.timeouts = [](const chat::AgentContext& context) { return upstream_timeouts(context); };
    // A model without native function calling answers in text mode: its reply is read, and
    // repaired when it does not, by the client loop's text-mode step.
    ports.text_mode = [models](const agent_v3::llm_provider::LLMRunConfig& config)
        -> std::shared_ptr<agent_v3::llm_provider::TextModeStep> {
        plan::ModelRepairScope scope;
        scope.models = models;
        scope.context = config.agent_context;
        scope.model = config.model;
        scope.agent_type = config.agent_type;
        scope.token = config.cancellation_token;
        return std::make_shared<plan::TextModeToolCallStep>(std::move(scope));
    };
    return framework::llm::make_llm(
        std::make_shared<agent_v3::llm_provider::LLMRawChatLanguageModel>(models, std::move(ports)));
}

}  // namespace corvo::bootstrap
