#pragma once
// The neighbours the context enricher reaches through interfaces: the IDE commands it sends, the
// per-project rule services, brand masking, content security, the environment and core-memory
// renderers, the repository wiki, the dynamic configuration and the memory project of a
// workspace. Each is the least the enricher uses of it; tests hand in fakes.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity_fwd.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/rules/rules_context.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/branding/mask_brand.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::context_enricher {

using VariablesMap = rules::VariablesMap;

using ide_command::RuleDetail;

// The IDE commands the enricher sends. Failures carry the command error's display text.
class EnricherIde {
public:
    virtual ~EnricherIde() = default;
    // "getRulesDetails" with scope "project", no file paths and `target_file_path`.
    virtual boost::asio::awaitable<std::expected<std::vector<RuleDetail>, std::string>> get_rules_details(
        chat::AgentContext context, std::string target_file_path) = 0;
    // "listFolder" with depth 10, 1000 results, no cache and no exclude pattern.
    virtual boost::asio::awaitable<std::expected<std::vector<ide_command::ListItem>, std::string>>
    list_folder_entries(chat::AgentContext context, std::string path) = 0;
};

// The LS tool's rendering of a folder listing: the entries within the model's result limit, as
// the LS tool shows them under the workspace root. Fails with the renderer's text.
class LsListingRenderer {
public:
    virtual ~LsListingRenderer() = default;
    virtual std::expected<std::string, std::string> render(const std::vector<ide_command::ListItem>& entries,
                                                           const model::ModelExtraConfig* extra_config,
                                                           const std::string& workspace_root) const = 0;
};

// The rules one caller claimed for a message and has not recorded yet. A holder that ends
// without recording them ends their claims, so that later calls of the message may attach them.
class RuleClaims {
public:
    RuleClaims() = default;
    RuleClaims(std::shared_ptr<rules::RuleService> service, std::string message_id)
        : service_(std::move(service)), message_id_(std::move(message_id)) {}
    RuleClaims(RuleClaims&& other) noexcept;
    RuleClaims& operator=(RuleClaims&& other) noexcept;
    RuleClaims(const RuleClaims&) = delete;
    RuleClaims& operator=(const RuleClaims&) = delete;
    ~RuleClaims() { release_all(); }

    void add(std::string path) { paths_.push_back(std::move(path)); }
    // Ends the claims held of these paths now.
    void release(const std::vector<std::string>& paths);
    // The claims were recorded, which ended them.
    void recorded() { paths_.clear(); }
    const std::vector<std::string>& paths() const { return paths_; }

private:
    void release_all() noexcept;

    std::shared_ptr<rules::RuleService> service_;
    std::string message_id_;
    std::vector<std::string> paths_;
};

using content_security::ContentSecurityService;

class CoreMemoryService {
public:
    virtual ~CoreMemoryService() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
    get_core_memories_rendered_variable(chat::AgentContext context, const chat::TurnFacts& entity,
                                        const model::CustomModel* model_info, bool flag) = 0;
};

// The back end's record of a repository wiki; the enricher reads two members.
struct WikiRepoInfo {
    std::optional<std::string> repo_id;
    std::optional<std::string> last_commit_id;
};

class WikiService {
public:
    virtual ~WikiService() = default;
    // Nothing when the back end has no record; a failure's text begins "Failed to fetch wiki repo info: ".
    virtual boost::asio::awaitable<std::expected<std::optional<WikiRepoInfo>, std::string>> fetch_wiki_repo_info(
        chat::AgentContext context, std::string folder) = 0;
    // The repository's metadata as JSON, in its members' order. Blocking: runs git and reads files.
    virtual std::expected<boost::json::value, std::string> collect_repo_meta(const std::string& folder) = 0;
};

// The "ai_features" section of the dynamic configuration; nothing when it cannot be had.
class AiFeaturesSource {
public:
    virtual ~AiFeaturesSource() = default;
    virtual boost::asio::awaitable<std::optional<dynamic_config::DynamicConfigAiFeatures>> ai_features(
        chat::AgentContext context) = 0;
};

// The memory project of the agent context's workspace folder, or nothing.
class MemoryProjects {
public:
    virtual ~MemoryProjects() = default;
    virtual std::optional<std::string> get_project_id_by_workspace_folder(const chat::AgentContext& context) = 0;
};

// Everything handed to the enricher for a call. The IDE, rules and masking source are needed by
// every v3 step; the others only by the steps that use them.
struct EnricherServices {
    std::shared_ptr<EnricherIde> ide;
    std::shared_ptr<LsListingRenderer> ls_renderer;
    std::shared_ptr<rules::RuleServiceRegistry> rules;
    std::shared_ptr<branding::MbConfigSource> mask_config;
    std::shared_ptr<ContentSecurityService> content_security;
    std::shared_ptr<rules::EnvironmentContextService> environment;
    std::shared_ptr<CoreMemoryService> core_memory;
    std::shared_ptr<WikiService> wiki;
    std::shared_ptr<AiFeaturesSource> ai_features;
    std::shared_ptr<MemoryProjects> memory_projects;
};

// The plan step's context as the enricher reads it.
struct PlanContext {
    chat::SharedTurnFacts chat_context_entity;
    std::string chat_session_id;
    std::string user_message_id;
    std::shared_ptr<const chat::AgentContext> agent_context;
    bool is_in_plan_mode = false;
    std::shared_ptr<const VariablesMap> render_variables;
    // The plan step's model information.
    chat::SharedCustomModel current_model_info;
};

// The brand-mask rules when masking applies to the configuration name, else nothing.
boost::asio::awaitable<std::optional<std::vector<branding::MbRule>>> load_mask_rules(
    branding::MbConfigSource* source, std::string config_name);

// The text with the rules applied when there are rules; unchanged otherwise.
std::string masked(std::string_view text, const std::optional<std::vector<branding::MbRule>>& rules);

}  // namespace corvo::context_enricher
