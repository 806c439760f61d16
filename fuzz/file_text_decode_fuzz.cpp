// Fuzzes the decoding of a local file's bytes into text in the encoding the IDE labelled: the first
// line is the label, the rest the file. Whatever comes in, the text that comes out is UTF-8, and
// UTF-8 bytes labelled UTF-8 come out unchanged.
#include "domain/ide_command/file_read.hpp"

#include "corvo/base/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view label;
    std::string_view bytes = input;
    if (auto eol = input.find('\n'); eol != std::string_view::npos) {
        label = input.substr(0, eol);
        bytes = input.substr(eol + 1);
    }
    const std::string text = corvo::ide_command::decode_file_bytes(label, bytes);
    if (!corvo::json::is_valid_utf8(text)) __builtin_trap();
    const bool bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE");
    if (label == "utf-8" && !bom && corvo::json::is_valid_utf8(bytes) && text != bytes) __builtin_trap();
    return 0;
}
