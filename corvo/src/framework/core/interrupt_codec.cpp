// The codec of the records of interrupt.hpp, compiled once here (part 1).
#include "framework/core/interrupt.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::user_action_payload::ToolModifyParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::UserAction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::Question);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::PlanRetryDrelmEventParams);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::core::UserActionPayload, UserActionPayload);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::core::InterruptReason, InterruptReason);
