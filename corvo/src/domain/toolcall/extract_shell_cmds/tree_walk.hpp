#pragma once
// What the tree-sitter walks share: a parse of one line and node helpers.

#include <tree_sitter/api.h>

#include <memory>
#include <string_view>

namespace corvo::toolcall::shell_walk {

struct ParsedLine {
    struct TreeDeleter {
        void operator()(TSTree* t) const { ts_tree_delete(t); }
    };
    std::unique_ptr<TSTree, TreeDeleter> tree;
    TSNode root() const { return ts_tree_root_node(tree.get()); }
};

// The parse of `script`; a grammar the runtime refuses or a missing tree is a fault of the build, named
// by `load_error` or `parse_error`, and ends the process.
ParsedLine parse_line(const TSLanguage* language, std::string_view script, const char* load_error,
                      const char* parse_error);

inline std::string_view kind(TSNode n) { return ts_node_type(n); }

// The bytes of the node, clamped to the text.
std::string_view node_text(TSNode n, std::string_view src);

}  // namespace corvo::toolcall::shell_walk
