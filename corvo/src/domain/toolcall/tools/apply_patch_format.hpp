#pragma once
// The multi-file patch text of apply_patch: its parser and the matching that turns a file's text
// and an update section's chunks into the new text. Pure: no file or IDE access.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::toolcall {

struct UpdateFileChunk {
    std::optional<std::string> change_context;
    std::vector<std::string> old_lines;
    std::vector<std::string> new_lines;
    std::vector<std::pair<std::size_t, std::size_t>> context_positions;  // (old index, new index)
    bool is_end_of_file = false;
    bool operator==(const UpdateFileChunk&) const = default;
};

struct AddFileHunk {
    std::string path;
    std::string contents;
    bool operator==(const AddFileHunk&) const = default;
};
struct DeleteFileHunk {
    std::string path;
    bool operator==(const DeleteFileHunk&) const = default;
};
struct UpdateFileHunk {
    std::string path;
    std::optional<std::string> move_path;
    std::vector<UpdateFileChunk> chunks;
    bool operator==(const UpdateFileHunk&) const = default;
};
using PatchHunk = std::variant<AddFileHunk, DeleteFileHunk, UpdateFileHunk>;

const std::string& patch_hunk_path(const PatchHunk& hunk);

// The sections in patch order, or the parse error text.
std::expected<std::vector<PatchHunk>, std::string> parse_patch(std::string_view text);

// Trimmed, with typographic spaces, dashes and quotes mapped to ASCII.
std::string normalize_line(std::string_view line);

// The first line index where `pattern` matches, trying exact, right-trimmed, trimmed and
// normalised equality in turn; positions before `start` are tried last.
std::optional<std::size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                         std::size_t start, bool eof);

// Finds the region of `file` most like `old_block` when no line pass matched; none when nothing
// is close enough. Arguments: the file, the old block and the new block, each joined with "\n".
using SimilarRegionFinder =
    std::function<std::optional<std::string>(std::string_view file, std::string_view old_block, std::string_view new_block)>;

// The file's new text, or the error text naming `path`.
std::expected<std::string, std::string> compute_new_content(std::string_view path, std::string_view text,
                                                            const std::vector<UpdateFileChunk>& chunks,
                                                            const SimilarRegionFinder& similar = {});

}  // namespace corvo::toolcall
