#pragma once
// The binary event-stream framing of Bedrock replies: each message is a 12-byte prelude (total
// length, header length, CRC32 of those 8 bytes), typed headers, the payload and a CRC32 of all
// that precedes it (both the IEEE CRC32 zlib computes, big-endian). Bytes are taken as they arrive;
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

// One decoded message, viewing the decoder's bytes: valid until the decoder is fed again.
struct EventStreamMessage {
    std::string_view headers;  // the encoded headers, already checked
    std::string_view payload;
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

    // The bytes are read in place: they must stay alive and unchanged until the decoder is fed
    // again. Only a message cut by the end of the bytes is copied, as far as it has arrived.
    void feed(std::string_view bytes);
    // The next complete message, nothing while more bytes are needed, or the fault that ends the
    // stream (the decoder then stays failed). Nothing is allocated per message; the message views
    // bytes that stay valid until the next call to next() or feed().
    std::expected<std::optional<EventStreamMessage>, FrameError> next();
    // Bytes received and not yet part of a returned message.
    std::size_t buffered() const { return carry_.size() + input_.size(); }

private:
    std::expected<std::optional<EventStreamMessage>, FrameError> fail(std::string text);
    // Checks the prelude of a message starting at p (12 bytes); its total length.
    std::expected<std::uint32_t, FrameError> check_prelude(const char* p, std::uint32_t& prelude_crc);
    std::expected<std::optional<EventStreamMessage>, FrameError> finish(const char* p, std::uint32_t total,
                                                                        std::uint32_t prelude_crc);

    std::string carry_;      // the start of a message cut by the end of the fed bytes
    bool carry_used_ = false;  // carry_ held the message returned last: drop it on the next call
    std::string_view input_;   // fed bytes not yet read
    std::optional<FrameError> failed_;
};

// One encoded message (for tests, fixtures and the fuzz target's seeds).
std::string encode_event_stream_message(const std::vector<EventStreamHeader>& headers, std::string_view payload);

}  // namespace corvo::llm_client
