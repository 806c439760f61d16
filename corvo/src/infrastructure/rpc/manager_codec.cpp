#include "infrastructure/rpc/manager_codec.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

namespace corvo::rpc {

namespace {

ThriftResult<DecodedReply> decode_message_at(std::span<const std::uint8_t> bytes, CallContext& cx, std::size_t& used);

constexpr std::uint8_t qz_magic[2] = {0x10, 0x00};
constexpr std::uint8_t info_padding = 0x00;
constexpr std::uint8_t info_key_value = 0x01;
constexpr std::uint8_t info_int_key_value = 0x10;
constexpr std::uint8_t info_token = 0x11;

void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool starts_framed_message(std::span<const std::uint8_t> b) {
    return b.size() >= 6 && ((b[4] == 0x80 && b[5] == 0x01) || b[4] == 0x82);
}

// The frame size ahead of a framed message, checked against the maximum.
ThriftResult<std::int32_t> frame_size(std::span<const std::uint8_t> b) {
    auto size = static_cast<std::int32_t>(be32(b));
    if (size > max_frame_size) {
        return std::unexpected(ThriftError::protocol(
            ProtocolErrorKind::size_limit, fmt::format("frame size {} exceeds max frame size {}", size, max_frame_size)));
    }
    if (size < 0) {
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::negative_size, fmt::format("frame size {} is negative", size)));
    }
    return size;
}

ThriftError header_overrun(std::string_view what) {
    return ThriftError::protocol(ProtocolErrorKind::invalid_data, fmt::format("qzheader {} runs past the header", what));
}

// A cursor over a QzHeader's header part that never reads past its end.
struct HeaderCursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    bool has(std::size_t n) const { return bytes.size() - pos >= n; }
    std::uint8_t u8() { return bytes[pos++]; }
    std::uint16_t u16() {
        std::uint16_t v = static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
        pos += 2;
        return v;
    }
    std::string text(std::size_t n) {
        std::string s(reinterpret_cast<const char*>(bytes.data() + pos), n);
        pos += n;
        return s;
    }
};

// A u16 length and that many bytes.
std::optional<std::string> sized_text(HeaderCursor& c) {
    if (!c.has(2)) return std::nullopt;
    auto n = c.u16();
    if (!c.has(n)) return std::nullopt;
    return c.text(n);
}

bool kept_int_key(std::uint16_t key) {
    switch (key) {
    case qz_key::from_service:
    case qz_key::to_service:
    case qz_key::to_method:
    case qz_key::dest_address:
    case qz_key::rpc_timeout:
    case qz_key::transport_type:
    case qz_key::conn_timeout:
    case qz_key::reply_keep: return true;
    default: return false;
    }
}

// A decimal 32-bit integer: an optional sign, then digits.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

void record_business_status(CallContext& cx) {
    auto status = cx.reply_string_entries.find("biz-status");
    if (status == cx.reply_string_entries.end()) return;
    auto code = parse_i32(status->second);
    if (!code) {
        CORVO_LOG_WARN("[ManagerClient] ignoring biz-status that is not an integer: {}", status->second);
        return;
    }
    if (*code == 0) return;
    std::string message;
    if (auto m = cx.reply_string_entries.find("biz-message"); m != cx.reply_string_entries.end()) message = m->second;
    std::map<std::string, std::string> extra;
    if (auto e = cx.reply_string_entries.find("biz-extra"); e != cx.reply_string_entries.end()) {
        boost::system::error_code ec;
        auto parsed = boost::json::parse(e->second, ec);
        bool ok = !ec && parsed.is_object();
        if (ok) {
            for (const auto& [k, v] : parsed.as_object()) {
                if (!v.is_string()) {
                    ok = false;
                    break;
                }
                extra.emplace(std::string(k), std::string(v.as_string()));
            }
        }
        if (!ok) {
            CORVO_LOG_WARN("[ManagerClient] ignoring biz-extra that is not a JSON object of texts");
            extra.clear();
        }
    }
    cx.business_error = ThriftError::business(*code, std::move(message), std::move(extra));
}

// Parses the L bytes of a QzHeader frame after its length field and decodes its message.
ThriftResult<DecodedReply> decode_qzheader_frame(std::span<const std::uint8_t> frame, CallContext& cx) {
    if (frame.size() < 10) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::invalid_data,
                                                     fmt::format("qzheader frame of {} bytes is too short", frame.size())));
    }
    std::size_t header_words = (std::size_t{frame[8]} << 8) | frame[9];
    std::size_t header_len = header_words * 4;
    if (frame.size() - 10 < header_len) {
        return std::unexpected(ThriftError::protocol(
            ProtocolErrorKind::invalid_data,
            fmt::format("qzheader header size {} runs past the frame of {} bytes", header_words, frame.size())));
    }
    HeaderCursor c{frame.subspan(10, header_len)};
    if (!c.has(2)) return std::unexpected(header_overrun("protocol id"));
    std::uint8_t protocol_id = c.u8();
    if (protocol_id == 1 || protocol_id > 4) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::bad_version,
                                                     fmt::format("unknown protocol id: {} in qzheader", protocol_id)));
    }
    std::uint8_t transforms = c.u8();
    if (!c.has(transforms)) return std::unexpected(header_overrun("transform ids"));
    c.pos += transforms;

    while (c.has(1)) {
        std::uint8_t info = c.u8();
        if (info == info_padding) continue;
        if (info == info_key_value) {
            if (!c.has(2)) return std::unexpected(header_overrun("entry count"));
            std::uint16_t count = c.u16();
            for (std::uint16_t i = 0; i < count; ++i) {
                auto key = sized_text(c);
                if (!key) return std::unexpected(header_overrun("entry"));
                auto value = sized_text(c);
                if (!value) return std::unexpected(header_overrun("entry"));
                cx.reply_string_entries.insert_or_assign(std::move(*key), std::move(*value));
            }
        } else if (info == info_int_key_value) {
            if (!c.has(2)) return std::unexpected(header_overrun("entry count"));
            std::uint16_t count = c.u16();
            for (std::uint16_t i = 0; i < count; ++i) {
                if (!c.has(2)) return std::unexpected(header_overrun("entry"));
                std::uint16_t key = c.u16();
                auto value = sized_text(c);
                if (!value) return std::unexpected(header_overrun("entry"));
                if (kept_int_key(key)) {
                    cx.reply_int_entries.insert_or_assign(key, std::move(*value));
                } else {
                    CORVO_LOG_DEBUG("[ManagerClient] dropping qzheader entry with unknown key {}", key);
                }
            }
        } else if (info == info_token) {
            if (!sized_text(c)) return std::unexpected(header_overrun("token"));
        } else {
            CORVO_LOG_WARN("[ManagerClient] unexpected info id in qzheader: {}", info);
            return std::unexpected(ThriftError::protocol(ProtocolErrorKind::invalid_data,
                                                         fmt::format("unexpected info id in qzheader: {}", info)));
        }
    }
    record_business_status(cx);

    auto payload = frame.subspan(10 + header_len);
    if (starts_framed_message(payload)) {
        auto size = frame_size(payload);
        if (!size) return std::unexpected(size.error());
        payload = payload.subspan(4);
    }
    return decode_message(payload, cx);
}

// A whole frame's message: running out of bytes is a protocol error, not a wait.
ThriftResult<DecodedReply> complete(ThriftResult<DecodedReply> r) {
    if (!r && r.error().incomplete) r.error().incomplete = false;
    return r;
}

}  // namespace

std::string CallContext::description() const {
    return fmt::format("RpcInfo {{ caller: \"{}\", callee: \"{}\", method: \"{}\", address: {}, seq_id: {} }}", caller,
                       callee, method, address, sequence_id);
}

ThriftResult<std::string> encode_call(const CallContext& cx, const std::function<void(ThriftWriter&)>& write_args) {
    struct Entry {
        std::uint16_t key;
        std::string value;
    };
    std::vector<Entry> entries;
    entries.push_back({qz_key::transport_type, "3"});
    if (cx.call_timeout_ms) entries.push_back({qz_key::rpc_timeout, std::to_string(*cx.call_timeout_ms)});
    if (cx.connect_timeout_ms) entries.push_back({qz_key::conn_timeout, std::to_string(*cx.connect_timeout_ms)});
    entries.push_back({qz_key::from_service, cx.caller});
    entries.push_back({qz_key::to_method, cx.method});
    entries.push_back({qz_key::to_service, cx.callee});
    entries.push_back({qz_key::dest_address, cx.address});

    std::size_t header_len = 1 + 1 + 1 + 2;  // protocol id, transform count, info id, entry count
    for (const auto& e : entries) {
        if (e.value.size() > std::numeric_limits<std::uint16_t>::max()) {
            return std::unexpected(ThriftError::protocol(
                ProtocolErrorKind::size_limit,
                fmt::format("qzheader entry {} of {} bytes overflows u16", e.key, e.value.size())));
        }
        header_len += 4 + e.value.size();
    }
    std::size_t padded = (header_len + 3) / 4 * 4;
    if (padded >= 0x40000) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::size_limit,
                                                     fmt::format("qzheader header size {} overflows u16", padded / 4)));
    }

    std::string message;
    ThriftWriter w(Protocol::binary, message);
    w.message_begin(cx.method, cx.message_type, cx.sequence_id);
    write_args(w);

    std::uint64_t length = 10 + padded + 4 + message.size();
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::size_limit, fmt::format("qzheader size {} overflows u32", length)));
    }
    std::string out;
    out.reserve(4 + length);
    put_be(out, length, 4);
    out.push_back(static_cast<char>(qz_magic[0]));
    out.push_back(static_cast<char>(qz_magic[1]));
    put_be(out, 0, 2);  // flags
    put_be(out, static_cast<std::uint32_t>(cx.sequence_id), 4);
    put_be(out, padded / 4, 2);
    out.push_back(0);  // protocol id: binary
    out.push_back(0);  // no transforms
    out.push_back(static_cast<char>(info_int_key_value));
    put_be(out, entries.size(), 2);
    for (const auto& e : entries) {
        put_be(out, e.key, 2);
        put_be(out, e.value.size(), 2);
        out += e.value;
    }
    out.append(padded - header_len, '\0');
    put_be(out, message.size(), 4);
    out += message;
    return out;
}

ThriftResult<DecodedReply> decode_message(std::span<const std::uint8_t> bytes, CallContext& cx) {
    std::size_t used = 0;
    return decode_message_at(bytes, cx, used);
}

namespace {

// Decodes one message from the front of `bytes`; `used` tells how many bytes it took.
ThriftResult<DecodedReply> decode_message_at(std::span<const std::uint8_t> bytes, CallContext& cx, std::size_t& used) {
    if (bytes.empty()) {
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::bad_version, "not enough bytes to detect protocol in thrift codec"));
    }
    Protocol protocol;
    if (bytes[0] == 0x00 || bytes[0] == 0x80) {
        protocol = Protocol::binary;
    } else if (bytes[0] == 0x82) {
        protocol = Protocol::compact;
    } else {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::bad_version,
                                                     fmt::format("unknown protocol, first byte: {}", bytes[0])));
    }
    cx.reply_protocol = protocol;
    ThriftReader r(protocol, bytes);
    auto header = r.message_begin();
    if (!header) return std::unexpected(header.error());
    DecodedReply out;
    if (header->type == MessageType::exception) {
        auto e = read_application_exception(r);
        if (!e) return std::unexpected(e.error());
        out.remote_exception = std::move(*e);
    } else {
        auto reply = read_result(r, header->name);
        if (!reply) return std::unexpected(reply.error());
        out.reply = std::move(*reply);
    }
    out.header = std::move(*header);
    used = r.position();
    return out;
}

}  // namespace

std::optional<ReplyStep> decode_reply(std::span<const std::uint8_t> bytes, bool at_end, CallContext& cx) {
    auto eof = [&] {
        return ThriftError::transport("an unexpected end of file from server, rpc_info: " + cx.description());
    };
    if (bytes.empty()) {
        if (!at_end) return std::nullopt;
        return ReplyStep{0, std::unexpected(eof())};
    }
    if (bytes.size() < 6 && !at_end) return std::nullopt;

    // A whole frame of `size` bytes after the 4-byte length, once it is all there.
    auto whole = [&](std::size_t size) -> std::optional<std::span<const std::uint8_t>> {
        if (bytes.size() - 4 >= size) return bytes.subspan(4, size);
        return std::nullopt;
    };
    auto cut_off = [&] {
        return ThriftError::transport("the connection ended inside the reply frame, rpc_info: " + cx.description());
    };

    if (bytes.size() >= 6 && bytes[4] == qz_magic[0] && bytes[5] == qz_magic[1]) {
        cx.reply_frame = FrameKind::qzheader;
        std::uint32_t length = be32(bytes);
        // Refused before it is read: the length is the peer's word.
        if (length > static_cast<std::uint32_t>(max_frame_size)) {
            return ReplyStep{bytes.size(), std::unexpected(ThriftError::protocol(
                                               ProtocolErrorKind::size_limit,
                                               fmt::format("qzheader size {} exceeds max frame size {}", length,
                                                           max_frame_size)))};
        }
        auto frame = whole(length);
        if (!frame) {
            if (!at_end) return std::nullopt;
            return ReplyStep{bytes.size(), std::unexpected(cut_off())};
        }
        return ReplyStep{4 + std::size_t{length}, complete(decode_qzheader_frame(*frame, cx))};
    }
    if (starts_framed_message(bytes)) {
        cx.reply_frame = FrameKind::framed;
        auto size = frame_size(bytes);
        if (!size) return ReplyStep{bytes.size(), std::unexpected(size.error())};
        auto frame = whole(static_cast<std::size_t>(*size));
        if (!frame) {
            if (!at_end) return std::nullopt;
            return ReplyStep{bytes.size(), std::unexpected(cut_off())};
        }
        return ReplyStep{4 + static_cast<std::size_t>(*size), complete(decode_message(*frame, cx))};
    }

    cx.reply_frame = FrameKind::unframed;
    CallContext attempt = cx;
    std::size_t used = 0;
    auto decoded = decode_message_at(bytes, attempt, used);
    if (!decoded && decoded.error().incomplete) {
        if (bytes.size() >= static_cast<std::size_t>(max_frame_size)) {
            return ReplyStep{bytes.size(), std::unexpected(ThriftError::protocol(
                                               ProtocolErrorKind::size_limit,
                                               fmt::format("unframed message exceeds max frame size {}", max_frame_size)))};
        }
        if (!at_end) return std::nullopt;
        auto e = std::move(decoded.error());
        e.error_class = ThriftError::Class::transport;
        e.incomplete = false;
        return ReplyStep{bytes.size(), std::unexpected(std::move(e))};
    }
    cx = std::move(attempt);
    std::size_t consumed = decoded ? used : bytes.size();
    return ReplyStep{consumed, std::move(decoded)};
}

ThriftResult<ServiceReply> finish_reply(const CallContext& cx, ThriftResult<DecodedReply> decoded) {
    if (cx.business_error) return std::unexpected(*cx.business_error);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (decoded->header.sequence_id != cx.sequence_id) {
        CORVO_LOG_WARN("[ManagerClient] seq_id not match: got {}, cx: {}", decoded->header.sequence_id, cx.description());
        return std::unexpected(ThriftError::application(ApplicationErrorType::bad_sequence_id,
                                                        "seq_id not match, cx: " + cx.description()));
    }
    if (decoded->remote_exception) return std::unexpected(std::move(*decoded->remote_exception));
    return std::move(*decoded->reply);
}

}  // namespace corvo::rpc
