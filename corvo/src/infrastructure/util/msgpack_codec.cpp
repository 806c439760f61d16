#include "infrastructure/util/msgpack_codec.hpp"

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvo::util {

namespace bj = boost::json;

namespace {

constexpr std::size_t max_depth = 128;

std::variant<bj::value, MsgpackInvalid> to_json(const msgpack::object& o, std::size_t depth) {
    if (depth > max_depth) return MsgpackInvalid{"recursion limit exceeded"};
    switch (o.type) {
        case msgpack::type::NIL: return bj::value(nullptr);
        case msgpack::type::BOOLEAN: return bj::value(o.via.boolean);
        case msgpack::type::POSITIVE_INTEGER: return bj::value(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return bj::value(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return bj::value(o.via.f64);
        case msgpack::type::STR: return bj::value(std::string_view(o.via.str.ptr, o.via.str.size));
        case msgpack::type::BIN: {
            bj::array a;
            for (std::uint32_t i = 0; i < o.via.bin.size; ++i)
                a.push_back(static_cast<std::uint64_t>(static_cast<unsigned char>(o.via.bin.ptr[i])));
            return bj::value(std::move(a));
        }
        case msgpack::type::ARRAY: {
            bj::array a;
            a.reserve(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
                auto e = to_json(o.via.array.ptr[i], depth + 1);
                if (auto* err = std::get_if<MsgpackInvalid>(&e)) return *err;
                a.push_back(std::move(std::get<bj::value>(e)));
            }
            return bj::value(std::move(a));
        }
        case msgpack::type::MAP: {
            bj::object m;
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                if (kv.key.type != msgpack::type::STR) return MsgpackInvalid{"map key is not a string"};
                auto v = to_json(kv.val, depth + 1);
                if (auto* err = std::get_if<MsgpackInvalid>(&v)) return *err;
                m[std::string_view(kv.key.via.str.ptr, kv.key.via.str.size)] = std::move(std::get<bj::value>(v));
            }
            return bj::value(std::move(m));
        }
        case msgpack::type::EXT: return MsgpackInvalid{"unsupported msgpack ext value"};
    }
    return MsgpackInvalid{"unknown msgpack value"};
}

}  // namespace

std::variant<bj::value, MsgpackIncomplete, MsgpackInvalid> msgpack_to_json(std::string_view bytes,
                                                                          std::size_t& consumed) {
    consumed = 0;
    if (bytes.empty()) return MsgpackIncomplete{};
    msgpack::object_handle oh;
    std::size_t offset = 0;
    try {
        // Every element takes at least one byte, so no count can exceed the input: without this a
        // six-byte header makes the decoder reserve gigabytes before it looks for the elements.
        std::size_t cap = std::min<std::size_t>(bytes.size(), 0xffffffff);
        auto limit = msgpack::unpack_limit(cap, cap, cap, cap, cap, max_depth);
        oh = msgpack::unpack(bytes.data(), bytes.size(), offset, nullptr, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return MsgpackIncomplete{};
    } catch (const msgpack::size_overflow&) {
        // a count larger than the bytes at hand: the value cannot be complete yet
        return MsgpackIncomplete{};
    } catch (const msgpack::parse_error& e) {
        return MsgpackInvalid{fmt::format("wrong msgpack marker {:#04x}", static_cast<unsigned char>(bytes[offset < bytes.size() ? offset : 0]))};
    } catch (const std::exception& e) {
        return MsgpackInvalid{e.what()};
    }
    auto v = to_json(oh.get(), 0);
    if (auto* err = std::get_if<MsgpackInvalid>(&v)) return *err;
    consumed = offset;
    return std::move(std::get<bj::value>(v));
}

MsgpackDecode decode_msgpack_request(std::string& buffer) {
    std::size_t consumed = 0;
    auto v = msgpack_to_json(buffer, consumed);
    if (std::holds_alternative<MsgpackIncomplete>(v)) {
        buffer.reserve(buffer.size() + 1024);
        return MsgpackIncomplete{};
    }
    if (auto* err = std::get_if<MsgpackInvalid>(&v)) return *err;
    auto req = protocol::decode_request_from_value(std::get<bj::value>(v));
    if (!req) return MsgpackInvalid{req.error()};
    buffer.erase(0, consumed);
    return std::move(*req);
}

}  // namespace corvo::util
