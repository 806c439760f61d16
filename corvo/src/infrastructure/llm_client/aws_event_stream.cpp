#include "infrastructure/llm_client/aws_event_stream.hpp"

#include <zlib.h>

#include <cstring>

namespace corvo::llm_client {

namespace {

std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | std::uint32_t{u[3]};
}

std::uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] << 8 | u[1]);
}

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

std::uint32_t crc(std::uint32_t seed, const char* p, std::size_t n) {
    uLong c = seed;
    // zlib takes at most 4 GiB at a time; messages are far smaller.
    return static_cast<std::uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// Size of a header value of the type, after its type byte; nothing for an unknown type.
std::optional<std::size_t> fixed_size(std::uint8_t type) {
    switch (type) {
        case 0:
        case 1: return 0;
        case 2: return 1;
        case 3: return 2;
        case 4: return 4;
        case 5:
        case 8: return 8;
        case 9: return 16;
        default: return std::nullopt;
    }
}

std::expected<std::vector<EventStreamHeader>, FrameError> parse_headers(const char* p, std::size_t n) {
    std::vector<EventStreamHeader> out;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t name_len = static_cast<unsigned char>(p[i]);
        if (name_len == 0 || i + 1 + name_len + 1 > n) return std::unexpected(FrameError{"invalid header name"});
        EventStreamHeader h;
        h.name.assign(p + i + 1, name_len);
        i += 1 + name_len;
        h.type = static_cast<std::uint8_t>(p[i++]);
        std::size_t value_len = 0;
        if (h.type == 6 || h.type == 7) {
            if (i + 2 > n) return std::unexpected(FrameError{"invalid header value length"});
            value_len = be16(p + i);
            i += 2;
        } else if (auto size = fixed_size(h.type)) {
            value_len = *size;
        } else {
            return std::unexpected(FrameError{"unknown header value type " + std::to_string(h.type)});
        }
        if (i + value_len > n) return std::unexpected(FrameError{"invalid header value length"});
        h.value.assign(p + i, value_len);
        i += value_len;
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace

std::optional<std::string_view> EventStreamMessage::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name && h.type == 7) return std::string_view(h.value);
    return std::nullopt;
}

void EventStreamDecoder::feed(std::string_view bytes) {
    if (failed_) return;
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<EventStreamMessage>, FrameError> EventStreamDecoder::next() {
    if (failed_) return std::unexpected(*failed_);
    const std::size_t available = buffer_.size() - offset_;
    if (available < prelude_size) return std::optional<EventStreamMessage>();
    const char* p = buffer_.data() + offset_;
    const std::uint32_t total = be32(p);
    const std::uint32_t headers_len = be32(p + 4);
    const std::uint32_t prelude_crc = be32(p + 8);
    const std::uint32_t prelude_computed = crc(0, p, 8);
    auto fail = [this](std::string text) -> std::expected<std::optional<EventStreamMessage>, FrameError> {
        failed_ = FrameError{std::move(text)};
        buffer_.clear();
        buffer_.shrink_to_fit();
        offset_ = 0;
        return std::unexpected(*failed_);
    };
    if (prelude_computed != prelude_crc) return fail("prelude checksum mismatch");
    if (total < min_message || total > max_message) return fail("message length " + std::to_string(total) + " out of range");
    if (headers_len > total - min_message || headers_len > max_headers)
        return fail("header length " + std::to_string(headers_len) + " out of range");
    if (total - min_message - headers_len > max_payload) return fail("event larger than 16 MiB");
    if (available < total) return std::optional<EventStreamMessage>();

    const std::uint32_t message_crc = be32(p + total - 4);
    if (crc(prelude_computed, p + 8, total - 12) != message_crc) return fail("message checksum mismatch");
    auto headers = parse_headers(p + prelude_size, headers_len);
    if (!headers) return fail(headers.error().text);
    EventStreamMessage m;
    m.headers = std::move(*headers);
    m.payload.assign(p + prelude_size + headers_len, total - min_message - headers_len);
    offset_ += total;
    return std::optional<EventStreamMessage>(std::move(m));
}

std::string encode_event_stream_message(const std::vector<EventStreamHeader>& headers, std::string_view payload) {
    std::string encoded_headers;
    for (const auto& h : headers) {
        encoded_headers += static_cast<char>(h.name.size());
        encoded_headers += h.name;
        encoded_headers += static_cast<char>(h.type);
        if (h.type == 6 || h.type == 7) {
            encoded_headers += static_cast<char>(h.value.size() >> 8);
            encoded_headers += static_cast<char>(h.value.size());
        }
        encoded_headers += h.value;
    }
    const auto total =
        static_cast<std::uint32_t>(EventStreamDecoder::min_message + encoded_headers.size() + payload.size());
    std::string out;
    out.reserve(total);
    put32(out, total);
    put32(out, static_cast<std::uint32_t>(encoded_headers.size()));
    put32(out, crc(0, out.data(), 8));
    out += encoded_headers;
    out += payload;
    put32(out, crc(0, out.data(), out.size()));
    return out;
}

}  // namespace corvo::llm_client
