/*
 * Turns a recorded chat request back into the plain text it sealed, taking the sealed text from
 * the JSON body and the pin and time from two headers. When a step fails it yields a bracketed
 * marker, so a comparison in a test fails with the reason in view.
 */
#pragma once
// The message list a raw chat request sealed, opened as the gateway opens it with the shared key.

#include "corvo/base/encoding.hpp"
#include "http/mock_backend.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace corvo::e2e {

inline std::string opened_payload(const http_test::RecordedRequest& r, const std::string& key) {
    auto body = boost::json::parse(r.body);
    const auto* message = body.is_object() ? body.as_object().if_contains("message") : nullptr;
    auto pin_hex = r.header("X-Request-Pin");
    auto at = r.header("X-Requested-At");
    if (!message || !message->is_string() || !pin_hex || !at) return "<not sealed>";
    auto sealed = base::base64_decode(message->as_string());
    auto pin_bytes = base::from_hex(*pin_hex);
    // The size check must come before the copy, because pin holds exactly 8 bytes.
    if (!sealed || !pin_bytes || pin_bytes->size() != 8) return "<bad seal>";
    std::array<unsigned char, 8> pin{};
    std::copy(pin_bytes->begin(), pin_bytes->end(), pin.begin());
    auto text = util::open_payload(*sealed, key, pin, std::stoull(*at));
    return text ? *text : "<not opened>";
}

}  // namespace corvo::e2e
