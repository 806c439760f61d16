#include "domain/agent_v3/service/chat_task_environment.hpp"

#include "domain/agent_v3/types/gen_task_context.hpp"

namespace corvo::agent_v3::service {

namespace {

class ChatAgentEnvironment final : public workflow::AgentEnvironment {
public:
    ChatAgentEnvironment(const chat::ChatContextEntity& chat, std::optional<CoreMemoryType> core_memory)
        : context_(chat.agent_context()), core_memory_(core_memory) {
        if (chat::SharedCustomModel model = chat.get_model_info()) {
            model_ = *model;
        } else if (auto input = chat.gen_task_context()) {
            model_ = input->model_info;
        }
    }
    const model::CustomModel& model() const override { return model_; }
    const chat::AgentContext& agent_context() const override { return context_; }
    std::optional<CoreMemoryType> core_memory_type() const override { return core_memory_; }
    bool is_vond_mode() const override { return context_.is_vond_mode.value_or(false); }

private:
    chat::AgentContext context_;
    model::CustomModel model_;
    std::optional<CoreMemoryType> core_memory_;
};

}  // namespace

ChatTaskEnvironment::ChatTaskEnvironment(chat::SharedChatContextEntity chat, std::shared_ptr<agent::AgentService> agents,
                                         std::optional<CoreMemoryType> core_memory)
    : chat_(std::move(chat)),
      agents_(agents ? std::move(agents) : std::make_shared<agent::AgentServiceImpl>()),
      environment_(std::make_shared<ChatAgentEnvironment>(*chat_, core_memory)) {}

workflow::CreatorInput ChatTaskEnvironment::creator_input() const {
    workflow::CreatorInput input;
    input.agents = agents_;
    input.agent_context = chat_->agent_context();
    return input;
}

std::shared_ptr<const workflow::AgentEnvironment> ChatTaskEnvironment::agent_environment(
    const workflow::AgentBuilderConfig&) const {
    return environment_;
}

}  // namespace corvo::agent_v3::service
