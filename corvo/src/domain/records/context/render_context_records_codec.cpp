// The codec of the records of render_context_records.hpp, compiled once here (part 1).
#include "domain/records/context/render_context_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CodeCurrentEditor);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::TerminalSelection);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::BrowserCodeVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::LogMessageVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ExternalDocument);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::PythonEnv);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CodeLanguageEnvironment);
