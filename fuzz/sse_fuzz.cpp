// The event-stream splitter over arbitrary bytes cut at arbitrary places: it must not crash, and
// the events must not depend on where the bytes were cut.
#include "infrastructure/http/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using corvo::http::SseEvent;
using corvo::http::SseParser;

namespace {

std::vector<SseEvent> split(std::string_view bytes, std::size_t piece) {
    SseParser parser;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        parser.feed(bytes.substr(i, piece));
        for (SseEvent e; parser.next(e);) out.push_back(e);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = 1 + data[0] % 17;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (split(bytes, piece) != split(bytes, bytes.size() + 1)) std::abort();
    return 0;
}
