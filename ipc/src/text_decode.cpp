/*
 * Turns bytes in a named or guessed encoding into UTF-8. There are two ways in: one finds the
 * charset in the response headers and guesses without it, the other is given a label. Both look
 * for a byte order mark first, which overrides the rest and is removed, then hand the remaining
 * bytes to a common decoder. That decoder handles a few encodings itself, leaves the others to
 * ICU, and falls back to UTF-8 with replacement characters.
 */
#include "zuka/ipc/host_net.hpp"

#include "corvo/base/encoding_labels.hpp"
#include "corvo/base/json_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <map>
#include <memory>

namespace zuka::net {
namespace {

// ICU's converter for an encoding of the standard; the rest are decoded here.
const char* icu_name(std::string_view encoding) {
    // Keys are matched exactly, case included. Some names share a converter: GBK uses GB18030,
    // which extends it, and ISO-8859-8-I has the same byte mapping as ISO-8859-8.
    static const std::map<std::string_view, const char*> names{
        {"IBM866", "ibm-866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
        {"ISO-8859-4", "ISO-8859-4"},    {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
        {"ISO-8859-7", "ISO-8859-7"},    {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
        {"ISO-8859-10", "ISO-8859-10"},  {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
        {"ISO-8859-15", "ISO-8859-15"},  {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
        {"KOI8-U", "KOI8-U"},            {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
        {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
        {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
        {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "GB18030"},        {"gb18030", "GB18030"},
        {"Big5", "Big5-HKSCS"},          {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"},
        {"Shift_JIS", "windows-31j"},    {"EUC-KR", "windows-949"},      {"UTF-16BE", "UTF-16BE"},
        {"UTF-16LE", "UTF-16LE"},
    };
    auto it = names.find(encoding);
    return it == names.end() ? nullptr : it->second;
}

// Every malformed sequence becomes one U+FFFD, whatever the converter's own substitute; the
// context, when given, is a flag set on the first one.
void replace_malformed(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
    // The later reasons are reset, close and clone notices, not bad input; writing a character for
    // them would add text that was not in the source.
    if (reason > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    // ICU passes the context as const, though the caller gave a pointer to its own writable flag.
    if (context) *static_cast<bool*>(const_cast<void*>(context)) = true;
    static const UChar fffd = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

struct CloseConverter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Nothing when ICU has no such converter.
std::optional<std::string> icu_decode(const char* name, std::string_view bytes, bool* replaced = nullptr) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, CloseConverter> to(ucnv_open(name, &err));
    if (U_FAILURE(err) || !to) return std::nullopt;
    ucnv_setToUCallBack(to.get(), replace_malformed, replaced, nullptr, nullptr, &err);
    std::unique_ptr<UConverter, CloseConverter> utf8(ucnv_open("UTF-8", &err));
    if (U_FAILURE(err) || !utf8) return std::nullopt;
    std::string out;
    // Three bytes of output for each byte of input plus some spare: 5 bytes of input get 31. If
    // that is too small, the loop doubles it to 62.
    out.resize(bytes.size() * 3 + 16);
    for (;;) {
        // Each round begins again at the first byte with a clean error code and reset converters,
        // since the output of a round that overflowed is thrown away.
        err = U_ZERO_ERROR;
        const char* source = bytes.data();
        char* target = out.data();
        ucnv_resetToUnicode(to.get());
        ucnv_resetFromUnicode(utf8.get());
        ucnv_convertEx(utf8.get(), to.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                       nullptr, nullptr, nullptr, nullptr, true, true, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(err)) return std::nullopt;
        // Cuts the buffer down to the bytes really written.
        out.resize(static_cast<std::size_t>(target - out.data()));
        return out;
    }
}

// Writes one to three bytes, so c must not exceed U+FFFF; the caller here stays at or below
// U+F7FF. U+F780 becomes EF 9E 80.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The flag in the result tells whether anything had to be replaced.
LabelledText utf8_decoded(std::string_view bytes) {
    if (corvo::json::is_valid_utf8(bytes)) return {std::string(bytes), false};
    return {corvo::json::utf8_lossy(bytes), true};
}

LabelledText decode_as(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8") return utf8_decoded(bytes);
    // Any non-empty input gives a single U+FFFD, however long it is; empty input stays empty and
    // unflagged.
    if (encoding == "replacement")
        return bytes.empty() ? LabelledText{} : LabelledText{std::string("\xEF\xBF\xBD"), true};
    if (encoding == "x-user-defined") {
        std::string out;
        // ASCII stays as it is and the upper half moves to the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF. No byte is malformed, hence the false below.
        for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
        return {std::move(out), false};
    }
    if (const char* name = icu_name(encoding)) {
        bool replaced = false;
        if (auto text = icu_decode(name, bytes, &replaced)) return {std::move(*text), replaced};
    }
    // Reached when the name has no ICU converter in the table or ICU could not decode with it.
    return utf8_decoded(bytes);
}

// A byte order mark at the start names the encoding whatever the label says.
std::optional<std::string_view> sniff_bom(std::string_view& bytes) {
    // The mark is cut from the caller's own view, so EF BB BF 41 leaves just 41 to decode. Without
    // a mark the view is unchanged.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        return "UTF-8";
    }
    if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        return "UTF-16BE";
    }
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        return "UTF-16LE";
    }
    return std::nullopt;
}

std::optional<std::string_view> charset_label(std::string value) {
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto at = value.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    // Skips the eight characters of "charset=". For text/html; Charset="GBK"; x the lowered rest
    // is "gbk"; x, which loses its opening quote and is cut at the next one, leaving gbk.
    std::string_view rest = std::string_view(value).substr(at + 8);
    while (rest.starts_with('"')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of(";\"' >"));
    return corvo::base::encoding_for_label(rest);
}

}  // namespace

std::string decode_text(const HeaderList& headers, std::string_view body) {
    for (const auto& [name, value] : headers) {
        // The length test comes first because std::equal walks the whole name and needs twelve
        // characters on the other side.
        if (name.size() != 12 || !std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
            }))
            continue;
        auto encoding = charset_label(value);
        // A content-type without a usable charset does not end the search; a later one may still
        // supply it.
        if (!encoding) continue;
        std::string_view bytes = body;
        if (auto bom = sniff_bom(bytes)) return decode_as(*bom, bytes).text;
        return decode_as(*encoding, bytes).text;
    }
    std::string_view bytes = body;
    if (auto bom = sniff_bom(bytes)) return decode_as(*bom, bytes).text;
    // Must come before the GB18030 attempt: that one replaces malformed bytes instead of failing,
    // so it would also accept UTF-8 text and garble it.
    if (corvo::json::is_valid_utf8(bytes)) return std::string(bytes);
    if (auto text = icu_decode("GB18030", bytes)) return *text;
    return corvo::json::utf8_lossy(bytes);
}

LabelledText decode_labelled(std::string_view label, std::string_view bytes) {
    if (auto bom = sniff_bom(bytes)) return decode_as(*bom, bytes);
    // An unknown label counts as UTF-8; unlike decode_text, there is no GB18030 guess here.
    return decode_as(corvo::base::encoding_for_label(label).value_or("UTF-8"), bytes);
}

}  // namespace zuka::net
