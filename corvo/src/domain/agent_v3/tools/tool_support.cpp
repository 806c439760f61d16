#include "domain/agent_v3/tools/tool_support.hpp"

namespace corvo::agent_v3::tools {

boost::asio::awaitable<std::optional<std::vector<framework::tool::ToolDeclaration>>> remote_definitions(
    RemoteToolDefinitions lookup, framework::tool::ToolContext context, std::string name) {
    if (!lookup) co_return std::nullopt;
    std::optional<std::vector<framework::tool::ToolDeclaration>> found =
        co_await lookup(std::move(context), std::move(name));
    if (found && found->empty()) co_return std::nullopt;
    co_return found;
}

std::string to_file_uri(std::string_view path) {
    if (path.starts_with("file://") || !path.starts_with("/")) return std::string(path);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}


}  // namespace corvo::agent_v3::tools
