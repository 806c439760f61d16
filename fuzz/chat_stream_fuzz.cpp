// The chat clients' event reader over arbitrary bytes cut at arbitrary places: it must not crash,
// and with the DeepSeek reading rules the items must not depend on where the bytes were cut. The
// OpenRouter rules drop what arrives with "[DONE]", so only crashes count there.
#include "domain/language_models/chat_stream.hpp"

#include "corvo/base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

using namespace corvo::language_models;

namespace {

std::vector<std::string> read(std::string_view bytes, std::size_t piece, ChatStreamFlavour flavour) {
    ChatEventDecoder decoder(flavour);
    std::deque<llm::LLMStreamItem> items;
    for (std::size_t i = 0; i < bytes.size(); i += piece) decoder.feed(bytes.substr(i, piece), items);
    decoder.finish(items);
    std::vector<std::string> out;
    namespace ev = llm::llm_stream_event;
    for (const auto& item : items) {
        if (!item) {
            out.push_back("error " + item.error().text());
        } else if (const auto* t = std::get_if<ev::Text>(&*item)) {
            out.push_back("text " + t->content.str());
        } else if (const auto* c = std::get_if<ev::ToolCall>(&*item)) {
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
    const std::size_t piece = 1 + data[0] % 23;
    const ChatStreamFlavour deepseek{.show_reasoning = (data[0] & 0x80) != 0, .reasoning_model = true};
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (read(bytes, piece, deepseek) != read(bytes, bytes.size() + 1, deepseek)) std::abort();
    const ChatStreamFlavour open_router{.done_drops_rest = true, .trace_tool_arguments = true};
    (void)read(bytes, piece, open_router);
    return 0;
}
