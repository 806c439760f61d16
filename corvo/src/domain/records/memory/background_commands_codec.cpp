// The codec of the records of background_commands.hpp, compiled once here.
#include "domain/records/memory/background_commands.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::MemoryCommandInfo);
