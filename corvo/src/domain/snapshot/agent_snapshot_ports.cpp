// The IDE side of the snapshot service, and the service that records nothing.
#include "domain/snapshot/agent_snapshot_service_impl.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/ide_command/typed_commands.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::AiTouchedFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::FileDiff);

namespace corvo::snapshot {

namespace asio = boost::asio;

asio::awaitable<std::expected<bool, std::string>> IdeSnapshotCommands::file_path_sensitive(chat::AgentContext context) {
    auto answer = co_await ide_command::invoke_file_path_sensitive_command(std::move(context));
    if (!answer) co_return std::unexpected(answer.error().display());
    co_return answer->data.sensitive;
}

asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>> IdeSnapshotCommands::read_files(
    chat::AgentContext context, std::vector<std::string> paths) {
    co_return co_await ide_command::batch_invoke_view_file_command(std::move(context), std::move(paths));
}

asio::awaitable<std::expected<bool, std::string>> IdeSnapshotCommands::clean_up_enabled(chat::AgentContext context) {
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context));
    if (!config) co_return std::unexpected(config.error().display());
    co_return config->kesto_app.snapshot_clean_up.enable;
}

// ---- the service that records nothing ----

AgentSnapshotResult<CreateVersionResult> UnavailableAgentSnapshotService::create_new_version(chat::AgentContext,
                                                                                             std::string, std::string,
                                                                                             std::string message_id) {
    co_return CreateVersionResult{std::move(message_id), util::UtcDateTime::now()};
}
asio::awaitable<void> UnavailableAgentSnapshotService::chat_turn_finish(chat::AgentContext, std::string, std::string,
                                                                        std::string) {
    co_return;
}
AgentSnapshotResult<void> UnavailableAgentSnapshotService::update_snapshot(chat::AgentContext, UpdateSnapshotRequest) {
    co_return std::expected<void, AgentSnapshotError>();
}
AgentSnapshotResult<void> UnavailableAgentSnapshotService::clean_up_snapshot(CleanUpSnapshot) {
    co_return std::expected<void, AgentSnapshotError>();
}
asio::awaitable<void> UnavailableAgentSnapshotService::rollback_snapshot_v2(chat::AgentContext, std::string,
                                                                            std::string, std::string, std::string) {
    co_return;
}
AgentSnapshotResult<SnapshotRevertResult> UnavailableAgentSnapshotService::revert_check(chat::AgentContext,
                                                                                        SnapshotRevertInfo) {
    co_return std::unexpected(AgentSnapshotError::not_found());
}
AgentSnapshotResult<SnapshotRevertResult> UnavailableAgentSnapshotService::revert(chat::AgentContext,
                                                                                  SnapshotRevertInfo) {
    co_return std::unexpected(AgentSnapshotError::not_found());
}
AgentSnapshotResult<SnapshotRevertResult> UnavailableAgentSnapshotService::revert_internal(chat::AgentContext,
                                                                                           SnapshotRevertInfo, bool) {
    co_return std::unexpected(AgentSnapshotError::not_found());
}
AgentSnapshotResult<SnapshotReviewResult> UnavailableAgentSnapshotService::review(SnapshotFileReview) {
    co_return std::unexpected(AgentSnapshotError::not_found());
}
AgentSnapshotResult<std::map<std::string, std::string>> UnavailableAgentSnapshotService::get_snapshot_id_by_message_ids(
    std::vector<std::string>, std::string, std::string) {
    co_return std::map<std::string, std::string>();
}
AgentSnapshotResult<std::vector<DiffFileInfo>> UnavailableAgentSnapshotService::get_file_list(chat::AgentContext,
                                                                                              SnapshotFileListInfo) {
    co_return std::unexpected(AgentSnapshotError::not_found());
}
AgentSnapshotResult<void> UnavailableAgentSnapshotService::delete_snapshot_by_msg_ids(std::string,
                                                                                      std::vector<std::string>,
                                                                                      std::string) {
    co_return std::expected<void, AgentSnapshotError>();
}
AgentSnapshotResult<std::vector<FileDiff>> UnavailableAgentSnapshotService::get_message_ai_edit_file_diff_list(
    std::string, std::string, std::string, std::optional<std::vector<std::string>>) {
    co_return std::vector<FileDiff>();
}
AgentSnapshotResult<std::vector<AiTouchedFile>> UnavailableAgentSnapshotService::get_session_ai_touched_files(
    std::string, std::string, std::optional<std::string>, std::uint32_t, std::uint32_t) {
    co_return std::vector<AiTouchedFile>();
}
asio::awaitable<bool> UnavailableAgentSnapshotService::clean_up_switch(chat::AgentContext) { co_return false; }
asio::awaitable<void> UnavailableAgentSnapshotService::clean_up_snapshot_v2(std::vector<std::string>) { co_return; }
AgentSnapshotResult<std::vector<std::string>> UnavailableAgentSnapshotService::get_session_ids_with_snapshot(
    chat::AgentContext, std::string, std::vector<std::string>) {
    co_return std::vector<std::string>();
}

}  // namespace corvo::snapshot
