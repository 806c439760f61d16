#pragma once
// The binary event-stream framing of Bedrock replies: each message is a 12-byte prelude (total
// length, header length, CRC32 of those 8 bytes), typed headers, the payload and a CRC32 of all
// that precedes it (both CRC32 as zlib computes them, big-endian). Bytes are taken as they arrive;
// a declared length is checked before anything waits for it, and nothing of the declared size is
// allocated ahead of the bytes themselves.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {

struct EventStreamHeader {
    std::string name;
    std::uint8_t type = 7;  // 7: string; others are kept as their raw value bytes
    std::string value;
};

struct EventStreamMessage {
    std::vector<EventStreamHeader> headers;
    std::string payload;
    // The value of a string header, if present.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct FrameError {
    std::string text;
};

class EventStreamDecoder {
public:
    // A message's payload may hold at most this much.
    static constexpr std::size_t max_payload = 16u * 1024 * 1024;
    static constexpr std::size_t prelude_size = 12;
    static constexpr std::size_t min_message = 16;
    // Headers are bounded by their 2-byte-length values; 128 KiB is far above any real message.
    static constexpr std::size_t max_headers = 128u * 1024;
    static constexpr std::size_t max_message = max_payload + max_headers + min_message;

    void feed(std::string_view bytes);
    // The next complete message, nothing while more bytes are needed, or the fault that ends the
    // stream (the decoder then stays failed).
    std::expected<std::optional<EventStreamMessage>, FrameError> next();
    // Bytes received and not yet part of a returned message.
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0;
    std::optional<FrameError> failed_;
};

// One encoded message (for tests, fixtures and the fuzz target's seeds).
std::string encode_event_stream_message(const std::vector<EventStreamHeader>& headers, std::string_view payload);

}  // namespace corvo::llm_client
