#pragma once
// The interaction-flow service as the file-diff resolver uses it: the IDE's file diff of the
// workspace. Until the service lands, its stand-in fails.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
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

class UnavailableInteractionFlowService final : public InteractionFlowService {
public:
    boost::asio::awaitable<std::expected<FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext context) const override;
};

}  // namespace corvo::interaction_flow
