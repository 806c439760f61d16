#pragma once
// The custom agent store: agent rows with their member and MCP server relations (tables `agent`,
// `agent_member_relation`, `mcp_server_agent_relation`). Built-in agents have no row; their
// relations are kept per user under the built-in id, "_" and the user id.

#include "domain/common/transaction.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/agent/custom_agent_requests.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::agent {

bool is_builtin_agent_id(std::string_view id);
// A built-in id gets "_" and the user id; any other id is kept.
std::string to_user_specific_id(std::string_view agent_id, std::string_view user_id);
// The inverse for one user: a stored id maps back to a built-in id only when it is exactly that id,
// "_" and `user_id`; any other stored id (another user's, a custom id beginning with a built-in
// id) is kept.
std::string to_original_id(std::string_view stored_id, std::string_view user_id);

// Puts readonly and edit in place of file_system and drops repeats, when file_system is there;
// otherwise the list is kept as it is.
std::vector<BuiltInToolGroup> normalize_tool_groups(const std::vector<BuiltInToolGroup>& groups);
// A stored group list: objects {"value": name} or one-text arrays; unknown names are skipped with a
// warning, an unreadable list is empty.
std::vector<BuiltInToolItem> read_tool_items(std::string_view text);
// The normalised list as compact JSON.
std::string write_tool_items(const std::vector<BuiltInToolItem>& items);

// The record of an agent row, relations empty. Never fails.
Agent agent_from_row(dal::model::Agent row);
// The row of a record, `id` left to the database.
dal::model::Agent agent_to_row(const Agent& agent);

// The rows a page of `limit` rows skips; a page past the last integer skips every row.
std::uint64_t page_offset(std::uint64_t page, std::uint64_t limit);

using AgentPage = std::pair<std::vector<Agent>, std::uint64_t>;

// What `enterprise_delete` reads of a user's agent row.
struct EnterpriseMarks {
    std::optional<std::string> enterprise_agent_id;
    std::optional<std::string> enterprise_user_id;
};

// What `enterprise_publish` writes back into the user's agent row.
struct EnterprisePublished {
    std::string enterprise_agent_id;
    std::string enterprise_user_id;
    std::int32_t enterprise_version = 0;
    std::int64_t updated_at = 0;
};

// The link from a parent agent to the agent being written, changed in the same transaction as the
// agent: added (when missing), or every link in which the agent is a member removed.
struct ParentLink {
    enum class Change { none, add, remove_all } change = Change::none;
    std::string parent_agent_id;  // add
};

class AgentRepository {
public:
    virtual ~AgentRepository() = default;
    // A built-in id is refused ("Cannot create builtin agent: <id>"); row, relations and the parent
    // link in one transaction.
    virtual boost::asio::awaitable<common::RepoResult<void>> create(Agent agent, ParentLink parent = {}) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> delete_agent(std::string user_id,
                                                                         std::string agent_id) = 0;
    // Newest first; the window applies when both are given; total counts every row of the user.
    virtual boost::asio::awaitable<common::RepoResult<AgentPage>> list_page(std::string user_id,
                                                                           std::optional<std::uint64_t> offset,
                                                                           std::optional<std::uint64_t> limit) = 0;
    // The row (a custom agent's), its relations and the parent link in one transaction.
    virtual boost::asio::awaitable<common::RepoResult<void>> update(Agent agent, ParentLink parent = {}) = 0;
    virtual boost::asio::awaitable<common::RepoResult<Agent>> get_agent_by_id(std::string user_id,
                                                                             std::string agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<bool>> agent_exists(std::string user_id,
                                                                         std::string agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<bool>> unique_name_exists(
        std::string user_id, std::string unique_name, std::optional<std::string> exclude_agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<std::string>> get_by_unique_name(std::string unique_name) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> remove_mcp_server(
        std::string user_id, std::vector<std::string> mcp_server_ids) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> update_mcp_agent_relations(
        std::string user_id, std::string mcp_server_id, std::vector<std::string> agent_ids,
        std::vector<std::string> all_agent_ids) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> update_agent_mcp_servers(
        std::string user_id, std::string agent_id, std::vector<MCPServer> mcp_servers) = 0;
    virtual boost::asio::awaitable<common::RepoResult<std::int32_t>> add_relation(std::string user_id,
                                                                                 std::string parent_agent_id,
                                                                                 std::string member_agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<std::optional<dal::model::AgentMemberRelation>>> get_relation(
        std::string user_id, std::string parent_agent_id, std::string member_agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> remove_relation(std::string user_id,
                                                                            std::string parent_agent_id,
                                                                            std::string member_agent_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> remove_member_relations(std::string user_id,
                                                                                    std::string agent_id) = 0;
    // The user's agents that may be sub-agents, newest first, with existing members only.
    virtual boost::asio::awaitable<common::RepoResult<std::vector<Agent>>> get_all_sub_agents(std::string user_id) = 0;
    // The built-in agents among `agent_ids`, in that order, with the user's relations.
    virtual boost::asio::awaitable<common::RepoResult<std::vector<Agent>>> list(std::string user_id,
                                                                               std::vector<std::string> agent_ids) = 0;
    // The enterprise columns of the user's row; nothing when there is no row.
    virtual boost::asio::awaitable<common::RepoResult<std::optional<EnterpriseMarks>>> get_enterprise_marks(
        std::string user_id, std::string agent_id) = 0;
    // Writes the four publication columns of the user's row in one transaction; false when the user
    // has no such row.
    virtual boost::asio::awaitable<common::RepoResult<bool>> mark_enterprise_published(
        std::string user_id, std::string agent_id, EnterprisePublished published) = 0;
};

class AgentRepositoryImpl final : public AgentRepository {
public:
    explicit AgentRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<common::RepoResult<void>> create(Agent agent, ParentLink parent = {}) override;
    boost::asio::awaitable<common::RepoResult<void>> delete_agent(std::string user_id, std::string agent_id) override;
    boost::asio::awaitable<common::RepoResult<AgentPage>> list_page(std::string user_id,
                                                                   std::optional<std::uint64_t> offset,
                                                                   std::optional<std::uint64_t> limit) override;
    boost::asio::awaitable<common::RepoResult<void>> update(Agent agent, ParentLink parent = {}) override;
    boost::asio::awaitable<common::RepoResult<Agent>> get_agent_by_id(std::string user_id,
                                                                     std::string agent_id) override;
    boost::asio::awaitable<common::RepoResult<bool>> agent_exists(std::string user_id, std::string agent_id) override;
    boost::asio::awaitable<common::RepoResult<bool>> unique_name_exists(
        std::string user_id, std::string unique_name, std::optional<std::string> exclude_agent_id) override;
    boost::asio::awaitable<common::RepoResult<std::string>> get_by_unique_name(std::string unique_name) override;
    boost::asio::awaitable<common::RepoResult<void>> remove_mcp_server(std::string user_id,
                                                                      std::vector<std::string> mcp_server_ids) override;
    boost::asio::awaitable<common::RepoResult<void>> update_mcp_agent_relations(
        std::string user_id, std::string mcp_server_id, std::vector<std::string> agent_ids,
        std::vector<std::string> all_agent_ids) override;
    boost::asio::awaitable<common::RepoResult<void>> update_agent_mcp_servers(
        std::string user_id, std::string agent_id, std::vector<MCPServer> mcp_servers) override;
    boost::asio::awaitable<common::RepoResult<std::int32_t>> add_relation(std::string user_id,
                                                                         std::string parent_agent_id,
                                                                         std::string member_agent_id) override;
    boost::asio::awaitable<common::RepoResult<std::optional<dal::model::AgentMemberRelation>>> get_relation(
        std::string user_id, std::string parent_agent_id, std::string member_agent_id) override;
    boost::asio::awaitable<common::RepoResult<void>> remove_relation(std::string user_id, std::string parent_agent_id,
                                                                    std::string member_agent_id) override;
    boost::asio::awaitable<common::RepoResult<void>> remove_member_relations(std::string user_id,
                                                                            std::string agent_id) override;
    boost::asio::awaitable<common::RepoResult<std::vector<Agent>>> get_all_sub_agents(std::string user_id) override;
    boost::asio::awaitable<common::RepoResult<std::vector<Agent>>> list(std::string user_id,
                                                                       std::vector<std::string> agent_ids) override;
    boost::asio::awaitable<common::RepoResult<std::optional<EnterpriseMarks>>> get_enterprise_marks(
        std::string user_id, std::string agent_id) override;
    boost::asio::awaitable<common::RepoResult<bool>> mark_enterprise_published(std::string user_id,
                                                                              std::string agent_id,
                                                                              EnterprisePublished published) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::agent
