// Fuzzes the parsing of IPC message text (with the surrogate repair), the head of a call read from
// it without building it, and the decoding of packets and requests from what it yields.
#include "handler/request_records.hpp"
#include "zuka/ipc/jsonrpc.hpp"
#include "zuka/ipc/server_core.hpp"
#include "zuka/ipc/text_repair.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zuka::ipc::repair_surrogate_escapes(corvo::json::utf8_lossy(text));
    (void)zuka::ipc::read_call_head(text);
    auto v = zuka::ipc::parse_json_with_repair_bytes(text);
    if (v) {
        (void)corvo::json::from_value<zuka::rpc::Packet>(*v);
        (void)corvo::handler::decode_request_from_value(*v);
    }
    (void)corvo::json::from_text<zuka::rpc::Packet>(text);
    (void)corvo::handler::decode_request_from_text(text);
    return 0;
}
