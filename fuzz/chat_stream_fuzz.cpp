// The chat clients' reading of a streamed reply over arbitrary bytes cut at arbitrary places: the
// events, each provider's parse-event operation and the fold into framework events. It must not
// crash, and the items must not depend on where the bytes were cut.
#include "domain/language_models/chat_stream.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/llm_client/providers.hpp"

#include "corvo/base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

using namespace corvo::language_models;
namespace lc = corvo::llm_client;

namespace {

using Parse = lc::Chunks (*)(std::string_view, std::string_view);

// Flattens each folded item into one line of text, so that two runs over the same bytes can be
// compared as plain vectors. `piece` must be at least 1, or the feeding loop would never advance.
std::vector<std::string> read(std::string_view bytes, std::size_t piece, Parse parse, ChatStreamFlavour flavour) {
    corvo::http::SseParser events;
    corvo::http::SseEvent event;
    ChunkEventFolder folder(flavour);
    std::deque<llm::LLMStreamItem> items;
    // One piece may complete several events and one event may parse into several chunks, so this
    // empties the parser before more bytes are fed. An event without a name is parsed as
    // "message".
    auto drain = [&] {
        while (events.next(event))
            for (auto& chunk : parse(event.event.empty() ? std::string_view("message") : event.event, event.data))
                folder.fold(std::move(chunk), items);
    };
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        events.feed(bytes.substr(i, piece));
        drain();
    }
    // Draining again after the end of input picks up whatever the parser yields only once it is
    // told that no more bytes follow.
    events.finish();
    drain();
    std::vector<std::string> out;
    namespace ev = llm::llm_stream_event;
    for (const auto& item : items) {
        if (!item) {
            out.push_back("error " + item.error().text());
        } else if (const auto* t = std::get_if<ev::Text>(&*item)) {
            out.push_back("text " + t->content.str());
        } else if (const auto* c = std::get_if<ev::ToolCall>(&*item)) {
            // The index is part of the line, so calls that differ only in their position still
            // compare unequal.
            out.push_back("call " + c->tool_call.id + " " + c->tool_call.function.name + " " +
                          boost::json::serialize(c->tool_call.function.arguments) + " " +
                          std::to_string(c->tool_call.index));
        } else {
            out.push_back("finish");
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        corvo::base::logger().set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    // The first byte sets both the piece size, 1 to 23, and the reasoning flag: 0x80 is 128, 128 %
    // 23 is 13, so pieces hold 14 bytes and reasoning is shown.
    const std::size_t piece = 1 + data[0] % 23;
    const ChatStreamFlavour deepseek{.show_reasoning = (data[0] & 0x80) != 0, .reasoning_model = true};
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A piece one longer than the input feeds everything at once, as the uncut reference.
    if (read(bytes, piece, lc::deepseek::parse_event, deepseek) !=
        read(bytes, bytes.size() + 1, lc::deepseek::parse_event, deepseek))
        std::abort();
    if (read(bytes, piece, lc::openrouter::parse_event, {}) !=
        read(bytes, bytes.size() + 1, lc::openrouter::parse_event, {}))
        std::abort();
    return 0;
}
