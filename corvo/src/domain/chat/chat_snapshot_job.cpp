#include "domain/chat/chat_snapshot_job.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/chat/chat_service_tasks.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace corvo::chat {

namespace {

std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

boost::asio::awaitable<void> session_snapshot_job(SessionSnapshotJob job, TurnTaskCompleter done) {
    if (job.agent_type == agent_v3::AgentType::inline_chat) {
        done.finish(std::string("Ok(())"));
        co_return;
    }
    auto listed = co_await job.sessions->get_multi_by_project_id(job.project_id, ChatSessionType::side_chat, std::nullopt);
    if (!listed) {
        done.finish(std::unexpected(listed.error().display()));
        co_return;
    }
    std::vector<std::string> all_ids;
    all_ids.reserve(listed->size());
    for (const auto& session : *listed) all_ids.push_back(session.session_id);
    const std::vector<std::string> recent_ids(all_ids.begin(),
                                              all_ids.begin() + std::min(all_ids.size(), recent_snapshot_sessions));
    CORVO_LOG_INFO("[ChatService] project: {}, recently used sessions: {}", job.project_id, quoted_list(recent_ids));

    auto marked = co_await job.messages->set_not_revertible_for_outdated_messages(job.user_message_id, all_ids, recent_ids);
    if (!marked) {
        done.finish(std::unexpected(marked.error().display()));
        co_return;
    }

    if (co_await job.snapshots->clean_up_switch(job.context)) {
        auto with_snapshot = co_await job.snapshots->get_session_ids_with_snapshot(job.context, job.project_id, all_ids);
        if (!with_snapshot) {
            done.finish(std::unexpected(with_snapshot.error().text()));
            co_return;
        }
        CORVO_LOG_INFO("[ChatService] project: {}, session_ids_with_snapshot: {}, len={}", job.project_id,
                       quoted_list(*with_snapshot), with_snapshot->size());
        const bool all_recent_have_snapshots =
            std::all_of(recent_ids.begin(), recent_ids.end(), [&](const auto& id) { return contains(*with_snapshot, id); });
        if (all_recent_have_snapshots) {
            if (auto base = job.snapshots->snapshot_base_directory()) {
                const auto repository = *base / job.project_id / "v2";
                std::error_code ec;
                if (std::filesystem::exists(repository, ec) && job.background)
                    job.background->spawn(remove_snapshot_repo_task(repository));
            }
        }
        std::vector<std::string> remaining;
        for (const auto& id : *with_snapshot)
            if (!contains(recent_ids, id)) remaining.push_back(id);
        CORVO_LOG_INFO("[ChatService] project: {}, session_ids_with_snapshot after filter: {}, len={}", job.project_id,
                       quoted_list(remaining), remaining.size());
        std::vector<std::string> oldest;
        if (!remaining.empty()) oldest.push_back(*std::min_element(remaining.begin(), remaining.end()));
        CORVO_LOG_INFO("[ChatService] project: {}, session_ids_with_snapshot after min: {}", job.project_id,
                       quoted_list(oldest));
        co_await job.snapshots->clean_up_snapshot_v2(std::move(oldest));
    }

    auto made = co_await job.snapshots->create_new_version(job.context, job.session_id, job.project_id,
                                                           job.user_message_id);
    if (!made) {
        CORVO_LOG_ERROR("[ChatService] create snapshot error: {}", made.error().text());
        done.finish(std::unexpected(made.error().text()));
    } else {
        done.finish(std::string("Ok(())"));
    }
}

}  // namespace corvo::chat
