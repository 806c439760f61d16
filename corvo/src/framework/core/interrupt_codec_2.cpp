// The codec of the records of interrupt.hpp, compiled once here (part 2).
#include "framework/core/interrupt.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::interrupt_reason::ToolConfirm);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::interrupt_reason::RetryWithFallbackModel);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::interrupt_reason::RetryWithResumeModel);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::Interrupt);
