// Fuzzes the multi-file patch text: the input is split at its first NUL byte into a patch and a
// file text. Parsing never throws; every update section is placed against the file, with and
// without the loose block search, and a placed result is empty or ends with a line feed.
#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/toolcall/tools/apply_patch_format.hpp"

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
    if (input.size() > 16384) return 0;
    auto nul = input.find('\0');
    std::string patch(input.substr(0, nul));
    std::string file = nul == std::string_view::npos ? std::string("fn main() {\n    run();\n}\n")
                                                     : std::string(input.substr(nul + 1));
    auto hunks = corvo::toolcall::parse_patch(patch);
    if (!hunks) {
        if (hunks.error().empty()) std::abort();
        return 0;
    }
    const corvo::toolcall::SimilarRegionFinder loose = [](std::string_view f, std::string_view old_block, std::string_view) {
        return corvo::agent_v3::tools::find_block_ignoring_white_space(f, old_block);
    };
    for (const auto& hunk : *hunks) {
        if (const auto* add = std::get_if<corvo::toolcall::AddFileHunk>(&hunk)) {
            if (!add->contents.empty() && add->contents.back() != '\n') std::abort();
            continue;
        }
        const auto* update = std::get_if<corvo::toolcall::UpdateFileHunk>(&hunk);
        if (!update) continue;
        if (update->chunks.empty()) std::abort();
        const corvo::toolcall::SimilarRegionFinder none;
        for (const corvo::toolcall::SimilarRegionFinder* finder : {&none, &loose}) {
            auto next = corvo::toolcall::compute_new_content(update->path, file, update->chunks, *finder);
            if (next && !next->empty() && next->back() != '\n') std::abort();
            if (!next && next.error().empty()) std::abort();
        }
    }
    return 0;
}
