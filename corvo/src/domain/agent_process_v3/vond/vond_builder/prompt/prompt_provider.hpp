#pragma once
// The vond builder process's prompt provider: one formatter, under "default", that fills the
// builder's prompt variables (agent name, product documents), renders its system and user
// messages with the vond builder templates and saves the user message. It renders no sub-agent
// results.

#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_services.hpp"
#include "framework/prompt/prompt_formatter.hpp"

#include <memory>

namespace corvo::agent_process_v3 {

class VondBuilderPromptFormatter final : public framework::prompt::PromptFormatter {
public:
    explicit VondBuilderPromptFormatter(FormatterServices services) : services_(std::move(services)) {}

    boost::asio::awaitable<framework::prompt::FormatResult> format(framework::prompt::PromptInputs inputs) const override;
    std::vector<framework::prompt::RequiredEntry> input_keys() const override;

private:
    FormatterServices services_;
};

class VondBuilderPromptProvider final : public FormatterPromptProvider {
public:
    explicit VondBuilderPromptProvider(Formatters formatters)
        : FormatterPromptProvider("VondBuilderPromptProvider", std::move(formatters)) {}
};

std::shared_ptr<framework::prompt::PromptProvider> make_vond_builder_prompt_provider(FormatterServices services);

}  // namespace corvo::agent_process_v3
