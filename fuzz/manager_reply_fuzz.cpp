// Replies of the IDE manager service: frame recognition, QzHeader entries and both Thrift protocols,
// read as a whole stream and as a stream still open.

#include "infrastructure/rpc/manager_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    for (bool at_end : {false, true}) {
        corvo::rpc::CallContext cx;
        cx.method = "ModuleInvoke";
        cx.sequence_id = 1;
        if (auto step = corvo::rpc::decode_reply(bytes, at_end, cx)) {
            if (step->consumed > size) __builtin_trap();
            (void)corvo::rpc::finish_reply(cx, std::move(step->result));
        } else if (at_end) {
            __builtin_trap();  // at the end of the stream a reply is decided
        }
    }
    return 0;
}
