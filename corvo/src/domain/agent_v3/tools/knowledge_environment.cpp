#include "domain/agent_v3/tools/knowledge_environment.hpp"

#include "domain/toolcall/toolcall_context.hpp"

namespace corvo::agent_v3::tools {

namespace {

class RequestKnowledges final : public KnowledgeEnvironment {
public:
    explicit RequestKnowledges(chat::AgentContext request) : request_(std::move(request)) {}

    std::optional<std::vector<std::string>> workspace_folders() const override { return request_.workspace_folders; }

    boost::asio::awaitable<std::expected<std::vector<skill::KnowledgeEntry>, std::string>> load() override {
        return skill::load_knowledges(request_);
    }

private:
    chat::AgentContext request_;
};

}  // namespace

KnowledgeEnvironmentFactory knowledge_environments(LegacyContextBuilder contexts) {
    return [contexts = std::move(contexts)](const framework::tool::ToolContext& call) -> std::shared_ptr<KnowledgeEnvironment> {
        if (!contexts) return nullptr;
        auto context = contexts(call);
        if (!context || !*context) return nullptr;
        return std::make_shared<RequestKnowledges>((*context)->request_context());
    };
}

}  // namespace corvo::agent_v3::tools
