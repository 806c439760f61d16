#include "bootstrap/enricher_wiring.hpp"

#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/wiki/repo_meta.hpp"
#include "domain/wiki/wiki_repo_info.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/ide_command/typed_commands.hpp"

#include <algorithm>

namespace corvo::bootstrap {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace ce = context_enricher;

class IdeEnricherCommands final : public ce::EnricherIde {
public:
    asio::awaitable<std::expected<std::vector<ce::RuleDetail>, std::string>> get_rules_details(
        chat::AgentContext context, std::string target_file_path) override {
        ide_command::GetRulesDetailsParams params;
        params.scope = "project";
        params.target_file_path = std::move(target_file_path);
        auto reply = co_await ide_command::invoke_get_rules_details_command(std::move(context), std::move(params));
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(reply->rules);
    }

    asio::awaitable<std::expected<std::vector<ide_command::ListItem>, std::string>> list_folder_entries(
        chat::AgentContext context, std::string path) override {
        auto reply = co_await ide_command::invoke_list_folder_command(std::move(context), std::move(path), 10, 1000, false,
                                                                      std::nullopt);
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(reply->data);
    }
};

// The entries' paths in order, as many as fit the model's LS result limit, as the LS tool
// renders them under the workspace root.
class LsToolListing final : public ce::LsListingRenderer {
public:
    std::expected<std::string, std::string> render(const std::vector<ide_command::ListItem>& entries,
                                                   const model::ModelExtraConfig* extra_config,
                                                   const std::string& workspace_root) const override {
        const std::uint64_t limit = extra_config && extra_config->v3_ls_max_result_chars
                                        ? *extra_config->v3_ls_max_result_chars
                                        : agent_v3::tools::ls_max_result_chars;
        std::vector<std::string> paths;
        paths.reserve(entries.size());
        for (const auto& entry : entries) paths.push_back(entry.path);
        std::sort(paths.begin(), paths.end());
        std::uint64_t used = 0;
        std::size_t kept = 0;
        for (; kept < paths.size(); ++kept) {
            if (used + paths[kept].size() > limit) break;
            used += paths[kept].size() + 1;
        }
        const bool reach_limit = kept < paths.size();
        paths.resize(kept);
        return agent_v3::tools::render_ls_result(paths, workspace_root, reach_limit);
    }
};

// The "ai_features" section of the request's dynamic configuration, through the process-wide cache.
class DynamicAiFeatures final : public ce::AiFeaturesSource {
public:
    asio::awaitable<std::optional<dynamic_config::DynamicConfigAiFeatures>> ai_features(
        chat::AgentContext context) override {
        auto config = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context));
        if (!config) co_return std::nullopt;
        co_return config->kesto_app.ai_features;
    }
};

// The v3 prompts' core memories: the turn's agent, core memory kind and decoupling as the chat
// context reports them, rendered by the core memory service.
class PromptCoreMemories final : public context_enricher::CoreMemoryService {
public:
    explicit PromptCoreMemories(std::shared_ptr<memory::CoreMemoryServiceImpl> service) : service_(std::move(service)) {}

    // Reads the entity and the model before the rendering starts; the rendering holds copies.
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_core_memories_rendered_variable(
        chat::AgentContext context, const chat::TurnFacts& entity, const model::CustomModel* model_info,
        bool skip) override {
        memory::CoreMemoryTurn turn{entity.agent_type(), entity.cmt(), entity.is_model_decoupling_enabled()};
        model::CustomModel model = model_info ? *model_info : model::CustomModel();
        return render(service_, std::move(context), turn, std::move(model), skip);
    }

private:
    static boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> render(
        std::shared_ptr<memory::CoreMemoryServiceImpl> service, chat::AgentContext context, memory::CoreMemoryTurn turn,
        model::CustomModel model, bool skip) {
        co_return co_await service->get_core_memories_rendered_variable(std::move(context), turn, std::move(model), skip);
    }

    std::shared_ptr<memory::CoreMemoryServiceImpl> service_;
};

}  // namespace

std::shared_ptr<ce::EnricherIde> enricher_ide_commands() { return std::make_shared<IdeEnricherCommands>(); }

std::shared_ptr<ce::LsListingRenderer> ls_tool_listing() { return std::make_shared<LsToolListing>(); }

std::shared_ptr<rules::EnvironmentContextService> rules_environment_context(std::shared_ptr<rules::RuleServiceRegistry> registry) {
    return std::make_shared<rules::EnvironmentContextServiceImpl>(std::move(registry),
                                                                  [](const std::vector<protocol::RuntimeEnvironment>& installed) {
        return toolcall::render_runtime_environment_hint(installed);
    });
}

std::shared_ptr<ce::CoreMemoryService> prompt_core_memories(std::shared_ptr<memory::CoreMemoryServiceImpl> service) {
    return std::make_shared<PromptCoreMemories>(std::move(service));
}

namespace {

class BackendWikiService final : public ce::WikiService {
public:
    explicit BackendWikiService(std::function<http::HTTPClient(const chat::AgentContext&)> client)
        : client_(std::move(client)) {}

    asio::awaitable<std::expected<std::optional<ce::WikiRepoInfo>, std::string>> fetch_wiki_repo_info(
        chat::AgentContext context, std::string folder) override {
        http::HTTPClient client = client_ ? client_(context) : adapter::new_gateway_client(context);
        auto asking = wiki::fetch_wiki_repo_info(std::move(client), context.user_info.user_id, std::move(folder));
        auto found = co_await std::move(asking);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::optional<ce::WikiRepoInfo>();
        ce::WikiRepoInfo info;
        info.repo_id = std::move((*found)->repo_id);
        info.last_commit_id = std::move((*found)->last_commit_id);
        co_return std::optional<ce::WikiRepoInfo>(std::move(info));
    }

    std::expected<boost::json::value, std::string> collect_repo_meta(const std::string& folder) override {
        auto meta = wiki::collect_repo_meta(folder);
        if (!meta) return std::unexpected(std::move(meta.error()));
        return json::encode(*meta);
    }

private:
    std::function<http::HTTPClient(const chat::AgentContext&)> client_;
};

}  // namespace

std::shared_ptr<ce::WikiService> backend_wiki_service(std::function<http::HTTPClient(const chat::AgentContext&)> client) {
    return std::make_shared<BackendWikiService>(std::move(client));
}

ce::EnricherServices plan_enricher_services(ComponentContainer& c) {
    ce::EnricherServices services;
    services.ide = enricher_ide_commands();
    services.ls_renderer = ls_tool_listing();
    services.rules = c.resolve<rules::RuleServiceRegistry>();
    services.content_security = c.resolve<content_security::ContentSecurityService>();
    services.environment = rules_environment_context(services.rules);
    services.ai_features = std::make_shared<DynamicAiFeatures>();
    services.wiki = backend_wiki_service();
    services.memory_projects = c.resolve<ce::MemoryProjects>();
    if (auto memories = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>()))
        services.core_memory = prompt_core_memories(std::move(memories));
    return services;
}

}  // namespace corvo::bootstrap
