#include "infrastructure/rpc/thrift_protocol.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace corvo::rpc {

namespace {

// Type codes of the compact protocol.
enum : std::uint8_t {
    c_true = 1,
    c_false = 2,
    c_byte = 3,
    c_i16 = 4,
    c_i32 = 5,
    c_i64 = 6,
    c_double = 7,
    c_binary = 8,
    c_list = 9,
    c_set = 10,
    c_map = 11,
    c_struct = 12,
};

std::uint8_t to_compact(TType t) {
    switch (t) {
    case TType::bool_: return c_true;
    case TType::i8: return c_byte;
    case TType::i16: return c_i16;
    case TType::i32: return c_i32;
    case TType::i64: return c_i64;
    case TType::double_: return c_double;
    case TType::binary: return c_binary;
    case TType::list: return c_list;
    case TType::set: return c_set;
    case TType::map: return c_map;
    case TType::struct_: return c_struct;
    case TType::stop:
    case TType::void_: break;
    }
    return 0;
}

std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

}  // namespace

std::string_view ttype_name(TType type) {
    switch (type) {
    case TType::stop: return "Stop";
    case TType::void_: return "Void";
    case TType::bool_: return "Bool";
    case TType::i8: return "I8";
    case TType::double_: return "Double";
    case TType::i16: return "I16";
    case TType::i32: return "I32";
    case TType::i64: return "I64";
    case TType::binary: return "Binary";
    case TType::struct_: return "Struct";
    case TType::map: return "Map";
    case TType::set: return "Set";
    case TType::list: return "List";
    }
    return "Unknown";
}

ThriftError end_of_message() {
    auto e = ThriftError::protocol(ProtocolErrorKind::invalid_data, "unexpected end of message");
    e.incomplete = true;
    return e;
}

// ---- writer ----

void ThriftWriter::put_be(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) put_u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ThriftWriter::put_varint(std::uint64_t v) {
    while (v >= 0x80) {
        put_u8(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    put_u8(static_cast<std::uint8_t>(v));
}

void ThriftWriter::message_begin(std::string_view name, MessageType type, std::int32_t sequence_id) {
    if (protocol_ == Protocol::binary) {
        put_be(0x80010000u | static_cast<std::uint32_t>(type), 4);
        write_binary(name);
        write_i32(sequence_id);
    } else {
        put_u8(0x82);
        put_u8(static_cast<std::uint8_t>(1 | (static_cast<std::uint8_t>(type) << 5)));
        put_varint(static_cast<std::uint32_t>(sequence_id));
        write_binary(name);
    }
}

void ThriftWriter::struct_begin() {
    last_ids_.push_back(last_id_);
    last_id_ = 0;
}

void ThriftWriter::struct_end() {
    last_id_ = last_ids_.empty() ? 0 : last_ids_.back();
    if (!last_ids_.empty()) last_ids_.pop_back();
}

void ThriftWriter::compact_field_header(std::uint8_t compact_type, std::int16_t id) {
    if (id > last_id_ && id - last_id_ <= 15) {
        put_u8(static_cast<std::uint8_t>(((id - last_id_) << 4) | compact_type));
    } else {
        put_u8(compact_type);
        put_varint(zigzag(id));
    }
    last_id_ = id;
}

void ThriftWriter::field_begin(TType type, std::int16_t id) {
    if (protocol_ == Protocol::binary) {
        put_u8(static_cast<std::uint8_t>(type));
        put_be(static_cast<std::uint16_t>(id), 2);
    } else if (type == TType::bool_) {
        bool_field_pending_ = true;
        bool_field_id_ = id;
    } else {
        compact_field_header(to_compact(type), id);
    }
}

void ThriftWriter::field_stop() { put_u8(0); }

void ThriftWriter::write_bool(bool v) {
    if (protocol_ == Protocol::compact && bool_field_pending_) {
        bool_field_pending_ = false;
        compact_field_header(v ? c_true : c_false, bool_field_id_);
    } else if (protocol_ == Protocol::compact) {
        put_u8(v ? c_true : c_false);
    } else {
        put_u8(v ? 1 : 0);
    }
}

void ThriftWriter::write_i8(std::int8_t v) { put_u8(static_cast<std::uint8_t>(v)); }

void ThriftWriter::write_i16(std::int16_t v) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint16_t>(v), 2);
    } else {
        put_varint(zigzag(v));
    }
}

void ThriftWriter::write_i32(std::int32_t v) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint32_t>(v), 4);
    } else {
        put_varint(zigzag(v));
    }
}

void ThriftWriter::write_i64(std::int64_t v) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint64_t>(v), 8);
    } else {
        put_varint(zigzag(v));
    }
}

void ThriftWriter::write_double(double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    if (protocol_ == Protocol::binary) {
        put_be(bits, 8);
    } else {
        for (int i = 0; i < 8; ++i) put_u8(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

void ThriftWriter::write_binary(std::string_view v) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint32_t>(v.size()), 4);
    } else {
        put_varint(v.size());
    }
    out_.append(v);
}

void ThriftWriter::list_begin(TType element_type, std::uint32_t size) {
    if (protocol_ == Protocol::binary) {
        put_u8(static_cast<std::uint8_t>(element_type));
        put_be(size, 4);
    } else if (size < 15) {
        put_u8(static_cast<std::uint8_t>((size << 4) | to_compact(element_type)));
    } else {
        put_u8(static_cast<std::uint8_t>(0xf0 | to_compact(element_type)));
        put_varint(size);
    }
}

void ThriftWriter::map_begin(TType key_type, TType value_type, std::uint32_t size) {
    if (protocol_ == Protocol::binary) {
        put_u8(static_cast<std::uint8_t>(key_type));
        put_u8(static_cast<std::uint8_t>(value_type));
        put_be(size, 4);
    } else if (size == 0) {
        put_u8(0);
    } else {
        put_varint(size);
        put_u8(static_cast<std::uint8_t>((to_compact(key_type) << 4) | to_compact(value_type)));
    }
}

// ---- reader ----

ThriftResult<std::uint8_t> ThriftReader::get_u8() {
    if (pos_ >= bytes_.size()) return std::unexpected(end_of_message());
    return bytes_[pos_++];
}

ThriftResult<std::uint64_t> ThriftReader::get_be(int bytes) {
    if (bytes_.size() - pos_ < static_cast<std::size_t>(bytes)) return std::unexpected(end_of_message());
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
}

ThriftResult<std::uint64_t> ThriftReader::get_varint(int max_bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
        auto b = get_u8();
        if (!b) return std::unexpected(b.error());
        v |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
        if ((*b & 0x80) == 0) return v;
    }
    return std::unexpected(ThriftError::protocol(ProtocolErrorKind::invalid_data, "can't decode varint"));
}

ThriftResult<void> ThriftReader::skip_bytes(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::unexpected(end_of_message());
    pos_ += n;
    return {};
}

// A length or element count: 32 bits, never negative.
ThriftResult<std::int32_t> ThriftReader::get_size() {
    std::int32_t size = 0;
    if (protocol_ == Protocol::binary) {
        auto v = get_be(4);
        if (!v) return std::unexpected(v.error());
        size = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    } else {
        auto v = get_varint(5);
        if (!v) return std::unexpected(v.error());
        size = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    if (size < 0) {
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::negative_size, fmt::format("negative size {}", size)));
    }
    return size;
}

ThriftResult<TType> ThriftReader::binary_type(std::uint8_t code) const {
    switch (code) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
        return static_cast<TType>(code);
    default:
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::invalid_data, fmt::format("invalid ttype {}", code)));
    }
}

ThriftResult<TType> ThriftReader::compact_type(std::uint8_t code) const {
    switch (code) {
    case 0: return TType::stop;
    case c_true:
    case c_false: return TType::bool_;
    case c_byte: return TType::i8;
    case c_i16: return TType::i16;
    case c_i32: return TType::i32;
    case c_i64: return TType::i64;
    case c_double: return TType::double_;
    case c_binary: return TType::binary;
    case c_list: return TType::list;
    case c_set: return TType::set;
    case c_map: return TType::map;
    case c_struct: return TType::struct_;
    default:
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::invalid_data, fmt::format("invalid compact type {}", code)));
    }
}

ThriftResult<MessageHeader> ThriftReader::message_begin() {
    MessageHeader h;
    if (protocol_ == Protocol::binary) {
        auto word = get_be(4);
        if (!word) return std::unexpected(word.error());
        auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(*word));
        if (v > 0) {
            return std::unexpected(
                ThriftError::protocol(ProtocolErrorKind::bad_version, "Missing version in ReadMessageBegin"));
        }
        auto type = static_cast<std::uint32_t>(v) & 0x0f;
        if (type < 1 || type > 4) {
            return std::unexpected(ThriftError::protocol(ProtocolErrorKind::invalid_data,
                                                         fmt::format("invalid message type {}", type)));
        }
        if ((static_cast<std::uint32_t>(v) & 0xffff0000u) != 0x80010000u) {
            return std::unexpected(
                ThriftError::protocol(ProtocolErrorKind::bad_version, "Bad version in ReadMessageBegin"));
        }
        h.type = static_cast<MessageType>(type);
        auto name = read_binary();
        if (!name) return std::unexpected(name.error());
        h.name = std::move(*name);
        auto seq = read_i32();
        if (!seq) return std::unexpected(seq.error());
        h.sequence_id = *seq;
        return h;
    }
    auto id = get_u8();
    if (!id) return std::unexpected(id.error());
    if (*id != 0x82) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::bad_version,
                                                     fmt::format("invalid compact protocol header {}", *id)));
    }
    auto vt = get_u8();
    if (!vt) return std::unexpected(vt.error());
    if ((*vt & 0x1f) != 1) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::bad_version,
                                                     fmt::format("cannot process compact protocol version {}", *vt & 0x1f)));
    }
    unsigned type = *vt >> 5;
    if (type < 1 || type > 4) {
        return std::unexpected(
            ThriftError::protocol(ProtocolErrorKind::invalid_data, fmt::format("invalid message type {}", type)));
    }
    h.type = static_cast<MessageType>(type);
    auto seq = get_varint(5);
    if (!seq) return std::unexpected(seq.error());
    h.sequence_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*seq));
    auto name = read_binary();
    if (!name) return std::unexpected(name.error());
    h.name = std::move(*name);
    return h;
}

ThriftResult<void> ThriftReader::struct_begin() {
    last_ids_.push_back(last_id_);
    last_id_ = 0;
    return {};
}

ThriftResult<void> ThriftReader::struct_end() {
    last_id_ = last_ids_.empty() ? 0 : last_ids_.back();
    if (!last_ids_.empty()) last_ids_.pop_back();
    return {};
}

ThriftResult<FieldHeader> ThriftReader::field_begin() {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    if (protocol_ == Protocol::binary) {
        auto type = binary_type(*b);
        if (!type) return std::unexpected(type.error());
        if (*type == TType::stop) return FieldHeader{};
        auto id = get_be(2);
        if (!id) return std::unexpected(id.error());
        return FieldHeader{*type, static_cast<std::int16_t>(static_cast<std::uint16_t>(*id))};
    }
    std::uint8_t code = *b & 0x0f;
    auto type = compact_type(code);
    if (!type) return std::unexpected(type.error());
    if (*type == TType::stop) return FieldHeader{};
    std::int16_t id = 0;
    if (unsigned delta = *b >> 4; delta != 0) {
        id = static_cast<std::int16_t>(last_id_ + delta);
    } else {
        auto v = get_varint(3);
        if (!v) return std::unexpected(v.error());
        id = static_cast<std::int16_t>(unzigzag(*v));
    }
    last_id_ = id;
    if (*type == TType::bool_) {
        bool_pending_ = true;
        bool_value_ = code == c_true;
    }
    return FieldHeader{*type, id};
}

ThriftResult<bool> ThriftReader::read_bool() {
    if (bool_pending_) {
        bool_pending_ = false;
        return bool_value_;
    }
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    return protocol_ == Protocol::binary ? *b != 0 : *b == c_true;
}

ThriftResult<std::int8_t> ThriftReader::read_i8() {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    return static_cast<std::int8_t>(*b);
}

ThriftResult<std::int16_t> ThriftReader::read_i16() {
    auto v = protocol_ == Protocol::binary ? get_be(2) : get_varint(3);
    if (!v) return std::unexpected(v.error());
    if (protocol_ == Protocol::binary) return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
    return static_cast<std::int16_t>(unzigzag(*v));
}

ThriftResult<std::int32_t> ThriftReader::read_i32() {
    auto v = protocol_ == Protocol::binary ? get_be(4) : get_varint(5);
    if (!v) return std::unexpected(v.error());
    if (protocol_ == Protocol::binary) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    return static_cast<std::int32_t>(unzigzag(*v));
}

ThriftResult<std::int64_t> ThriftReader::read_i64() {
    auto v = protocol_ == Protocol::binary ? get_be(8) : get_varint(10);
    if (!v) return std::unexpected(v.error());
    if (protocol_ == Protocol::binary) return static_cast<std::int64_t>(*v);
    return unzigzag(*v);
}

ThriftResult<double> ThriftReader::read_double() {
    if (protocol_ == Protocol::binary) {
        auto v = get_be(8);
        if (!v) return std::unexpected(v.error());
        return std::bit_cast<double>(*v);
    }
    if (bytes_.size() - pos_ < 8) return std::unexpected(end_of_message());
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes_[pos_++]) << (8 * i);
    return std::bit_cast<double>(bits);
}

ThriftResult<std::string> ThriftReader::read_binary() {
    auto size = get_size();
    if (!size) return std::unexpected(size.error());
    auto n = static_cast<std::size_t>(*size);
    if (bytes_.size() - pos_ < n) return std::unexpected(end_of_message());
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return out;
}

ThriftResult<ListHeader> ThriftReader::list_begin() {
    if (protocol_ == Protocol::binary) {
        auto code = get_u8();
        if (!code) return std::unexpected(code.error());
        auto type = binary_type(*code);
        if (!type) return std::unexpected(type.error());
        auto size = get_size();
        if (!size) return std::unexpected(size.error());
        return ListHeader{*type, *size};
    }
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    auto type = compact_type(*b & 0x0f);
    if (!type) return std::unexpected(type.error());
    std::int32_t size = *b >> 4;
    if (size == 15) {
        auto s = get_size();
        if (!s) return std::unexpected(s.error());
        size = *s;
    }
    return ListHeader{*type, size};
}

ThriftResult<MapHeader> ThriftReader::map_begin() {
    if (protocol_ == Protocol::binary) {
        auto k = get_u8();
        if (!k) return std::unexpected(k.error());
        auto kt = binary_type(*k);
        if (!kt) return std::unexpected(kt.error());
        auto v = get_u8();
        if (!v) return std::unexpected(v.error());
        auto vt = binary_type(*v);
        if (!vt) return std::unexpected(vt.error());
        auto size = get_size();
        if (!size) return std::unexpected(size.error());
        return MapHeader{*kt, *vt, *size};
    }
    auto size = get_size();
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return MapHeader{TType::stop, TType::stop, 0};
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    auto kt = compact_type(*b >> 4);
    if (!kt) return std::unexpected(kt.error());
    auto vt = compact_type(*b & 0x0f);
    if (!vt) return std::unexpected(vt.error());
    return MapHeader{*kt, *vt, *size};
}

ThriftResult<void> ThriftReader::skip(TType type, int depth) {
    if (depth <= 0) {
        return std::unexpected(ThriftError::protocol(ProtocolErrorKind::depth_limit,
                                                     fmt::format("cannot parse past {}", ttype_name(type))));
    }
    auto ok = [](auto r) -> ThriftResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    switch (type) {
    case TType::bool_: return ok(read_bool());
    case TType::i8: return ok(read_i8());
    case TType::i16: return ok(read_i16());
    case TType::i32: return ok(read_i32());
    case TType::i64: return ok(read_i64());
    case TType::double_: return ok(read_double());
    case TType::binary: {
        auto size = get_size();
        if (!size) return std::unexpected(size.error());
        return skip_bytes(static_cast<std::size_t>(*size));
    }
    case TType::struct_: {
        (void)struct_begin();
        for (;;) {
            auto field = field_begin();
            if (!field) return std::unexpected(field.error());
            if (field->type == TType::stop) break;
            if (auto r = skip(field->type, depth - 1); !r) return r;
        }
        return struct_end();
    }
    case TType::map: {
        auto h = map_begin();
        if (!h) return std::unexpected(h.error());
        for (std::int32_t i = 0; i < h->size; ++i) {
            if (auto r = skip(h->key_type, depth - 1); !r) return r;
            if (auto r = skip(h->value_type, depth - 1); !r) return r;
        }
        return {};
    }
    case TType::set:
    case TType::list: {
        auto h = list_begin();
        if (!h) return std::unexpected(h.error());
        for (std::int32_t i = 0; i < h->size; ++i) {
            if (auto r = skip(h->element_type, depth - 1); !r) return r;
        }
        return {};
    }
    case TType::stop:
    case TType::void_: break;
    }
    return std::unexpected(ThriftError::protocol(ProtocolErrorKind::depth_limit,
                                                 fmt::format("cannot skip field type {}", ttype_name(type))));
}

}  // namespace corvo::rpc
