#include "domain/context_resolver/comment_syntax.hpp"

#include <map>

namespace corvo::context_resolver {

namespace {

using Table = std::map<std::string_view, CommentSyntax, std::less<>>;

Table build() {
    Table t;
    auto line = [&](std::string_view id, std::string_view text) { t[id] = CommentSyntax{text, std::nullopt}; };
    auto both = [&](std::string_view id, std::string_view text, std::string_view open, std::string_view close) {
        t[id] = CommentSyntax{text, std::pair{open, close}};
    };
    auto block = [&](std::string_view id, std::string_view open, std::string_view close) {
        t[id] = CommentSyntax{std::nullopt, std::pair{open, close}};
    };
    for (auto id : {"c", "cpp", "csharp", "java", "javascript", "javascriptreact", "typescript", "typescriptreact",
                    "go", "rust", "swift", "kotlin", "scala", "dart", "objective-c", "objective-cpp", "groovy",
                    "less", "scss", "php", "jsonc", "proto", "solidity", "zig", "vue", "svelte", "cuda-cpp", "hlsl",
                    "glsl", "verilog", "systemverilog", "d", "v", "haxe", "apex", "typespec"})
        both(id, "//", "/*", "*/");
    for (auto id : {"python", "shellscript", "ruby", "perl", "r", "powershell", "yaml", "toml", "makefile",
                    "dockerfile", "cmake", "elixir", "julia", "coffeescript", "nix", "tcl", "graphql", "gdscript",
                    "properties", "terraform", "starlark"})
        line(id, "#");
    for (auto id : {"lua", "sql", "haskell", "elm", "ada", "vhdl"}) line(id, "--");
    for (auto id : {"clojure", "lisp", "scheme", "ini", "asm"}) line(id, ";");
    for (auto id : {"erlang", "latex", "tex", "matlab"}) line(id, "%");
    line("bat", "REM");
    line("vb", "'");
    line("fortran", "!");
    line("ocaml", "(*");
    block("css", "/*", "*/");
    block("html", "<!--", "-->");
    block("xml", "<!--", "-->");
    block("markdown", "<!--", "-->");
    block("razor", "@*", "*@");
    block("handlebars", "{{!--", "--}}");
    return t;
}

}  // namespace

const CommentSyntax* comment_syntax_of(std::string_view language_id) {
    static const Table table = build();
    auto it = table.find(language_id);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace corvo::context_resolver
