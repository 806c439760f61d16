#pragma once
// Control of the background model information sync. While its task runs, the slot holds the
// sending end of the task's queue; otherwise it is empty and messages are dropped. A pause (the
// user logged out) cancels the running sync, so no fetch goes out with a signed-out token; a
// forwarded context resumes a sync that a pause cut short, once the boot configuration shows its
// user signed in.

#include "corvo/base/queue.hpp"
#include "domain/chat/agent_context.hpp"

#include <mutex>
#include <optional>
#include <variant>

namespace corvo::model {

struct PauseModelSync {};
// Sent by the task itself: its running sync has ended, or it is asked to end.
struct ModelSyncFinished {};
struct StopModelSync {};

using ModelSyncMessage = std::variant<PauseModelSync, chat::AgentContext, ModelSyncFinished, StopModelSync>;

struct ModelSyncControl {
    std::mutex m;
    std::optional<base::AsyncQueue<ModelSyncMessage>::Sender> sender;
};

ModelSyncControl& model_sync_control();

// Each sends without waiting when a sender is in the slot, or drops the message.
void pause_model_syncing();
void forward_sync_context(chat::AgentContext context);

}  // namespace corvo::model
