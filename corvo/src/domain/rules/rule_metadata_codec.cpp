// The codec of the records of rule_metadata.hpp, compiled once here.
#include "domain/rules/rule_metadata.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::rules::RuleMetadata);
