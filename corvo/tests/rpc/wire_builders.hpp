/*
 * Builds reply bytes from the inside out. message() writes an envelope and a body through
 * ThriftWriter, reply() supplies a result as that body, and framed() or qzheader() puts a length
 * in front. The layers pass plain strings, so they nest, as in framed(reply(...)), and no state is
 * shared between calls.
 */
#pragma once
// Byte builders for manager service replies in the tests: messages in either protocol, framed
// messages and QzHeader frames.

#include "infrastructure/rpc/manager_messages.hpp"
#include "infrastructure/rpc/thrift_protocol.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::rpc::test {

// The span borrows the string's storage: the string must outlive it and stay unchanged meanwhile.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Most significant byte first, keeping the low n bytes: be(258, 4) gives 00 00 01 02. n may be at
// most 8.
inline std::string be(std::uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
    return out;
}

// Bytes from hexadecimal digits; spaces are ignored.
inline std::string hex(std::string_view digits) {
    std::string out;
    // -1 means that no high digit is waiting; a digit left without a partner adds no byte.
    int pending = -1;
    for (char c : digits) {
        if (c == ' ') continue;
        int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<char>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

inline std::string message(Protocol p, std::string_view name, MessageType type, std::int32_t seq,
                           const std::function<void(ThriftWriter&)>& body) {
    std::string out;
    ThriftWriter w(p, out);
    w.message_begin(name, type, seq);
    body(w);
    return out;
}

template <class Response>
std::string reply(Protocol p, std::string_view name, std::int32_t seq, const Response& response) {
    return message(p, name, MessageType::reply, seq, [&](ThriftWriter& w) { write_result(w, response); });
}

// The length does not count its own four bytes.
inline std::string framed(const std::string& message) { return be(message.size(), 4) + message; }

// A QzHeader frame around `payload`, with string-key entries.
inline std::string qzheader(const std::string& payload,
                            const std::vector<std::pair<std::string, std::string>>& entries = {},
                            std::uint8_t protocol_id = 0) {
    std::string header;
    header.push_back(static_cast<char>(protocol_id));
    header.push_back(0);  // no transforms
    if (!entries.empty()) {
        header.push_back(0x01);
        header += be(entries.size(), 2);
        for (const auto& [k, v] : entries) header += be(k.size(), 2) + k + be(v.size(), 2) + v;
    }
    while (header.size() % 4 != 0) header.push_back(0);
    // The header length is in units of four bytes, so the padding must come first: without
    // entries, 2 bytes become 4 and the field holds 1.
    std::string frame = hex("1000 0000") + be(0, 4) + be(header.size() / 4, 2) + header + payload;
    return be(frame.size(), 4) + frame;
}

inline ExecuteCommandResponse sample_execute_response() {
    return {BaseResp{"ok", 0, StringMap{{"k", "v"}}}, CommandResultPayload{R"({"a":1})", std::nullopt}};
}

}  // namespace corvo::rpc::test
