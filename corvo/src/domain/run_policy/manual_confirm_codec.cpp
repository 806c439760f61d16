/*
 * Emits the JSON record code of ManualConfirmInfo that the header declares extern.
 */
#include "domain/run_policy/manual_confirm.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::ManualConfirmInfo);
