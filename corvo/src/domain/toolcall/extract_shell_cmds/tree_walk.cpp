#include "domain/toolcall/extract_shell_cmds/tree_walk.hpp"

#include "corvo/base/log.hpp"

#include <cstdlib>

namespace corvo::toolcall::shell_walk {

ParsedLine parse_line(const TSLanguage* language, std::string_view script, const char* load_error,
                      const char* parse_error) {
    struct ParserDeleter {
        void operator()(TSParser* p) const { ts_parser_delete(p); }
    };
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) {
        CORVO_LOG_ERROR("{}", load_error);
        std::abort();
    }
    ParsedLine parsed;
    parsed.tree.reset(ts_parser_parse_string(parser.get(), nullptr, script.data(), static_cast<uint32_t>(script.size())));
    if (!parsed.tree) {
        CORVO_LOG_ERROR("{}", parse_error);
        std::abort();
    }
    return parsed;
}

std::string_view node_text(TSNode n, std::string_view src) {
    std::size_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    if (start > src.size() || end > src.size() || start >= end) return {};
    return src.substr(start, end - start);
}

}  // namespace corvo::toolcall::shell_walk
