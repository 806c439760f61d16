#pragma once
// Control of the background model information sync. While its task runs, the control holds the
// sending end of the task's queue; otherwise it is empty and messages are dropped. A pause (the
// user logged out) cancels the running sync, so no fetch goes out with a signed-out token; a
// forwarded context resumes a sync that a pause cut short, once the boot configuration shows its
// user signed in. Start-up makes one control and hands it to the sync and to the boot
// configuration watcher.

#include "corvo/base/queue.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <mutex>
#include <optional>
#include <variant>

namespace corvo::model {

struct PauseModelSync {};
// Sent by the task itself: its running sync has ended, or it is asked to end.
struct ModelSyncFinished {};
struct StopModelSync {};

using ModelSyncMessage = std::variant<PauseModelSync, chat::AgentContext, ModelSyncFinished, StopModelSync>;

class ModelSyncControl {
public:
    using Sender = base::AsyncQueue<ModelSyncMessage>::Sender;

    // Each sends without waiting when a task listens, or drops the message.
    void pause_model_syncing();
    // Drops a context whose user the boot configuration does not show signed in as it comes.
    void forward_sync_context(chat::AgentContext context);

    // The task's side: it listens from its start until it ends.
    void listen(Sender sender);
    void stop_listening();
    bool listening() const;

private:
    void offer(ModelSyncMessage message);

    mutable std::mutex m_;
    std::optional<Sender> sender_;
};

// True when the boot configuration shows the context's user signed in now. A request that reaches
// us after a log-out still carries the signed-out token.
bool signed_in_as(const chat::AgentContext& context);

}  // namespace corvo::model
