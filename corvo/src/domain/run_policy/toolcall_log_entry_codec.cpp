#include "domain/run_policy/toolcall_log_entry.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::run_policy::ToolcallLogEntry);
