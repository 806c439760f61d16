// The relay's messages over arbitrary text: the JSON-RPC reader, the params of "sse.open" and the
// GetPending answer must not crash, and a model request's body, taken as the bytes received, must
// be one JSON value equal to the body the parser read.
#include "infrastructure/relay_tunnel/relay_records.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace bj = boost::json;

const bj::value* body_of(const bj::value& params) {
    const bj::value* level = &params;
    const std::pair<std::string_view, std::size_t> steps[] = {{"payload", 0}, {"http", 0}, {"body", 4}};
    for (const auto& [key, index] : steps) {
        if (const auto* o = level->if_object()) {
            level = o->if_contains(key);
        } else if (const auto* a = level->if_array()) {
            level = index < a->size() ? &(*a)[index] : nullptr;
        } else {
            level = nullptr;
        }
        if (!level) return nullptr;
    }
    return level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto pending = corvo::relay::decode_get_pending(text)) {
        if (pending->params_texts.size() != pending->response.requests.size()) std::abort();
    }
    auto received = corvo::relay::decode_message(text);
    if (!received) return 0;
    auto params = corvo::relay::decode_sse_open_params(received->message.params, received->params_text);
    if (!params || !params->payload.http.body) return 0;
    boost::system::error_code ec;
    bj::value raw = bj::parse(params->payload.http.body->text, ec);
    const bj::value* parsed = body_of(received->message.params);
    if (ec || !parsed || raw != *parsed) std::abort();
    return 0;
}
