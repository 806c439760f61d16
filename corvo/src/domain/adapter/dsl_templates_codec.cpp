// The codec of the records of dsl_templates.hpp, compiled once here.
#include "domain/adapter/dsl_templates.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DSLAgentTemplate);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::GetDSLAgentTemplatesResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::WebUIFiles);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::FetchWebUIFilesResponse);
