#include "domain/apply/replaceable_block.hpp"

#include "domain/apply/record_schema.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::apply {

json::Result<SearchReplaceFixResponse> parse_search_replace_fix_response(std::string_view answer) {
    return json::from_text<SearchReplaceFixResponse>(answer);
}

const std::string& fix_response_schema_text() {
    static const std::string text = boost::json::serialize(json_schema_of<SearchReplaceFixResponse>());
    return text;
}

}  // namespace corvo::apply
