// The codec of the records of notify_button.hpp, compiled once here.
#include "domain/records/commercial/notify_button.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::NotifyButton);
CORVO_JSON_RECORD_INSTANTIATE(corvo::commercial::NotifyUsageEvent);
