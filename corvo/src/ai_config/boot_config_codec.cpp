// The codec of the records of boot_config.hpp, compiled once here.
#include "ai_config/boot_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::AgentMiscConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::AgentConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::CKGConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::WSConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::Quenby);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::Drelm);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::PyloxConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::BootUserInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::GlimboConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ai_config::BootConfig);
