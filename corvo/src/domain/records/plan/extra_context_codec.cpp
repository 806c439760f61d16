// The codec of the records of extra_context.hpp, compiled once here.
#include "domain/records/plan/extra_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::PendingMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::ExitPlanModeCurrentPlanContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::MultiRulesData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::FileAction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::BrowserUseContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::NotifyUserData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::BackgroundAgentRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::ExtraContext);
