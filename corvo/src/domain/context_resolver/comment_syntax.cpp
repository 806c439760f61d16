/*
 * Keeps one table from editor language id to the text that opens and, where needed, closes a
 * comment, and answers lookups from it. A marker request goes through the pointer lookup, which
 * fetches the shared table and so builds it on first use. The table's views point at string
 * literals and the table is static, so returned pointers stay valid while the program runs.
 */
#include "domain/context_resolver/comment_syntax.hpp"

#include <initializer_list>

namespace corvo::context_resolver {

namespace {

using Table = std::map<std::string_view, CommentDelimiters, std::less<>>;

Table build() {
    Table t;
    auto add = [&](std::string_view open, std::optional<std::string_view> close,
                   std::initializer_list<std::string_view> ids) {
        // An id listed twice would keep its first entry, since emplace does not overwrite.
        for (auto id : ids) t.emplace(id, CommentDelimiters{open, close});
    };
    add("//", std::nullopt,
        {"c", "coffeescript", "cpp", "csharp", "dart", "fsharp", "go", "groovy", "java", "javascript",
         "javascriptreact", "jsonc", "jsx", "kotlin", "less", "objective-c", "objective-cpp", "php", "pug", "ql",
         "rust", "sass", "scala", "scss", "solidity", "stylus", "swift", "typescript", "typescriptreact", "verilog",
         "vue"});
    add("#", std::nullopt,
        {"blade", "dockerfile", "elixir", "julia", "makefile", "perl", "powershell", "python", "r", "ruby",
         "shellscript", "terraform", "yaml"});
    add("%", std::nullopt, {"bibtex", "erlang", "latex", "tex"});
    add("--", std::nullopt, {"haskell", "lua", "sql"});
    add(";", std::nullopt, {"clojure", "ini"});
    add("\"", std::nullopt, {"abap"});
    add("REM", std::nullopt, {"bat"});
    add("-#", std::nullopt, {"haml"});
    add("[]: #", std::nullopt, {"markdown"});
    add("/", std::nullopt, {"slim"});
    add("'", std::nullopt, {"vb"});
    add("/*", "*/", {"css"});
    add("<%#", "%>", {"erb"});
    add("{{!", "}}", {"handlebars"});
    add("<!--", "-->", {"html", "razor", "svelte", "vue-html", "xml", "xsl"});
    return t;
}

}  // namespace

const Table& language_comment_delimiters() {
    static const Table table = build();
    return table;
}

const CommentDelimiters* comment_delimiters_of(std::string_view language_id) {
    const auto& table = language_comment_delimiters();
    auto it = table.find(language_id);
    return it == table.end() ? nullptr : &it->second;
}

std::string line_comment_marker(std::string_view language_id) {
    const auto* d = comment_delimiters_of(language_id);
    // "python" gives "#". "css" is known but has a closing text, so it gives "//", as does an id
    // the table lacks.
    return d && !d->close ? std::string(d->open) : std::string("//");
}

}  // namespace corvo::context_resolver
