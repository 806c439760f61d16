#pragma once
// Records that file tools report with their results.

#include "domain/apply/replaceable_block.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvo::toolcall {

// What a file tool call changed: line counts and the blocks that were replaced. All three members
// are always written; absent blocks as null.
struct FileToolcallDataChangeDiffInfo {
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
    std::optional<std::vector<apply::ReplaceableBlock>> replaceable_blocks;
};
CORVO_JSON_RECORD(FileToolcallDataChangeDiffInfo, (), (insert_line_count, delete_line_count, replaceable_blocks))
constexpr json::RecordOptions corvo_json_options(const FileToolcallDataChangeDiffInfo*) {
    return {.null_for_absent = true};
}

}  // namespace corvo::toolcall
