// Fuzzes the MessagePack request decoding of the WebSocket transport.
#include "infrastructure/util/msgpack_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    (void)corvo::util::decode_msgpack_request(buffer);
    return 0;
}
