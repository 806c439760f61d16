// A finished call's typed result read back from arbitrary JSON: what reads must write and read
// back to the same envelope; a failure always has a message.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/toolcall_result.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <class Data>
void round_trip(const boost::json::value& value) {
    auto read = corvo::framework::tool::deserialize_toolcall_result<Data>(value);
    if (!read) {
        if (read.error().empty()) __builtin_trap();
        return;
    }
    auto again = corvo::framework::tool::deserialize_toolcall_result<Data>(corvo::json::encode(*read));
    if (!again || corvo::json::encode(*again) != corvo::json::encode(*read)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::json::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 64;
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec) return 0;
    round_trip<corvo::agent_v3::tools::CompactFakeResult>(value);
    round_trip<corvo::agent_v3::tools::GrepResult>(value);
    round_trip<corvo::agent_v3::tools::WriteResult>(value);
    (void)corvo::framework::tool::deserialize_toolcall_result_images(value);
    return 0;
}
