#include "infrastructure/adapter/ide_command/integration_records.hpp"

namespace corvo::ide_command {

boost::json::value model_facing_json(const SupabaseProject& project) {
    auto v = json::encode(project);
    v.get_object().erase("service_role_key");
    return v;
}

boost::json::value model_facing_json(const StripePaymentStore& store) {
    auto v = json::encode(store);
    v.get_object().erase("stripeSk");
    return v;
}

}  // namespace corvo::ide_command
