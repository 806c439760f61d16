// The v3 model client's event processor over arbitrary sequences of raw events (outputs with text,
// reasoning and tool-call deltas of several indices, usage, queue, error and done events), with
// native calls on or off and the other switches from the input. It must never crash; a tool call's
// arguments are always a JSON value that writes back; an error ends the answer.
#include "domain/agent_v3/llm_provider/event_processor.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace corvo;
using namespace corvo::agent_v3::llm_provider;

namespace {

// A step that reads nothing: text mode then gives no call, only the stream's end.
class NoTextMode final : public TextModeStep {
public:
    // The text's length alone picks the outcome, so an input replays the same way: lengths 0, 3
    // and 6 fail, while length 4 answers with the text and an empty arguments object.
    boost::asio::awaitable<std::expected<TextModeCall, agent_v3::TaskError>> run(std::string text, bool) override {
        if (text.size() % 3 == 0) co_return std::unexpected(agent_v3::TaskError::of(agent_v3::TaskError::Kind::LLMInvalidJSONShouldFixError, text));
        TextModeCall call;
        call.answer = text;
        call.arguments = boost::json::object();
        co_return call;
    }
};

// A cursor over bytes it does not own; they must outlive it and its copies.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    // Past the end this gives 0 and stays put, so an event cut short is filled with zeros and
    // empty texts.
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // The first byte sets a length of 0 to 23, so 30 asks for 6. Without the empty() check a short
    // input would be padded with NUL characters.
    std::string text() {
        const std::size_t n = byte() % 24;
        std::string out;
        while (out.size() < n && !empty()) out.push_back(static_cast<char>(byte()));
        return out;
    }
};

// The reader is taken by value so that the coroutine keeps its own copy after the caller's
// temporary is gone.
boost::asio::awaitable<void> drive(Reader in) {
    ProcessorFlags flags;
    const std::uint8_t switches = in.byte();
    flags.native = switches & 1;
    flags.placeholder_tool_sent = switches & 2;
    flags.tool_choice_check = switches & 4;
    flags.ignore_queue_events = switches & 8;
    flags.use_original_tool_call_id = switches & 16;
    EventProcessor processor(flags, std::make_shared<NoTextMode>());
    // Each pass reads at least the selector byte, so the loop ends.
    while (!in.empty()) {
        adapter::LLMStreamEvent event;
        switch (in.byte() % 7) {
            case 0:
            case 1: {
                adapter::OutputEvent output;
                output.response = in.text();
                if (in.byte() & 1) output.reasoning_content = in.text();
                const int deltas = in.byte() % 3;
                // With no deltas the list stays absent instead of empty; the push_back below needs
                // it present.
                if (deltas) output.tool_calls.emplace();
                for (int i = 0; i < deltas; ++i) {
                    adapter::OutputEventToolCall d;
                    // Indices 0 to 3 are drawn separately for each delta, so they may repeat, skip
                    // or go backwards, within one event and across events.
                    d.index = in.byte() % 4;
                    d.id = in.text();
                    d.type = (in.byte() & 1) ? "custom" : "function";
                    d.function_call.name = in.text();
                    d.function_call.arguments = in.text();
                    output.tool_calls->push_back(std::move(d));
                }
                event = std::move(output);
                break;
            }
            case 2: {
                adapter::TokenUsageEvent usage;
                usage.completion_tokens = in.byte();
                usage.reasoning_tokens = in.byte();
                event = usage;
                break;
            }
            case 3: event = adapter::QueueBeginEvent{in.text(), in.byte(), std::nullopt, std::nullopt}; break;
            case 4: event = adapter::QueueEndEvent{in.text(), std::nullopt, std::nullopt}; break;
            // Braces evaluate left to right, which fixes the order of reads. An odd flag byte
            // gives 4410 and reads no code byte; an even one takes a code of 0 to 255 from the
            // next.
            case 5: event = adapter::ErrorEvent{in.text(), (in.byte() & 1) ? 4410 : in.byte(), in.text(), std::nullopt}; break;
            default: event = adapter::DoneEvent{"stop"}; break;
        }
        auto processing = processor.process(std::move(event));
        auto out = co_await std::move(processing);
        // A failure ends the run with the remaining input unread; a done event alone does not stop
        // the loop.
        if (!out) co_return;
        for (const auto& e : *out)
            if (const auto* call = std::get_if<framework::llm::llm_stream_event::ToolCall>(&e))
                (void)boost::json::serialize(call->tool_call.function.arguments);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::logger().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, drive(Reader{data, size}), boost::asio::use_future);
    io.run();
    // The coroutine advances only inside run(), on this thread, so get() comes after it; it
    // rethrows whatever escaped drive, which makes an exception a crash.
    done.get();
    return 0;
}
