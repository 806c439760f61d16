#include "infrastructure/http/endpoint.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::http::EmptyBody);

namespace corvo::http {

std::string EndpointPath::resolve() const {
    if (field) return current_gateway_config()->config.*field;
    return std::string(text);
}

void detail::open_endpoint_span(base::Span& span, std::string_view target, std::string req) {
    span.record("module", std::string(target));
    if (!req.empty()) span.record("req", std::move(req));
}

}  // namespace corvo::http
