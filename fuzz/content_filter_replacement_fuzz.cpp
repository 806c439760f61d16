// Fuzzes the content filter's masking: the input's first line is a rule pattern, its second the
// replacement with its "$" references, the rest the text that is masked and then checked by a
// blocking rule of the same pattern.
#include "domain/content_security/content_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cs = corvo::content_security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line = [&text]() {
        const std::size_t nl = text.find('\n');
        std::string out(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        return out;
    };
    const std::string pattern = line();
    const std::string replacement = line();
    cs::ContentSecurityRule mask;
    mask.rule_name = "mask";
    mask.action_type = cs::ActionType::Desensitize;
    mask.rule_details.push_back(cs::ContentSecurityRuleDetail{"d1", "mask", pattern, replacement, 0});
    cs::ContentSecurityRule block = mask;
    block.rule_name = "block";
    block.action_type = cs::ActionType::Block;
    (void)cs::run_content_filter(text, {mask, block});
    return 0;
}
