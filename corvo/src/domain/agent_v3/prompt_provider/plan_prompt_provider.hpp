#pragma once
// The plan prompt provider the v3 agent configurations hand to their agents until the prompt
// stack of the agent processes exists: every render fails naming what is missing.

#include "framework/prompt/prompt_provider.hpp"

#include <memory>
#include <string>

namespace corvo::agent_v3::prompt_provider {

class UnavailablePlanPromptProvider final : public framework::prompt::PromptProvider {
public:
    explicit UnavailablePlanPromptProvider(std::string agent) : agent_(std::move(agent)) {}
    boost::asio::awaitable<framework::prompt::PromptResult> render(framework::prompt::RenderContext context) override;

private:
    std::string agent_;
};

std::shared_ptr<framework::prompt::PromptProvider> plan_prompt_provider(std::string agent);

}  // namespace corvo::agent_v3::prompt_provider
