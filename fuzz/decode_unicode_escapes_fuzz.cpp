// Fuzzes the decoding of "\uXXXX" escapes in the titles and names the back end's wiki sends: the
// input is the text. Valid UTF-8 stays valid, nothing grows (an escape of six bytes becomes at most
// three), and a text without "\u" comes back unchanged.
#include "domain/wiki/wiki_file_writer.hpp"

#include "corvo/base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = corvo::wiki::decode_unicode_escapes(text);
    if (decoded.size() > text.size()) std::abort();
    if (corvo::base::utf8::is_valid(text) && !corvo::base::utf8::is_valid(decoded)) std::abort();
    if (text.find("\\u") == std::string_view::npos && decoded != text) std::abort();
    return 0;
}
