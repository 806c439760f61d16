#pragma once
// A chat context entity whose agent type, model and decoupling the test sets, and whose fork for
// another model is a new entity holding that model; everything else answers as the test agent.

#include "../support/chat_context_fake.hpp"

#include <memory>

namespace corvo::plan::test {

class FakeChatContext final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType type = agent_v3::AgentType::builder_v3;
    chat::SharedCustomModel model_info = std::make_shared<model::CustomModel>();
    bool decoupled = false;
    chat::AgentContext context;

    const chat::AgentContext& agent_context() const override { return context; }
    chat::SharedCustomModel get_model_info() const override { return model_info; }
    chat::SharedCustomModel current_model_info() const override { return model_info; }
    bool is_model_decoupling_enabled() const override { return decoupled; }
    agent_v3::AgentType agent_type() const override { return type; }
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel model) const override {
        auto fork = std::make_shared<FakeChatContext>(*this);
        fork->model_info = std::move(model);
        return fork;
    }
};

}  // namespace corvo::plan::test
