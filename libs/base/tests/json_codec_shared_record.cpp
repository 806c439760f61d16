/*
 * Holds the one compiled copy of both record codecs and the hook that fills a default.
 */
#include "json_codec_shared_record.hpp"

namespace shared_codec_test {

void corvo_json_fill_default(Shared& s, std::string_view member) {
    // 7 differs from the member initializer's 3, so the two sources of a default can be told
    // apart.
    if (member == "retries") s.retries = 7;
}

}  // namespace shared_codec_test

CORVO_JSON_RECORD_INSTANTIATE(shared_codec_test::Leaf);
CORVO_JSON_RECORD_INSTANTIATE(shared_codec_test::Shared);
