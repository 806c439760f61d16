#include "json_file.hpp"

#include <zuka/ipc/text_repair.hpp>

#include "corvo/base/regular_file.hpp"

#include <boost/json/stream_parser.hpp>

#include <fmt/core.h>

namespace corvo::host {
namespace json = boost::json;

std::expected<std::string, std::string> read_file(const std::string& path) {
    auto content = base::read_regular_file(path, max_read_file_bytes);
    if (!content) return std::unexpected(content.error().text());
    return std::move(*content);
}

std::expected<json::value, std::string> parse_json(std::string_view text, json::storage_ptr storage) {
    unsigned char scratch[4096];
    json::stream_parser parser({}, {}, scratch, sizeof scratch);
    parser.reset(std::move(storage));
    boost::system::error_code ec;
    size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) return std::unexpected(fmt::format("{} (at offset {})", ec.message(), used));
    parser.finish(ec);
    if (ec) return std::unexpected(fmt::format("{} (at the end of the text)", ec.message()));
    return parser.release();
}

json::parse_options message_parse_options() {
    json::parse_options options;
    options.max_depth = zuka::ipc::max_message_depth;
    return options;
}

std::expected<json::value, std::string> parse_message(std::string_view text) {
    auto message = zuka::ipc::parse_json_with_repair_bytes(text);
    if (!message) return std::unexpected(std::move(message.error().message));
    return std::move(*message);
}

std::expected<json::value, std::string> parse_message(std::string_view text, json::storage_ptr storage) {
    // The library's own reading (the first value), into the given memory.
    unsigned char scratch[4096];
    json::stream_parser parser({}, message_parse_options(), scratch, sizeof scratch);
    parser.reset(std::move(storage));
    boost::system::error_code ec;
    parser.write_some(text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return parse_message(text);
    return parser.release();
}

std::expected<json::object, std::string> read_json_object_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(fmt::format("cannot read file: {}", text.error()));
    auto value = parse_json(*text);
    if (!value) return std::unexpected(fmt::format("not valid JSON: {}", value.error()));
    if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
    return std::move(value->as_object());
}

}  // namespace corvo::host
