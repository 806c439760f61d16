#include "domain/apply/replaceable_block.hpp"

namespace corvo::apply {

json::Result<SearchReplaceFixResponse> parse_search_replace_fix_response(std::string_view answer) {
    return json::from_text<SearchReplaceFixResponse>(answer);
}

}  // namespace corvo::apply
