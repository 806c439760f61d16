#include "infrastructure/util/object_id.hpp"

#include "corvo/base/random.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace corvo::util {

std::string new_object_id() {
    static const std::string process_part = base::random_hex(5);
    static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(std::stoul(base::random_hex(3), nullptr, 16))};
    auto seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto count = counter.fetch_add(1) & 0xffffffu;
    char head[9];
    char tail[7];
    std::snprintf(head, sizeof head, "%08x", seconds);
    std::snprintf(tail, sizeof tail, "%06x", count);
    return head + process_part + tail;
}

}  // namespace corvo::util
