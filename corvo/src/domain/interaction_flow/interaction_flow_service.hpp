#pragma once
// The interaction-flow service as the file-diff resolver uses it: the IDE's file diff of the
// workspace, reduced to the deleted files and the diffs of the modified ones.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "infrastructure/adapter/ide_command/tool/file_diff_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::interaction_flow {

struct FileDiffSummary {
    std::vector<context::FileChangeInfo> modified;
    std::vector<std::string> deleted;
};

class InteractionFlowService {
public:
    virtual ~InteractionFlowService() = default;
    // Failure: the error's display text.
    virtual boost::asio::awaitable<std::expected<FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext context) const = 0;
};

// Deleted entries give their path, modified ones their path and diff, in the IDE's order; the
// others are skipped.
FileDiffSummary summarize_file_diffs(const std::vector<ide_command::AIFileDiffResult>& diffs);

// Asks the IDE ("projectId": the context's project, or "") within 60 s.
class InteractionFlowServiceImpl final : public InteractionFlowService {
public:
    boost::asio::awaitable<std::expected<FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext context) const override;
};

// The summary for a turn's context, or nothing when the service failed (logged as a warning);
// reports "KestoCorvoFileChangesSummary" with its duration and the number of changed files.
boost::asio::awaitable<std::optional<FileDiffSummary>> get_file_diff_summary(std::shared_ptr<const InteractionFlowService> service,
                                                                             chat::AgentContext context);

// The turn context with its changed files: kept when it already lists some, else filled with the
// summary (an empty one included); unchanged when the service failed. Never fails.
boost::asio::awaitable<context::Context> file_changes_context(std::shared_ptr<const InteractionFlowService> service,
                                                              context::Context turn, chat::AgentContext agent);

class UnavailableInteractionFlowService final : public InteractionFlowService {
public:
    boost::asio::awaitable<std::expected<FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext context) const override;
};

}  // namespace corvo::interaction_flow
