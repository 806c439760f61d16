// The Bedrock event-stream frame decoder over arbitrary bytes cut at arbitrary places: it must not
// crash, must not depend on where the bytes were cut, and must stop for good at its first fault.
#include "infrastructure/llm_client/aws_event_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using corvo::llm_client::EventStreamDecoder;

namespace {

struct Outcome {
    std::vector<std::string> payloads;
    std::string fault;
};

Outcome decode(std::string_view bytes, std::size_t piece) {
    EventStreamDecoder decoder;
    Outcome out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        decoder.feed(bytes.substr(i, piece));
        for (;;) {
            auto next = decoder.next();
            if (!next) {
                out.fault = next.error().text;
                return out;
            }
            if (!*next) break;
            out.payloads.emplace_back((*next)->payload);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = 1 + data[0] % 23;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    Outcome whole = decode(bytes, bytes.size() + 1);
    Outcome cut = decode(bytes, piece);
    if (whole.payloads != cut.payloads || whole.fault != cut.fault) std::abort();
    return 0;
}
