// Fuzzes SEARCH/REPLACE plans: the input is split at its first NUL byte into a plan and a file
// text. Parsing never throws; every block it yields is resolved against the file, and a block that
// resolves verbatim leaves its REPLACE text in the result.
#include "domain/apply/edit_blocks.hpp"

#include "corvo/base/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvo::base::logger().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The searcher's similarity methods are quadratic within their work limits: keep runs short.
    if (input.size() > 4096) return 0;
    auto nul = input.find('\0');
    std::string plan(input.substr(0, nul));
    std::string file = nul == std::string_view::npos ? std::string("fn main() {\n    run();\n}\n")
                                                     : std::string(input.substr(nul + 1));
    auto blocks = corvo::apply::parse_search_replace_blocks(plan);
    if (!blocks) {
        if (blocks.error().code != 400 || blocks.error().entity != "edit_plan") std::abort();
        return 0;
    }
    static const corvo::chat::AgentContext context{};
    auto resolved = corvo::apply::edit_resolver(context, *blocks, file);
    if (resolved && blocks->size() == 1 && !(*blocks)[0].old_str.empty() && file.find((*blocks)[0].old_str) != std::string::npos &&
        resolved->find((*blocks)[0].new_str) == std::string::npos)
        std::abort();
    (void)corvo::apply::find_replaceable_blocks(context, *blocks, file);
    return 0;
}
