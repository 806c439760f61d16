#pragma once
// The plan prompt provider the v3 agent configurations hand to their agents by default: its
// formatter is the plan's prompt component, registered by start-up among the agents' typed
// services. Without one registered, the planning step fails with "No default prompt formatter
// registered".

#include "domain/agent_v3/prompt_provider/render_entries.hpp"

#include <memory>
#include <string>

namespace corvo::framework {
class TypeRegistry;
}

namespace corvo::agent_v3::prompt_provider {

// The typed service that holds the plan prompt formatter.
struct PlanPromptFormatterSlot {
    std::shared_ptr<V3PromptFormatter> formatter;
};

class PlanPromptProvider final : public V3PromptProvider {
public:
    PlanPromptProvider(std::string agent, std::shared_ptr<V3PromptFormatter> formatter)
        : agent_(std::move(agent)), formatter_(std::move(formatter)) {}
    // The plan prompt renders only through the formatter.
    boost::asio::awaitable<framework::prompt::PromptResult> render(framework::prompt::RenderContext context) override;
    boost::asio::awaitable<std::expected<std::shared_ptr<V3PromptFormatter>, framework::core::PromptProviderError>>
    default_formatter() override;

private:
    std::string agent_;
    std::shared_ptr<V3PromptFormatter> formatter_;
};

// The agent's plan prompt provider over the formatter registered in `services` (none: no formatter).
std::shared_ptr<framework::prompt::PromptProvider> plan_prompt_provider(std::string agent,
                                                                        const framework::TypeRegistry* services);

}  // namespace corvo::agent_v3::prompt_provider
