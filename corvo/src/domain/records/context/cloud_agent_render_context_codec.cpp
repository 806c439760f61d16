// The codec of the records of cloud_agent_render_context.hpp, compiled once here.
#include "domain/records/context/cloud_agent_render_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CloudAgentRenderContext);
