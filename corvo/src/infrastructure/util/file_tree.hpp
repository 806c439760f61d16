#pragma once
// The indented tree text of a flat list of paths (a folder listing from the IDE), drawn with
// box-drawing characters; after 200 printed lines each further directory shows "└── ..." in place
// of its children.

#include <string>
#include <vector>

namespace corvo::util {

// Paths are relative to the listed folder; one ending with "/" or "\" names a directory.
std::string build_file_tree(const std::vector<std::string>& paths);

}  // namespace corvo::util
