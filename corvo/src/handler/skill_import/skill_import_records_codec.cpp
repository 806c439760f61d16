// The codec of the records of skill_import_records.hpp, compiled once here.
#include "handler/skill_import/skill_import_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExtractSkillZipRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExtractCollectionZipRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::InstallCollectionSkillRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CleanupTempDirRequest);
