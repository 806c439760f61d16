#pragma once
// The git worktrees of chat sessions: the IDE creates them, the store keeps one row per worktree,
// and a model names the branch.

#include "domain/chat_session/chat_session_service.hpp"
#include "domain/common/service_error.hpp"
#include "domain/worktree/worktree_repository.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/worktree/worktree_records.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/protocol/reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::model {
class ModelService;
}  // namespace corvo::model

namespace corvo::worktree {

template <class T>
using WorktreeResult = boost::asio::awaitable<std::expected<T, common::ServiceError>>;

class WorktreeService {
public:
    virtual ~WorktreeService() = default;
    virtual WorktreeResult<void> create_worktree_record(WorktreeRecord record) = 0;
    // The session's row with the newest `created_at`, or none.
    virtual WorktreeResult<std::optional<WorktreeRecord>> get_latest_worktree_by_session_id(std::string session_id) = 0;
    virtual WorktreeResult<std::optional<WorktreeRecord>> get_worktree_by_worktree_id(std::string worktree_id) = 0;
    // Every row of the session.
    virtual WorktreeResult<void> update_status_by_session_id(std::string session_id, WorktreeStatus status) = 0;
    // Never fails: without the model's answer the name is "branch-" and a random suffix.
    virtual boost::asio::awaitable<std::string> generate_branch_name(chat::AgentContext context,
                                                                     std::string query) = 0;
    // Asks the IDE for the worktree; a failure is the status the IDE is shown.
    virtual boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>> create_worktree(
        chat::AgentContext context, std::string branch_name) = 0;
    // Marks every row of the session merged; `merged_at` is now when absent.
    virtual WorktreeResult<void> update_worktree_after_merge(std::string session_id, std::string merged_target_branch,
                                                             std::string merged_target_hash,
                                                             std::string merged_source_branch,
                                                             std::string merged_source_hash,
                                                             std::optional<std::int64_t> merged_at) = 0;

    // None when no worktree has that id; a failure is its display text.
    virtual boost::asio::awaitable<std::expected<std::optional<WorktreeRecord>, std::string>> get_worktree_by_id(
        std::string worktree_id);
};

// Until the worktree store is built: no worktree is known, every other operation fails.
class UnavailableWorktreeService : public WorktreeService {
public:
    WorktreeResult<void> create_worktree_record(WorktreeRecord record) override;
    WorktreeResult<std::optional<WorktreeRecord>> get_latest_worktree_by_session_id(std::string session_id) override;
    WorktreeResult<std::optional<WorktreeRecord>> get_worktree_by_worktree_id(std::string worktree_id) override;
    WorktreeResult<void> update_status_by_session_id(std::string session_id, WorktreeStatus status) override;
    boost::asio::awaitable<std::string> generate_branch_name(chat::AgentContext context, std::string query) override;
    boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>> create_worktree(
        chat::AgentContext context, std::string branch_name) override;
    WorktreeResult<void> update_worktree_after_merge(std::string session_id, std::string merged_target_branch,
                                                     std::string merged_target_hash, std::string merged_source_branch,
                                                     std::string merged_source_hash,
                                                     std::optional<std::int64_t> merged_at) override;
};

inline constexpr std::string_view create_worktree_command = "kesto.create.worktree";
inline constexpr std::uint64_t create_worktree_timeout_ms = 30000;

// The IDE's "kesto.create.worktree" exchange.
using CreateWorktreeCall = std::function<boost::asio::awaitable<
    std::expected<ide_command::ToolCommandResponse<WorktreeMetaData>, ide_command::IdeCommandInvokeError>>(
    chat::AgentContext context, CreateWorktreeParams params)>;
// The exchange through the IDE command bridge, waiting at most 30000 ms.
CreateWorktreeCall ide_create_worktree_call();

class WorktreeServiceImpl final : public WorktreeService {
public:
    // Without a model service every branch gets the "branch-" name; `fallback_model` is the model
    // description used when the catalogue has no configuration for branch names.
    WorktreeServiceImpl(std::shared_ptr<WorktreeRepository> repository, std::shared_ptr<model::ModelService> models,
                        model::SharedModelManager* model_manager, model::CustomModel fallback_model,
                        CreateWorktreeCall create_call = {});
    WorktreeResult<void> create_worktree_record(WorktreeRecord record) override;
    WorktreeResult<std::optional<WorktreeRecord>> get_latest_worktree_by_session_id(std::string session_id) override;
    WorktreeResult<std::optional<WorktreeRecord>> get_worktree_by_worktree_id(std::string worktree_id) override;
    WorktreeResult<void> update_status_by_session_id(std::string session_id, WorktreeStatus status) override;
    boost::asio::awaitable<std::string> generate_branch_name(chat::AgentContext context, std::string query) override;
    boost::asio::awaitable<std::expected<WorktreeMetaData, protocol::ErrorResponse>> create_worktree(
        chat::AgentContext context, std::string branch_name) override;
    WorktreeResult<void> update_worktree_after_merge(std::string session_id, std::string merged_target_branch,
                                                     std::string merged_target_hash, std::string merged_source_branch,
                                                     std::string merged_source_hash,
                                                     std::optional<std::int64_t> merged_at) override;

private:
    std::shared_ptr<WorktreeRepository> repository_;
    std::shared_ptr<model::ModelService> models_;
    model::SharedModelManager* model_manager_;
    model::CustomModel fallback_model_;
    CreateWorktreeCall create_call_;
};

// Stores the worktree the IDE made for the context's session (a new id, active, now) and links the
// session to it. Neither failure is returned: each is logged as a warning.
boost::asio::awaitable<WorktreeRecord> record_session_worktree(WorktreeService& worktrees,
                                                               chat_session::ChatSessionService& sessions,
                                                               chat::AgentContext context,
                                                               WorktreeMetaData created);

// 6 characters of A-Z, a-z and 0-9.
std::string random_branch_suffix();

}  // namespace corvo::worktree
