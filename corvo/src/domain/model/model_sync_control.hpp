#pragma once
// Control of the model-information sync loop. The loop fills the slot when it starts; until then
// it is empty and control messages have nowhere to go.

#include "corvo/base/queue.hpp"

#include <mutex>
#include <optional>

namespace corvo::model {

enum class ModelSyncCommand { pause_model_sync, resume_model_sync };

struct ModelSyncControl {
    std::mutex m;
    std::optional<base::AsyncQueue<ModelSyncCommand>::Sender> sender;
};

ModelSyncControl& model_sync_control();

}  // namespace corvo::model
