// The codec of the records of render_cache.hpp, compiled once here.
#include "domain/agent_v3/types/render_cache.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::RenderResult);
