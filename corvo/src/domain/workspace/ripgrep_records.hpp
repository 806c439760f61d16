#pragma once
// One line of ripgrep's --json output, as far as the workspace search reads it. Every member is
// required, other keys are skipped: begin, end and summary lines do not decode.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvo::workspace {

struct RipgrepPath {
    std::string text;
};
CORVO_JSON_RECORD(RipgrepPath, (), (text))

struct RipgrepLines {
    std::string text;  // the matched line, with its line break when it has one
};
CORVO_JSON_RECORD(RipgrepLines, (), (text))

// Byte offsets of one match within its line.
struct RipgrepSubmatch {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
CORVO_JSON_RECORD(RipgrepSubmatch, (), (start, end))

struct RipgrepData {
    RipgrepPath path;
    RipgrepLines lines;
    std::uint64_t line_number = 0;
    std::uint64_t absolute_offset = 0;
    std::vector<RipgrepSubmatch> submatches;
};
CORVO_JSON_RECORD(RipgrepData, (), (path, lines, line_number, absolute_offset, submatches))

struct RipgrepOutput {
    std::string type;  // "match" for the lines that carry a match
    RipgrepData data;
};
CORVO_JSON_RECORD(RipgrepOutput, (), (type, data))

}  // namespace corvo::workspace

CORVO_JSON_RECORD_EXTERN(corvo::workspace::RipgrepPath);
CORVO_JSON_RECORD_EXTERN(corvo::workspace::RipgrepLines);
CORVO_JSON_RECORD_EXTERN(corvo::workspace::RipgrepSubmatch);
CORVO_JSON_RECORD_EXTERN(corvo::workspace::RipgrepData);
CORVO_JSON_RECORD_EXTERN(corvo::workspace::RipgrepOutput);
