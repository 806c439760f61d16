// The codec of the records of system_diagnosis_service.hpp, compiled once here.
#include "domain/system_diagnosis/system_diagnosis_service.hpp"

// These lines mirror the extern declarations at the end of the header; a record added to that list
// needs its instantiation here too.
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::ProcessInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::DiskInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::CommandSchema);
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::UnresponsiveExtensionInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::SystemDiagnosisReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::system_diagnosis::DiagnosisToolCall);
