#pragma once
// The Thrift binary (strict) and compact protocols: a writer into a byte string and a reader over
// bytes held in memory. A reader that runs out of bytes fails with an error marked `incomplete`,
// so a caller reading a stream can wait for more bytes and read again from the start.

#include "infrastructure/rpc/thrift_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::rpc {

template <class T>
using ThriftResult = std::expected<T, ThriftError>;

enum class Protocol : std::uint8_t { binary, compact };

enum class MessageType : std::uint8_t { call = 1, reply = 2, exception = 3, oneway = 4 };

// Type codes as the binary protocol writes them.
enum class TType : std::uint8_t {
    stop = 0,
    void_ = 1,
    bool_ = 2,
    i8 = 3,
    double_ = 4,
    i16 = 6,
    i32 = 8,
    i64 = 10,
    binary = 11,
    struct_ = 12,
    map = 13,
    set = 14,
    list = 15,
};

// "Stop", "Void", "Bool", "I8", "Double", "I16", "I32", "I64", "Binary", "Struct", "Map", "Set", "List".
std::string_view ttype_name(TType type);

// Nesting allowed when a value is skipped.
inline constexpr int max_skip_depth = 64;

struct MessageHeader {
    std::string name;
    MessageType type = MessageType::call;
    std::int32_t sequence_id = 0;
};

struct FieldHeader {
    TType type = TType::stop;
    std::int16_t id = 0;
};

struct ListHeader {
    TType element_type = TType::stop;
    std::int32_t size = 0;
};

struct MapHeader {
    TType key_type = TType::stop;
    TType value_type = TType::stop;
    std::int32_t size = 0;
};

class ThriftWriter {
public:
    ThriftWriter(Protocol protocol, std::string& out) : protocol_(protocol), out_(out) {}

    void message_begin(std::string_view name, MessageType type, std::int32_t sequence_id);
    void struct_begin();
    void struct_end();
    // A bool field's header is written by the write_bool that follows (the compact protocol folds
    // the value into the header).
    void field_begin(TType type, std::int16_t id);
    void field_stop();
    void write_bool(bool v);
    void write_i8(std::int8_t v);
    void write_i16(std::int16_t v);
    void write_i32(std::int32_t v);
    void write_i64(std::int64_t v);
    void write_double(double v);
    void write_binary(std::string_view v);
    void list_begin(TType element_type, std::uint32_t size);
    void map_begin(TType key_type, TType value_type, std::uint32_t size);

private:
    void put_u8(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void put_be(std::uint64_t v, int bytes);
    void put_varint(std::uint64_t v);
    void compact_field_header(std::uint8_t compact_type, std::int16_t id);

    Protocol protocol_;
    std::string& out_;
    std::vector<std::int16_t> last_ids_;
    std::int16_t last_id_ = 0;
    bool bool_field_pending_ = false;
    std::int16_t bool_field_id_ = 0;
};

class ThriftReader {
public:
    ThriftReader(Protocol protocol, std::span<const std::uint8_t> bytes) : protocol_(protocol), bytes_(bytes) {}

    Protocol protocol() const { return protocol_; }
    // Bytes read so far.
    std::size_t position() const { return pos_; }

    ThriftResult<MessageHeader> message_begin();
    ThriftResult<void> struct_begin();
    ThriftResult<void> struct_end();
    // A header of type stop ends the struct.
    ThriftResult<FieldHeader> field_begin();
    ThriftResult<bool> read_bool();
    ThriftResult<std::int8_t> read_i8();
    ThriftResult<std::int16_t> read_i16();
    ThriftResult<std::int32_t> read_i32();
    ThriftResult<std::int64_t> read_i64();
    ThriftResult<double> read_double();
    ThriftResult<std::string> read_binary();
    ThriftResult<ListHeader> list_begin();
    ThriftResult<ListHeader> set_begin() { return list_begin(); }
    ThriftResult<MapHeader> map_begin();
    // Skips one value of the type, nesting at most `depth` levels.
    ThriftResult<void> skip(TType type, int depth = max_skip_depth);

private:
    ThriftResult<std::uint8_t> get_u8();
    ThriftResult<std::uint64_t> get_be(int bytes);
    ThriftResult<std::uint64_t> get_varint(int max_bytes);
    ThriftResult<std::int32_t> get_size();
    ThriftResult<TType> binary_type(std::uint8_t code) const;
    ThriftResult<TType> compact_type(std::uint8_t code) const;
    ThriftResult<void> skip_bytes(std::size_t n);

    Protocol protocol_;
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::vector<std::int16_t> last_ids_;
    std::int16_t last_id_ = 0;
    bool bool_pending_ = false;
    bool bool_value_ = false;
};

// The error of a reader that ran out of bytes.
ThriftError end_of_message();

}  // namespace corvo::rpc
