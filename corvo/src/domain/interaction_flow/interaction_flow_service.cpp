#include "domain/interaction_flow/interaction_flow_service.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

namespace corvo::interaction_flow {

namespace bj = boost::json;

FileDiffSummary summarize_file_diffs(const std::vector<ide_command::AIFileDiffResult>& diffs) {
    FileDiffSummary summary;
    for (const auto& d : diffs) {
        if (d.status == ide_command::AIFileDiffStatus::deleted) {
            summary.deleted.push_back(d.file_path);
        } else if (d.status == ide_command::AIFileDiffStatus::modified) {
            context::FileChangeInfo info;
            info.file_path = d.file_path;
            info.content_snippet = d.diff;
            summary.modified.push_back(std::move(info));
        }
    }
    return summary;
}

boost::asio::awaitable<std::expected<FileDiffSummary, std::string>>
InteractionFlowServiceImpl::invoke_get_file_diff_command(chat::AgentContext context) const {
    CORVO_LOG_INFO("[InteractionFlowService] calling invoke_get_file_diff_command()");
    auto reply = co_await ide_command::invoke_get_file_diff_command(std::move(context));
    if (!reply) {
        const std::string text = reply.error().display();
        CORVO_LOG_ERROR("[InteractionFlowService] invoke_get_file_diff_command() failed: {}", text);
        co_return std::unexpected("Interaction Flow Service Failed to get file diff: " + text);
    }
    auto summary = summarize_file_diffs(reply->data);
    CORVO_LOG_INFO("[InteractionFlowService] summary generated: deleted={}, modified={}", summary.deleted.size(),
                   summary.modified.size());
    co_return summary;
}

boost::asio::awaitable<std::optional<FileDiffSummary>> get_file_diff_summary(std::shared_ptr<const InteractionFlowService> service,
                                                                             chat::AgentContext context) {
    telemetry::DrelmEvent event;
    const auto drelm = telemetry::drelm_context_of(context);
    if (!service) co_return std::nullopt;
    auto summary = co_await service->invoke_get_file_diff_command(std::move(context));
    if (!summary) {
        CORVO_LOG_WARN("[InteractionFlowModelAdapter] Failed to get file diff summary from interaction_flow: {}",
                       summary.error());
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("[InteractionFlowModelAdapter] get_file_diff_summary success: deleted={}, modified={}",
                   summary->deleted.size(), summary->modified.size());
    const auto elapsed = telemetry::drelm_cost_time(event.start(), std::chrono::steady_clock::now());
    bj::object metrics{{"duration", elapsed},
                       {"changed_files", summary->deleted.size() + summary->modified.size()}};
    telemetry::end_drelm_event_with_metrics(std::move(event), drelm,
                                            telemetry::DrelmEventName::free_text("KestoCorvoFileChangesSummary"),
                                            bj::object{}, bj::value(std::move(metrics)));
    co_return std::move(*summary);
}

boost::asio::awaitable<context::Context> file_changes_context(std::shared_ptr<const InteractionFlowService> service,
                                                              context::Context turn, chat::AgentContext agent) {
    if (const auto& held = turn.file_changes_context;
        held && (!held->update_files_summary.empty() || !held->delete_files_summary.empty())) {
        CORVO_LOG_INFO("[InteractionFlowModelAdapter] file_changes_context already exists ({} modified, {} deleted), "
                       "skipping fetch",
                       held->update_files_summary.size(), held->delete_files_summary.size());
        co_return turn;
    }
    auto summary = co_await get_file_diff_summary(std::move(service), std::move(agent));
    if (!summary) {
        CORVO_LOG_INFO("[InteractionFlowModelAdapter] no file changes detected or failed to get summary");
        co_return turn;
    }
    CORVO_LOG_INFO("[InteractionFlowModelAdapter] file changes detected: deleted={}, modified={}",
                   summary->deleted.size(), summary->modified.size());
    turn.file_changes_context = context::FilesChangesContext{std::move(summary->deleted), std::move(summary->modified)};
    co_return turn;
}

boost::asio::awaitable<std::expected<FileDiffSummary, std::string>>
UnavailableInteractionFlowService::invoke_get_file_diff_command(chat::AgentContext) const {
    co_return std::unexpected(std::string("interaction flow service unavailable"));
}

}  // namespace corvo::interaction_flow
