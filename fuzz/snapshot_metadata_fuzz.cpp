// The metadata files of a snapshot version as read from a repository: any bytes either fail to
// read or give a document whose text reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvo/snapshot/v2/metadata.hpp"

namespace {

template <class Read>
void round_trip(std::string_view text, Read read) {
    auto doc = read(text);
    if (!doc) return;
    const std::string written = corvo::snapshot::v2::to_text(*doc);
    auto again = read(written);
    if (!again || corvo::snapshot::v2::to_text(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvo::snapshot::v2;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, read_first_graph);
    round_trip(text, read_extra_attr_map);
    round_trip(text, read_latest_change_storage);
    auto graph = read_first_graph(text);
    if (graph) {
        resolve_now(*graph, "0123456789abcdef0123456789abcdef01234567");
        if (graph->graph.contains("now") || !graph->now_index.empty()) std::abort();
    }
    return 0;
}
