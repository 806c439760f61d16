// Fuzzes the decoding of a host network body into text: the first line is the content-type
// header's value, the rest the body. Whatever comes in, the text that comes out is UTF-8.
#include "zuka/ipc/host_net.hpp"

#include "corvo/base/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto eol = input.find('\n');
    zuka::net::HeaderList headers;
    std::string_view body = input;
    if (eol != std::string_view::npos) {
        headers.emplace_back("Content-Type", std::string(input.substr(0, eol)));
        body = input.substr(eol + 1);
    }
    if (!corvo::json::is_valid_utf8(zuka::net::decode_text(headers, body))) std::abort();
    return 0;
}
