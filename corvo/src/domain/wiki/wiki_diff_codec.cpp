// The codec of the records of wiki_diff.hpp, compiled once here.
#include "domain/wiki/wiki_diff.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::DiffCacheFileEntry);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::DiffCacheMeta);
