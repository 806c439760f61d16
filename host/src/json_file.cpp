#include "json_file.hpp"

#include <zuka/ipc/text_repair.hpp>

#include <boost/json/stream_parser.hpp>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvo::host {
namespace json = boost::json;

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

std::expected<json::value, std::string> parse_json(std::string_view text) {
    json::stream_parser parser;
    boost::system::error_code ec;
    size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) return std::unexpected(fmt::format("{} (at offset {})", ec.message(), used));
    parser.finish(ec);
    if (ec) return std::unexpected(fmt::format("{} (at the end of the text)", ec.message()));
    return parser.release();
}

std::expected<json::value, std::string> parse_message(std::string_view text) {
    auto message = zuka::ipc::parse_json_with_repair_bytes(text);
    if (!message) return std::unexpected(std::move(message.error().message));
    return std::move(*message);
}

std::expected<json::object, std::string> read_json_object_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("cannot read file: {}", std::strerror(errno)));
    auto value = parse_json(*text);
    if (!value) return std::unexpected(fmt::format("not valid JSON: {}", value.error()));
    if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
    return std::move(value->as_object());
}

}  // namespace corvo::host
