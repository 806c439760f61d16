#include "domain/model/model_sync_control.hpp"

#include "ai_config/source.hpp"

namespace corvo::model {

void ModelSyncControl::offer(ModelSyncMessage message) {
    std::lock_guard lock(m_);
    if (sender_) (void)sender_->try_send(std::move(message));
}

void ModelSyncControl::pause_model_syncing() { offer(PauseModelSync{}); }

// Judged here, not when the task reads it: a request made while nobody was signed in must not
// resume the sync with its token once a log-in lands before the task gets to it.
void ModelSyncControl::forward_sync_context(chat::AgentContext context) {
    if (!signed_in_as(context)) return;
    offer(std::move(context));
}

void ModelSyncControl::listen(Sender sender) {
    std::lock_guard lock(m_);
    sender_ = std::move(sender);
}

void ModelSyncControl::stop_listening() {
    std::lock_guard lock(m_);
    sender_.reset();
}

bool ModelSyncControl::listening() const {
    std::lock_guard lock(m_);
    return sender_.has_value();
}

bool signed_in_as(const chat::AgentContext& context) {
    const auto boot = ai_config::get_boot_config();
    return boot.user_info && boot.user_info->user_id == context.user_info.user_id;
}

}  // namespace corvo::model
