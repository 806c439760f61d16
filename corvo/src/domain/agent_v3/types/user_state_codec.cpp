// The codec of the records of user_state.hpp, compiled once here.
#include "domain/agent_v3/types/user_state.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::FallbackModelReplanState);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::ToolChoiceToolItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::ToolChoiceFullMode);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::ImageInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::UserState);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::UserState, UserState);
