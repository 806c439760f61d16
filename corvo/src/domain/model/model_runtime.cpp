/*
 * Hands out one process-wide ModelSyncControl, made on the first call and never destroyed, so code
 * that runs during exit can still use it.
 */
#include "domain/model/model_sync_control.hpp"

namespace corvo::model {

ModelSyncControl& model_sync_control() {
    static ModelSyncControl* c = new ModelSyncControl();
    return *c;
}

}  // namespace corvo::model
