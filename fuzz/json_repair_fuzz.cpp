// Fuzzes the repair of model output: it never throws, and a repaired text is valid JSON.
#include "infrastructure/json_repair/json_repair.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto repaired = corvo::json_repair::repair_json(text);
    if (repaired) {
        boost::system::error_code ec;
        boost::json::parse_options opts;
        opts.max_depth = corvo::json_repair::max_repair_depth + 1;
        (void)boost::json::parse(*repaired, ec, {}, opts);
        if (ec) std::abort();
    }
    return 0;
}
