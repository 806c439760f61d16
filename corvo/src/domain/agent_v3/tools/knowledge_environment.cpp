/*
 * Picks the request whose folders and knowledges the Knowledge tool works on. The request of the
 * tool-call context comes first; if there is no builder, or it yields no context, the request in
 * the run's global configuration stands in.
 */
#include "domain/agent_v3/tools/knowledge_environment.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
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
    // Held by value, so the environment does not depend on the configuration or context it was
    // made from staying alive.
    chat::AgentContext request_;
};

}  // namespace

KnowledgeEnvironmentFactory knowledge_environments(LegacyContextBuilder contexts) {
    return [contexts = std::move(contexts)](const framework::tool::ToolContext& call) -> std::shared_ptr<KnowledgeEnvironment> {
        if (contexts)
            if (auto context = contexts(call); context && *context)
                return std::make_shared<RequestKnowledges>((*context)->request_context());
        // The definition step runs outside any call: the request of the run's configuration.
        const V2RunTaskConfig* config = call.extensions ? call.extensions->try_get_global<V2RunTaskConfig>() : nullptr;
        // Null means no environment: the tool then lists nothing, or refuses the call.
        if (!config) return nullptr;
        return std::make_shared<RequestKnowledges>(config->gen_task_context.agent_context);
    };
}

}  // namespace corvo::agent_v3::tools
