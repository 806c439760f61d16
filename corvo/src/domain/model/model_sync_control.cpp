#include "domain/model/model_sync_control.hpp"

namespace corvo::model {

void ModelSyncControl::offer(ModelSyncMessage message) {
    std::lock_guard lock(m_);
    if (sender_) (void)sender_->try_send(std::move(message));
}

void ModelSyncControl::pause_model_syncing() { offer(PauseModelSync{}); }

void ModelSyncControl::forward_sync_context(chat::AgentContext context) { offer(std::move(context)); }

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

}  // namespace corvo::model
