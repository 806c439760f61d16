// The codec of the records of integration_records.hpp, compiled once here (part 2).
#include "infrastructure/adapter/ide_command/integration_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::DeployResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SupabaseProject);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::StripePriceInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::StripeProduct);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::StripePaymentStore);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SupabaseResponse);
