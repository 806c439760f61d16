// The codec of the record of repo_meta.hpp, compiled once here.
#include "domain/wiki/repo_meta.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::RepoMeta);
