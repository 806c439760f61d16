/*
 * Splits a byte stream into checksummed binary messages, and builds such messages for the opposite
 * direction. A caller feeds bytes, calls next() until it returns nothing, then feeds more. A
 * message lying whole in the fed bytes is viewed there; one cut by their end is gathered in
 * carry_. Both routes go through check_prelude() before a length is acted on, then through
 * finish() for the message checksum and headers. The first fault is stored in failed_, and next()
 * repeats it from then on.
 */
#include "infrastructure/llm_client/aws_event_stream.hpp"

#include "infrastructure/util/crc32.hpp"

#include <algorithm>
#include <cstring>

namespace corvo::llm_client {

namespace {

// Goes through unsigned char so that a byte such as 0x80 is not sign-extended into the higher
// bits; reading byte by byte also puts no alignment demand on p.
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

// Size of a header value of the type, after its type byte; nothing for an unknown type.
std::optional<std::size_t> fixed_size(std::uint8_t type) {
    // Types 6 and 7 carry their own 2-byte length, so walk_headers() deals with them before asking
    // here; in this switch they would count as unknown.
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

struct HeaderView {
    std::string_view name;
    std::uint8_t type = 0;
    std::string_view value;
};

// Walks the encoded headers; calls `on` for each until it returns true. Fails on a malformed one.
template <class On>
std::optional<FrameError> walk_headers(std::string_view bytes, On on) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t name_len = static_cast<unsigned char>(p[i]);
        // Counts the length byte, the name and the type byte after it. A header "a" of type 0
        // takes 3 bytes: 0 + 1 + 1 + 1 passes with n = 3, while n = 2 fails before the type is
        // read past the end.
        if (name_len == 0 || i + 1 + name_len + 1 > n) return FrameError{"invalid header name"};
        HeaderView h;
        h.name = std::string_view(p + i + 1, name_len);
        i += 1 + name_len;
        h.type = static_cast<std::uint8_t>(p[i++]);
        std::size_t value_len = 0;
        if (h.type == 6 || h.type == 7) {
            if (i + 2 > n) return FrameError{"invalid header value length"};
            value_len = be16(p + i);
            i += 2;
        } else if (auto size = fixed_size(h.type)) {
            value_len = *size;
        } else {
            return FrameError{"unknown header value type " + std::to_string(h.type)};
        }
        if (i + value_len > n) return FrameError{"invalid header value length"};
        h.value = std::string_view(p + i, value_len);
        i += value_len;
        if (on(h)) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> EventStreamMessage::header(std::string_view name) const {
    std::optional<std::string_view> found;
    // The result can be ignored for a decoded message, since finish() has already walked these
    // bytes to the end. A header of the right name but another type is passed over, and the first
    // string match wins over later duplicates.
    walk_headers(headers, [&](const HeaderView& h) {
        if (h.name != name || h.type != 7) return false;
        found = h.value;
        return true;
    });
    return found;
}

void EventStreamDecoder::feed(std::string_view bytes) {
    if (failed_) return;
    if (carry_used_) {
        carry_.clear();
        carry_used_ = false;
    }
    // Unread bytes of the last feed would dangle: keep them.
    if (!input_.empty()) carry_.append(input_);
    // Once next() has returned nothing, input_ is empty and a cut message sits in carry_, so
    // replacing the view loses nothing.
    input_ = bytes;
}

std::expected<std::optional<EventStreamMessage>, FrameError> EventStreamDecoder::fail(std::string text) {
    failed_ = FrameError{std::move(text)};
    carry_.clear();
    carry_.shrink_to_fit();
    input_ = {};
    return std::unexpected(*failed_);
}

std::expected<std::uint32_t, FrameError> EventStreamDecoder::check_prelude(const char* p, std::uint32_t& prelude_crc) {
    const std::uint32_t total = be32(p);
    const std::uint32_t headers_len = be32(p + 4);
    prelude_crc = util::crc32(0, p, 8);
    // Compared before the lengths are judged, so a damaged length shows up as a checksum fault and
    // not as an odd size.
    if (prelude_crc != be32(p + 8)) return std::unexpected(FrameError{"prelude checksum mismatch"});
    if (total < min_message || total > max_message)
        return std::unexpected(FrameError{"message length " + std::to_string(total) + " out of range"});
    // total is at least min_message by now, so the subtraction cannot wrap around.
    if (headers_len > total - min_message || headers_len > max_headers)
        return std::unexpected(FrameError{"header length " + std::to_string(headers_len) + " out of range"});
    // Needed besides the max_message test: a total of max_message with no headers would leave 16
    // MiB + 128 KiB of payload.
    if (total - min_message - headers_len > max_payload) return std::unexpected(FrameError{"event larger than 16 MiB"});
    return total;
}

// Needs all `total` bytes readable at p. The checksum runs over bytes 8 to total - 4, which
// includes the prelude's own checksum; for the smallest message, 16 bytes, that is all it covers.
// The returned views point into whichever buffer p came from.
std::expected<std::optional<EventStreamMessage>, FrameError> EventStreamDecoder::finish(const char* p,
                                                                                        std::uint32_t total,
                                                                                        std::uint32_t prelude_crc) {
    // The message CRC continues the prelude's over the rest.
    if (util::crc32(prelude_crc, p + 8, total - 12) != be32(p + total - 4)) return fail("message checksum mismatch");
    const std::uint32_t headers_len = be32(p + 4);
    std::string_view headers(p + prelude_size, headers_len);
    if (auto bad = walk_headers(headers, [](const HeaderView&) { return false; })) return fail(bad->text);
    return std::optional<EventStreamMessage>(
        EventStreamMessage{headers, std::string_view(p + prelude_size + headers_len, total - min_message - headers_len)});
}

std::expected<std::optional<EventStreamMessage>, FrameError> EventStreamDecoder::next() {
    if (failed_) return std::unexpected(*failed_);
    if (carry_used_) {
        carry_.clear();
        carry_used_ = false;
    }
    std::uint32_t prelude_crc = 0;
    if (!carry_.empty()) {
        // Complete the cut message from the new bytes, taking no more than it needs.
        auto take = [this](std::size_t want) {
            // The inner min stops the subtraction from wrapping when carry_ already holds enough.
            // With 5 bytes carried and 12 wanted, at most 7 are taken.
            const std::size_t n = std::min(want - std::min(want, carry_.size()), input_.size());
            carry_.append(input_.substr(0, n));
            input_.remove_prefix(n);
        };
        take(prelude_size);
        if (carry_.size() < prelude_size) return std::optional<EventStreamMessage>();
        // Neither the length nor prelude_crc is kept between calls, so the prelude is checked
        // again each time a cut message is resumed.
        auto total = check_prelude(carry_.data(), prelude_crc);
        if (!total) return fail(total.error().text);
        take(*total);
        if (carry_.size() < *total) return std::optional<EventStreamMessage>();
        carry_used_ = true;
        // The pointer is fetched anew because the second take() may have moved the buffer.
        return finish(carry_.data(), *total, prelude_crc);
    }
    if (input_.size() < prelude_size) {
        carry_.append(input_);
        input_ = {};
        return std::optional<EventStreamMessage>();
    }
    auto total = check_prelude(input_.data(), prelude_crc);
    if (!total) return fail(total.error().text);
    if (input_.size() < *total) {
        carry_.append(input_);
        input_ = {};
        return std::optional<EventStreamMessage>();
    }
    const char* p = input_.data();
    input_.remove_prefix(*total);
    return finish(p, *total, prelude_crc);
}

// The casts keep only the low bits, so a name must be 1 to 255 bytes and a type 6 or 7 value at
// most 65535 to be read back. Other types get no length, so their value must have the size
// fixed_size() gives. A string header "a" = "bc" takes 1 + 1 + 1 + 2 + 2 = 7 bytes; with a 5-byte
// payload the total is 28.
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
    // The checksum is computed before put32() appends, so it covers just the two lengths.
    put32(out, util::crc32(0, out.data(), 8));
    out += encoded_headers;
    out += payload;
    put32(out, util::crc32(0, out.data(), out.size()));
    return out;
}

}  // namespace corvo::llm_client
