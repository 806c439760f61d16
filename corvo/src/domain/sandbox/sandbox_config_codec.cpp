#include "domain/sandbox/sandbox_config.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::sandbox_config::UserFilesystemConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::sandbox_config::UserNetworkConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::sandbox_config::UserSandboxConfig);
