#include "bootstrap/enricher_wiring.hpp"

#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/rules/rules_context.hpp"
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

// The rules block of the project's index, masked as the request's configuration asks for the
// model, and the IDE's runtime environments of the turn.
class RulesEnvironmentContext final : public ce::EnvironmentContextService {
public:
    explicit RulesEnvironmentContext(std::shared_ptr<rules::RuleIndexRegistry> indexes) : indexes_(std::move(indexes)) {}

    // Reads the entity before it returns the filling, which holds a copy.
    asio::awaitable<void> get_environment_info(const chat::TurnFacts& entity,
                                               ce::VariablesMap& variables) override {
        return fill_environments(entity.runtime_environment_list(), variables);
    }

    asio::awaitable<void> render_rules_context(chat::AgentContext context, const model::CustomModel* model_info,
                                               ce::VariablesMap& variables) override {
        return render_rules(indexes_, std::move(context), rules::rules_budget(model_info),
                            model_info ? model_info->config_name : std::string(), variables);
    }

private:
    static asio::awaitable<void> fill_environments(std::optional<protocol::RuntimeEnvironmentListResponse> list,
                                                   ce::VariablesMap& variables) {
        if (!list) co_return;
        variables["init_env_enabled"] = "true";
        variables["actived_environments"] = toolcall::render_runtime_environment_hint(list->actived_environments);
        std::string supported;
        for (const auto& environment : list->supported_environments) {
            if (!supported.empty()) supported += '\n';
            supported += "- " + environment.name + ": tls";
        }
        variables["supported_environments"] = std::move(supported);
    }

    static asio::awaitable<void> render_rules(std::shared_ptr<rules::RuleIndexRegistry> indexes,
                                              chat::AgentContext context, std::uint64_t budget, std::string config_name,
                                              ce::VariablesMap& variables) {
        auto index = co_await indexes->scan_rule_files(context);
        auto workspace = index->get_workspace_rules();
        auto group = [&workspace](rules::RuleApplyCode mode) {
            auto found = workspace.find(mode);
            return found == workspace.end() ? std::vector<rules::SharedRule>{} : found->second;
        };
        std::string block = rules::render_rules_block(group(rules::RuleApplyCode::always_apply), index->get_global_rules(),
                                                      group(rules::RuleApplyCode::model_decision), budget);
        if (block.empty()) co_return;
        dynamic_config::DynamicMbConfigSource source(context);
        auto mask = co_await ce::load_mask_rules(&source, config_name);
        variables["environment_context"] = ce::masked(block, mask);
    }

    std::shared_ptr<rules::RuleIndexRegistry> indexes_;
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

rules::RuleApplyCode code_of(ce::RuleApplyMode mode) {
    switch (mode) {
        case ce::RuleApplyMode::always_apply: return rules::RuleApplyCode::always_apply;
        case ce::RuleApplyMode::apply_to_specific_files: return rules::RuleApplyCode::apply_to_specific_files;
        case ce::RuleApplyMode::manual: return rules::RuleApplyCode::manual;
        case ce::RuleApplyMode::model_decision: return rules::RuleApplyCode::model_decision;
    }
    return rules::RuleApplyCode::always_apply;
}

class IndexedRuleService final : public ce::ProjectRuleService {
public:
    IndexedRuleService(std::shared_ptr<rules::RuleIndex> index, std::shared_ptr<rules::RuleAttachmentTracker> tracker)
        : index_(std::move(index)), tracker_(std::move(tracker)) {}

    asio::awaitable<ce::AttachDecision> should_attach_rule(std::string chat_session_id,
                                                           std::optional<std::string> agent_run_id, bool is_sub_agent,
                                                           std::string rule_path, std::string message_id) override {
        if (!tracker_) co_return ce::AttachDecision::yes;
        std::optional<std::string> message;
        if (!message_id.empty()) message = std::move(message_id);
        auto decided = co_await tracker_->should_attach_rule(std::move(chat_session_id), std::move(agent_run_id),
                                                             is_sub_agent, std::move(rule_path), std::move(message));
        if (!decided) co_return ce::AttachDecision::failed;
        co_return *decided ? ce::AttachDecision::yes : ce::AttachDecision::no;
    }
    asio::awaitable<void> record_attached_rules(std::string message_id, bool is_sub_agent, std::string chat_session_id,
                                                std::optional<std::string> agent_run_id,
                                                std::vector<std::string> rule_paths) override {
        if (!tracker_) co_return;
        (void)co_await tracker_->record_attached_rules(std::move(chat_session_id), std::move(agent_run_id), is_sub_agent,
                                                       std::move(message_id), std::move(rule_paths));
    }
    void release_rule_claims(const std::string& message_id, const std::vector<std::string>& rule_paths) override {
        if (tracker_) tracker_->release_claims(message_id, rule_paths);
    }
    std::optional<ce::CachedRule> get_cached_rule_file(const std::string& path) const override {
        auto rule = index_->get_rule_by_path(path);
        if (!rule) return std::nullopt;
        return ce::CachedRule{rule->content, rule->description};
    }
    std::vector<std::string> rule_paths_by_mode(ce::RuleApplyMode mode) const override {
        return index_->rule_paths_by_mode(code_of(mode));
    }

private:
    std::shared_ptr<rules::RuleIndex> index_;
    std::shared_ptr<rules::RuleAttachmentTracker> tracker_;
};

class IndexedRuleServices final : public ce::ProjectRuleServices {
public:
    IndexedRuleServices(std::shared_ptr<rules::RuleIndexRegistry> indexes,
                        std::shared_ptr<rules::RuleAttachmentTracker> tracker)
        : indexes_(std::move(indexes)), tracker_(std::move(tracker)) {}

    std::shared_ptr<ce::ProjectRuleService> rule_service(const std::string& project_id) override {
        return std::make_shared<IndexedRuleService>(indexes_->rule_index(project_id), tracker_);
    }
    asio::awaitable<std::shared_ptr<ce::ProjectRuleService>> scan_rule_files(chat::AgentContext context) override {
        auto index = co_await indexes_->scan_rule_files(std::move(context));
        co_return std::make_shared<IndexedRuleService>(std::move(index), tracker_);
    }

private:
    std::shared_ptr<rules::RuleIndexRegistry> indexes_;
    std::shared_ptr<rules::RuleAttachmentTracker> tracker_;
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

std::shared_ptr<ce::ProjectRuleServices> enricher_rule_services(std::shared_ptr<rules::RuleIndexRegistry> indexes,
                                                                std::shared_ptr<rules::RuleAttachmentTracker> tracker) {
    return std::make_shared<IndexedRuleServices>(std::move(indexes), std::move(tracker));
}

std::shared_ptr<ce::EnricherIde> enricher_ide_commands() { return std::make_shared<IdeEnricherCommands>(); }

std::shared_ptr<ce::LsListingRenderer> ls_tool_listing() { return std::make_shared<LsToolListing>(); }

std::shared_ptr<ce::EnvironmentContextService> rules_environment_context(std::shared_ptr<rules::RuleIndexRegistry> indexes) {
    return std::make_shared<RulesEnvironmentContext>(std::move(indexes));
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
    services.rules = enricher_rule_services(c.resolve<rules::RuleIndexRegistry>(),
                                            c.resolve<rules::RuleAttachmentTracker>());
    services.content_security = c.resolve<content_security::ContentSecurityService>();
    services.environment = rules_environment_context(c.resolve<rules::RuleIndexRegistry>());
    services.ai_features = std::make_shared<DynamicAiFeatures>();
    services.wiki = backend_wiki_service();
    services.memory_projects = c.resolve<ce::MemoryProjects>();
    if (auto memories = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>()))
        services.core_memory = prompt_core_memories(std::move(memories));
    return services;
}

}  // namespace corvo::bootstrap
