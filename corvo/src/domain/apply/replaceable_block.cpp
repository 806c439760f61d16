/*
 * Reads a model's corrected edit blocks, supplies the schema text for that answer, and converts
 * EditBlockPairs to and from JSON arrays of string pairs.
 */
#include "domain/apply/replaceable_block.hpp"

#include "domain/apply/record_schema.hpp"
#include "domain/records/context/text_pair.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::apply {

json::Result<SearchReplaceFixResponse> parse_search_replace_fix_response(std::string_view answer) {
    return json::from_text<SearchReplaceFixResponse>(answer);
}

const std::string& fix_response_schema_text() {
    // A function-local static is built on the first call, and its initialization is thread-safe,
    // so the returned reference stays valid until program exit.
    static const std::string text = boost::json::serialize(json_schema_of<SearchReplaceFixResponse>());
    return text;
}

}  // namespace corvo::apply

namespace corvo::apply {

std::string corvo_json_debug(const EditBlockPairs& blocks) {
    return json::debug_form(static_cast<const std::vector<SearchReplaceFixResponseItem>&>(blocks));
}

}  // namespace corvo::apply

namespace corvo::json {

Result<apply::EditBlockPairs> Codec<apply::EditBlockPairs>::decode(const bj::value& v, DecodeContext& ctx) {
    // An object or scalar is refused here, before get_array is used on it.
    if (!v.is_array()) return std::unexpected(invalid_type(ctx, v, "a sequence"));
    apply::EditBlockPairs out;
    out.reserve(v.get_array().size());
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
        // The index is popped only after success, so ctx still holds the failing element's
        // position when the error is returned.
        ctx.push(i++);
        auto pair = Codec<context::TextPair>::decode(e, ctx);
        if (!pair) return std::unexpected(std::move(pair.error()));
        ctx.pop();
        out.push_back({std::move(pair->first), std::move(pair->second)});
    }
    return out;
}

bj::value Codec<apply::EditBlockPairs>::encode(const apply::EditBlockPairs& blocks) {
    bj::array a;
    a.reserve(blocks.size());
    // Mirrors decode: the search text must come first.
    for (const auto& b : blocks) a.push_back(bj::array{bj::value(b.old_str), bj::value(b.new_str)});
    return a;
}

}  // namespace corvo::json
