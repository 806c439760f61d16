/*
 * Turns JSON text into values and values back into text. Reading has two paths: one takes the
 * first value and leaves what follows it, the other wants the whole text and also reports repeated
 * keys and integers too wide for 64 bits; both turn parser errors into the same fault classes.
 * Writing goes through one recursive template whose output may be a string, a byte count or
 * fixed-size pieces, so the three agree on the text. A wide integer travels as an object with one
 * reserved key and is written as bare digits. Comparison of values, with or without member order,
 * closes the set.
 */
#include "corvo/base/json_text.hpp"
#include "corvo/base/json_compare.hpp"
#include "corvo/base/json_escape.hpp"
#include "corvo/base/json_text_pieces.hpp"
#include "corvo/base/json_text_spans.hpp"
#include "corvo/base/json_text_size.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/json/stream_parser.hpp>
#include <cmath>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::json {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_high_surrogate_escape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (!is_hex(text[i])) return false;
    unsigned v = 0;
    std::from_chars(text.data() + at + 2, text.data() + at + 6, v, 16);
    return v >= 0xD800 && v <= 0xDBFF;
}

// The parser stops right after a high surrogate escape (or after the backslash that follows
// it) when the partner escape is missing.
bool failed_after_high_surrogate(std::string_view text, std::size_t consumed) {
    if (consumed >= 6 && is_high_surrogate_escape(text, consumed - 6)) return true;
    if (consumed >= 7 && text[consumed - 1] == '\\' && is_high_surrogate_escape(text, consumed - 7))
        return true;
    return false;
}

// Maps the library's error to a fault, a reason and a message with the offset. A plain syntax
// error is first checked for an unpaired surrogate just before the stop, since the library reports
// some of those as ordinary syntax errors; the last branch would otherwise take them.
ParseError classify(const boost::system::error_code& ec, std::string_view text, std::size_t consumed) {
    namespace e = boost::json;
    ParseError err;
    err.offset = consumed;
    if (ec == e::error::illegal_leading_surrogate || ec == e::error::illegal_trailing_surrogate) {
        err.fault = ParseFault::surrogate;
        err.reason = "lone leading surrogate in hex escape";
    } else if (ec == e::error::syntax && failed_after_high_surrogate(text, consumed)) {
        err.fault = ParseFault::surrogate;
        err.reason = "unexpected end of hex escape";
    } else if (ec == e::error::too_deep) {
        err.fault = ParseFault::too_deep;
        err.reason = "recursion limit exceeded";
    } else if (ec == e::error::incomplete) {
        // Running out of input means empty only when the text holds nothing but JSON whitespace; a
        // text such as "[1," is a syntax fault.
        err.fault = text.find_first_not_of(" \t\r\n") == std::string_view::npos ? ParseFault::empty
                                                                                 : ParseFault::syntax;
        err.reason = "EOF while parsing a value";
    } else {
        err.fault = ParseFault::syntax;
        err.reason = ec.message();
    }
    err.message = fmt::format("{} at offset {}", err.reason, consumed);
    return err;
}

// Builds a value like the library's parser does, and records repeated keys per object.
struct StrictHandler {
    // The parser reads these limits from its handler; the largest size_t lifts them, which leaves
    // nesting depth as the limit that the callers set.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    struct Frame {
        bool is_object = false;
        std::size_t index = 0;      // next element index of an array
        std::size_t first_key = 0;  // an object's keys: spans [first_key, next frame's first_key)
        std::size_t first_copy = 0;  // where the keys copied for this frame begin in key_text
        std::array<std::uint64_t, 4> key_bits{};  // a bit per key fingerprint: most keys are new
    };

    // One of 256 fingerprints of a key, from its length and its first and last eight bytes.
    static unsigned fingerprint(std::string_view key) {
        if (key.empty()) return 0;
        // One byte each from the front, the middle and the end are mixed with the length, and the
        // top eight bits of the hash are kept. Different keys can share a print: "abcd" and "axcd"
        // agree in all four inputs. A print seen before therefore only calls for a real
        // comparison.
        const std::uint32_t first = static_cast<unsigned char>(key.front());
        const std::uint32_t middle = static_cast<unsigned char>(key[key.size() / 2]);
        const std::uint32_t last = static_cast<unsigned char>(key.back());
        const std::uint32_t h = (first * 0x9E3779B1u) ^ (middle * 0x85EBCA77u) ^ (last * 0xC2B2AE3Du) ^
                                (static_cast<std::uint32_t>(key.size()) * 0x27D4EB2Fu);
        return h >> 24;
    }
    // A key: a view into the text being parsed, or (an escaped key) a copy at `offset` in key_text.
    struct Span {
        // Null marks a copied key. Copies are found by offset because key_text may move its memory
        // as it grows, which would leave a stored pointer dangling.
        const char* in_text;
        std::size_t offset;
        std::size_t size;
    };

    // The working buffers of one parse. A thread keeps those of its last parse for its next one:
    // model streams parse an event after another, and fresh buffers of a kilobyte or more cost
    // the allocator a consolidation of its small free blocks each time.
    struct Buffers {
        std::vector<Frame> frames;
        std::vector<Span> spans;
        std::string key_text;  // the keys of every open object, innermost last (no allocation per key)
        std::string key_buf;
    };
    // Holds the buffers between parses and is empty while a parse has them. Being per thread, it
    // needs no lock.
    static std::optional<Buffers>& spare_buffers() {
        thread_local std::optional<Buffers> spare;
        return spare;
    }
    static Buffers take_buffers() {
        // The slot is emptied when its buffers are taken, so a second handler made on this thread
        // while the first still lives gets fresh ones instead of sharing.
        if (auto& spare = spare_buffers()) {
            Buffers b = std::move(*spare);
            spare.reset();
            return b;
        }
        Buffers b;
        b.frames.reserve(16);
        b.spans.reserve(64);
        b.key_text.reserve(1024);
        return b;
    }

    // The value stack uses default memory for its own work, and `sp` is handed to it when the
    // document begins. The references bind to the handler's own `buffers`, which must stay
    // declared ahead of them so that it is built first.
    StrictHandler(bj::storage_ptr storage, unsigned char* scratch, std::size_t scratch_size)
        : st(bj::storage_ptr(), scratch, scratch_size), sp(std::move(storage)), buffers(take_buffers()),
          frames(buffers.frames), key_buf(buffers.key_buf), key_text(buffers.key_text), spans(buffers.spans) {}
    ~StrictHandler() {
        // Buffers grown by an unusually large document are not kept.
        constexpr std::size_t kept_bytes = 64 * 1024;
        // One oversized buffer is enough to drop the whole set; it is then freed with the handler.
        if (frames.capacity() * sizeof(Frame) > kept_bytes || spans.capacity() * sizeof(Span) > kept_bytes ||
            key_text.capacity() > kept_bytes || key_buf.capacity() > kept_bytes)
            return;
        // A failed parse can leave frames and keys open, so all four are emptied before they are
        // put back. Clearing keeps the capacity, which is what the next parse gains. Leftover
        // frames would make a top-level value look nested.
        frames.clear();
        spans.clear();
        key_text.clear();
        key_buf.clear();
        spare_buffers() = std::move(buffers);
    }
    // A copy's references would still point into the buffers of the handler it was copied from.
    StrictHandler(const StrictHandler&) = delete;
    StrictHandler& operator=(const StrictHandler&) = delete;

    boost::json::value_stack st;
    bj::storage_ptr sp;  // where the value is built
    Buffers buffers;
    std::vector<Frame>& frames;
    std::vector<DuplicateKey> duplicates;
    std::vector<WideInteger> wide_integers;
    std::string number_buf;  // the first parts of a number given in pieces
    std::string& key_buf;
    std::string& key_text;
    std::vector<Span>& spans;

    // The view of a copied key holds only until key_text next changes.
    std::string_view key_at(std::size_t i) const {
        const Span& k = spans[i];
        return {k.in_text ? k.in_text : key_text.data() + k.offset, k.size};
    }
    // The text being parsed, whose unescaped keys are kept as views.
    const char* text_begin = nullptr;
    const char* text_end = nullptr;

    std::string pointer_of_top() const {
        // pointer of the innermost open container
        std::string p;
        // Each frame but the last adds the step that leads into the next one. In {"a":[{"b":1}]},
        // while the inner object is open, the frames are object, array, object. The third began
        // with first_key 1, like the second, so the outer step is key 0, "a", the array adds its
        // index 0, and the pointer is "/a/0".
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            p += '/';
            if (frames[i].is_object) p += key_at(frames[i + 1].first_key - 1);  // the key being read
            else p += std::to_string(frames[i].index);
        }
        return p;
    }

    // The pointer of the value being read: the innermost container's, then the key or index.
    std::string pointer_of_value() const {
        // A value at the top level has the empty pointer. Inside an object the newest span is the
        // key of the value being read, because the keys of finished inner containers have been
        // removed.
        if (frames.empty()) return {};
        std::string p = pointer_of_top();
        p += '/';
        if (frames.back().is_object) p += key_at(spans.size() - 1);
        else p += std::to_string(frames.back().index);
        return p;
    }

    // Moves an array on to its next index. Objects need no count, as their position is given by
    // the newest key. Call it once per finished value, after anything that still needs the value's
    // own pointer.
    void value_done() {
        if (!frames.empty() && !frames.back().is_object) ++frames.back().index;
    }
    // Cuts keys and copied key text back to where they stood when the container began. The
    // parent's newest key is then the last span again, as the pointers rely on.
    void pop_frame() {
        std::size_t first = frames.back().first_key;
        key_text.resize(frames.back().first_copy);
        spans.resize(first);
        frames.pop_back();
    }

    // The result's memory is chosen here, before any value is pushed.
    bool on_document_begin(boost::system::error_code&) { st.reset(sp); return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    // The new frame notes the present ends of `spans` and `key_text`, which are the marks that
    // pop_frame cuts back to.
    bool on_object_begin(boost::system::error_code&) { frames.push_back({true, 0, spans.size(), key_text.size(), {}}); return true; }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        st.push_object(n);
        // The frame must go before value_done runs: the finished container counts as one element
        // of its parent, not of itself.
        pop_frame();
        value_done();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { frames.push_back({false, 0, spans.size(), key_text.size(), {}}); return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        st.push_array(n);
        pop_frame();
        value_done();
        return true;
    }
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        key_buf.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        std::string_view key = s;
        // A key that came in parts is completed in key_buf; one that came whole is used where it
        // lies.
        if (!key_buf.empty()) {
            key_buf.append(s);
            key = key_buf;
        }
        Frame& frame = frames.back();
        const unsigned print = fingerprint(key);
        // The upper two bits of the print choose one of four words and the lower six a bit in it:
        // print 200 is bit 8 of word 3.
        const std::uint64_t bit = std::uint64_t{1} << (print & 63);
        if (frame.key_bits[print >> 6] & bit) {
            // Only this object's keys are searched, since inner objects have removed theirs, and
            // the new key is not in the list yet, so it cannot match itself. A key that stands
            // three times is recorded twice, each time with the pointer of the object and not of
            // the member.
            for (std::size_t i = frame.first_key; i < spans.size(); ++i) {
                if (key_at(i) == key) {
                    duplicates.push_back({pointer_of_top(), std::string(key)});
                    break;
                }
            }
        }
        frame.key_bits[print >> 6] |= bit;
        // Keys without escapes arrive as views into the input, which stays in place for the whole
        // parse, so a pointer is enough. Text from key_buf or from the parser's own buffer is soon
        // overwritten and has to be copied.
        if (key.data() >= text_begin && key.data() + key.size() <= text_end) {
            spans.push_back({key.data(), 0, key.size()});
        } else {
            spans.push_back({nullptr, key_text.size(), key.size()});
            key_text.append(key);
        }
        st.push_key(key);
        // Cleared only now, because `key` may be a view of key_buf up to this point.
        key_buf.clear();
        return true;
    }
    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
        // The stack joins these characters to the on_string call that ends the value, so the array
        // index moves only there.
        st.push_chars(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
        st.push_string(s);
        value_done();
        return true;
    }
    bool on_number_part(std::string_view s, boost::system::error_code&) {
        number_buf.append(s);
        return true;
    }
    bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
        // An integer needs no text of its own, but parts left here would be put in front of the
        // next double's text.
        number_buf.clear();
        st.push_int64(i);
        value_done();
        return true;
    }
    bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
        number_buf.clear();
        st.push_uint64(u);
        value_done();
        return true;
    }
    bool on_double(double d, std::string_view s, boost::system::error_code&) {
        // An integer written without fraction or exponent that did not fit in 64 bits.
        std::string_view text = s;
        if (!number_buf.empty()) {
            number_buf.append(s);
            text = number_buf;
        }
        // 18446744073709551616 is one more than the largest 64-bit unsigned value, so it arrives
        // as a double, has neither point nor exponent, and is recorded with its digits. 1.0 and
        // 1e3 are left out. The pointer is taken before value_done, which would move an array on
        // to the next index.
        if (text.find_first_of(".eE") == std::string_view::npos)
            wide_integers.push_back({pointer_of_value(), std::string(text)});
        number_buf.clear();
        st.push_double(d);
        value_done();
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        value_done();
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        value_done();
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// What a text writer below needs of its output: `+=` of a character or a text, and `append`.
// A size count takes a text's place where only its length is wanted.
struct SizeCount {
    std::size_t size = 0;
    SizeCount& operator+=(char) {
        ++size;
        return *this;
    }
    SizeCount& operator+=(std::string_view text) {
        size += text.size();
        return *this;
    }
    void append(const char*, std::size_t n) { size += n; }
};

// Starts from the shortest text that reads back as the same double and changes its form: 1 becomes
// "1.0", so that it reads as a floating point number again, 1e+20 becomes "1e20" and 1e-07 becomes
// "1e-7". JSON has no infinities or NaN, so these become null.
template <class Out>
void append_double(Out& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view s(buf, static_cast<std::size_t>(p - buf));
    auto e = s.find('e');
    if (e == std::string_view::npos) {
        out += s;
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    out += s.substr(0, e);
    out += 'e';
    auto exp = s.substr(e + 1);
    // The plus sign goes; a minus is kept, and the padding zeros after it are stripped down to the
    // last digit.
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (neg) {
        out += '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += exp;
}

}  // namespace

std::expected<bj::value, ParseError> parse_first_value(std::string_view text, std::size_t max_depth) {
    return parse_first_value(text, max_depth, bj::storage_ptr());
}

// Text after the first value is no error here, and its place is not reported. Values are built in
// `storage`; nesting deeper than max_depth fails.
std::expected<bj::value, ParseError> parse_first_value(std::string_view text, std::size_t max_depth,
                                                       bj::storage_ptr storage) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    // The values of the open containers wait here until their container is built.
    unsigned char scratch[4096];
    bj::stream_parser p({}, opt, scratch, sizeof scratch);
    p.reset(std::move(storage));
    boost::system::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    // A number at the very end, such as "12", could still go on, so the parser is done only once
    // it is told that no more comes. The same call turns an unfinished value into an error.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) return std::unexpected(classify(ec, text, n));
    return p.release();
}

std::expected<StrictParse, ParseError> parse_strict(std::string_view text, std::size_t max_depth) {
    return parse_strict(text, max_depth, bj::storage_ptr());
}

// Accepts one value with nothing but whitespace after it. Repeated keys and wide integers do not
// fail the parse; they are handed back beside the value for the caller to judge.
std::expected<StrictParse, ParseError> parse_strict(std::string_view text, std::size_t max_depth,
                                                    bj::storage_ptr storage) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    // The values of the open containers wait here until their container is built.
    unsigned char scratch[4096];
    bj::basic_parser<StrictHandler> p(opt, std::move(storage), scratch, sizeof scratch);
    // Must be set before parsing starts: with null bounds no key would pass for a view into the
    // text, and each would be copied.
    p.handler().text_begin = text.data();
    p.handler().text_end = text.data() + text.size();
    boost::system::error_code ec;
    // The first argument says that no more text follows, so an unfinished value fails here and
    // needs no separate finish.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected(classify(ec, text, n));
    if (n < text.size()) {
        auto rest = text.substr(n);
        if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            ParseError err;
            err.fault = ParseFault::trailing;
            // The offset is that of the first character that is not whitespace, counted from the
            // start of the whole text: for "{} x" it is 3.
            err.offset = n + rest.find_first_not_of(" \t\r\n");
            err.reason = "trailing characters";
            err.message = fmt::format("trailing characters at offset {}", err.offset);
            return std::unexpected(std::move(err));
        }
    }
    // Built in place: assigning would copy a value whose memory is not the default one.
    return StrictParse{p.handler().st.release(), std::move(p.handler().duplicates),
                       std::move(p.handler().wide_integers)};
}

// Where the next character that needs an escape (a quote, a backslash or a control character)
// stands in `text` from `at` on; the text's size when none does. Plain characters are looked
// through sixteen bytes at a time, then eight, then one by one.
std::size_t next_to_escape(std::string_view text, std::size_t at) {
    const char* const data = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1f);
    while (at + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        // SSE2 has no unsigned byte comparison, so a byte counts as a control character when the
        // smaller of it and 0x1f is the byte itself. Bytes from 0x80 up, as in UTF-8 sequences,
        // stay unmarked.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
        const __m128i found =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: mask 8
        // means three characters further on.
        if (const int mask = _mm_movemask_epi8(found); mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
        at += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (at + 8 <= size) {
        std::uint64_t w;
        // Copied out because the position need not be aligned for an eight-byte read.
        std::memcpy(&w, data + at, 8);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        // The top bit of a byte comes up when it is below 0x20, or when it became zero after the
        // XOR with a quote or a backslash: 0x22 ^ 0x22 is 0, and 0 - 1 gives 0xff. A borrow can
        // also mark the byte above a true hit, so the word tells only that there is a hit.
        const std::uint64_t found = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
        if ((found & highs) != 0) break;
        at += 8;
    }
    // Finds the exact place within the eight bytes that held a hit, or looks through the last few
    // bytes of the text.
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c < 0x20 || c == '"' || c == '\\') return at;
    }
    return size;
}

namespace {

// For ab"c this appends "ab", then the escaped quote, then "c". Bytes from 0x80 up go through
// unchanged and are not checked as UTF-8, so the caller must bring valid text.
template <class Out>
void write_escaped(Out& out, std::string_view text) {
    // Characters that need no escape are copied a run at a time.
    std::size_t run = 0;
    for (std::size_t i = next_to_escape(text, 0); i < text.size(); i = next_to_escape(text, run)) {
        out.append(text.data() + run, i - run);
        run = i + 1;
        const char ch = text[i];
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Only control characters get here, all below 0x20, so the first two of the four
                // hex digits are zero.
                out += "\\u00";
                out += base::to_hex(std::string_view(&ch, 1));
        }
    }
    out.append(text.data() + run, text.size() - run);
}

template <class Out>
void write_quoted(Out& out, std::string_view text) {
    out += '"';
    write_escaped(out, text);
    out += '"';
}

// The one key of the object that stands for a wide integer; no text a reader takes for a key of
// its own is likely to hold it, and only digits are ever written from it.
constexpr std::string_view wide_integer_key("\0corvo:integer", 14);

// Takes an optional minus and at least one digit: "-12" and "007" pass, while "", "-", "+5" and
// "1.0" do not.
bool is_integer_text(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> integer_digits(const bj::value& v) {
    const auto* object = v.if_object();
    if (!object || object->size() != 1) return std::nullopt;
    const auto& member = *object->begin();
    if (member.key() != wide_integer_key || !member.value().is_string()) return std::nullopt;
    std::string_view digits = member.value().get_string();
    if (!is_integer_text(digits)) return std::nullopt;
    return digits;
}

// Writes compact text, without spaces, and recurses into containers, so stack use grows with
// nesting. `hide` is asked about object keys at each level below; null turns masking off, and
// `mask` is then unused.
template <class Out>
void append_value(Out& out, const bj::value& v, bool (*hide)(std::string_view), std::string_view mask) {
    if (v.is_object()) {
        if (auto digits = integer_digits(v)) {
            out.append(digits->data(), digits->size());
            return;
        }
    }
    switch (v.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case bj::kind::int64: out += std::to_string(v.get_int64()); break;
        case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case bj::kind::double_: append_double(out, v.get_double()); break;
        case bj::kind::string: write_quoted(out, v.get_string()); break;
        case bj::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append_value(out, e, hide, mask);
            }
            out += ']';
            break;
        }
        case bj::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ',';
                first = false;
                write_quoted(out, kv.key());
                out += ':';
                // The whole value gives way to the quoted mask, even an array or an object, so
                // nothing below a hidden key is visited. With "password" hidden,
                // {"password":["x"]} shows the mask, while {"password":null} stays as it is and
                // tells that nothing was set.
                if (hide && !kv.value().is_null() && hide(kv.key())) write_quoted(out, mask);
                else append_value(out, kv.value(), hide, mask);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// The writer's output for text handed on in pieces.
struct PieceOut {
    TextPieces& pieces;
    PieceOut& operator+=(char c) {
        pieces.add(&c, 1);
        return *this;
    }
    PieceOut& operator+=(std::string_view text) {
        pieces.add(text.data(), text.size());
        return *this;
    }
    void append(const char* data, std::size_t size) { pieces.add(data, size); }
};

// A piece size of zero would keep the loop in add() from ever moving forward, so it is raised to
// one.
TextPieces::TextPieces(std::size_t piece, std::function<void(std::string_view)> flush)
    : piece_(std::max<std::size_t>(piece, 1)), flush_(std::move(flush)) {}

// Hands on text in pieces of exactly `piece_` bytes and keeps the rest, which is always shorter
// than a piece. With pieces of 8 and 5 bytes waiting, adding 12 tops up with 3 and flushes, sends
// 8 straight from the input and keeps 1. Pieces are cut by bytes, so one may end inside a UTF-8
// character.
void TextPieces::add(const char* data, std::size_t size) {
    if (buffer_.size() + size < piece_) {
        buffer_.append(data, size);
        return;
    }
    while (size > 0) {
        // Whole pieces of a long text go on from where they are, without the buffer.
        if (buffer_.empty() && size >= piece_) {
            flush_(std::string_view(data, piece_));
            data += piece_;
            size -= piece_;
            continue;
        }
        // Room for a whole piece is reserved once; clearing the buffer later keeps it.
        if (buffer_.capacity() < piece_) buffer_.reserve(piece_);
        const std::size_t n = std::min(size, piece_ - buffer_.size());
        buffer_.append(data, n);
        data += n;
        size -= n;
        if (buffer_.size() == piece_) {
            // The view passed on is into the buffer, which is cleared right after, so a receiver
            // that keeps the text must copy it.
            flush_(buffer_);
            buffer_.clear();
        }
    }
}

void TextPieces::append(std::string_view text) { add(text.data(), text.size()); }

void TextPieces::append_quoted(std::string_view text) {
    PieceOut out{*this};
    write_quoted(out, text);
}

void TextPieces::append_value(const bj::value& value) {
    PieceOut out{*this};
    json::append_value(out, value, nullptr, {});
}

// Hands on the last, shorter piece; it has to be called after the last add, or that text stays
// behind. With nothing waiting the receiver is not called, so an empty text makes no call at all.
void TextPieces::finish() {
    if (buffer_.empty()) return;
    flush_(buffer_);
    buffer_.clear();
}

// The shared pointer is copied under the lock, so a reader's form lives on even if keep() replaces
// it a moment later.
std::shared_ptr<const KeptForm> SpanSlot::kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

void SpanSlot::keep(std::shared_ptr<const KeptForm> form) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(form);
}

void SpannedText::append_span(TextSpan span) {
    // Text gathered so far goes out first, so that the receiver gets text and spans in the order
    // they were appended.
    finish();
    span_(std::move(span));
}

void SpannedText::finish() {
    if (buffer_.empty()) return;
    text_(buffer_);
    buffer_.clear();
}

void append_quoted(std::string& out, std::string_view text) { write_quoted(out, text); }

void append_escaped(std::string& out, std::string_view text) { write_escaped(out, text); }

// The digits are not checked here. If they are no integer, integer_digits does not accept the
// object, and the writer puts it out as an ordinary one with its key.
bj::value wide_integer_value(std::string_view digits) {
    bj::object object;
    object.emplace(wide_integer_key, bj::string_view(digits.data(), digits.size()));
    return object;
}

std::optional<std::string_view> wide_integer_digits(const bj::value& value) { return integer_digits(value); }

void append_text(std::string& out, const bj::value& v) { append_value(out, v, nullptr, {}); }

// Runs the same writer as append_text but only adds up lengths, so the result is the exact byte
// count without building the text.
std::size_t text_size(const bj::value& v) {
    SizeCount count;
    append_value(count, v, nullptr, {});
    return count.size;
}

std::size_t quoted_size(std::string_view text) {
    SizeCount count;
    write_quoted(count, text);
    return count.size;
}

// `mask` is given bare; the writer adds the quotes and escapes it where needed.
void append_text_masked(std::string& out, const bj::value& v, bool (*hide)(std::string_view key),
                        std::string_view mask) {
    append_value(out, v, hide, mask);
}

std::string to_text(const bj::value& value) {
    std::string out;
    out.reserve(128);
    append_text(out, value);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// Gives decimal numbers: the bytes 0x01 and 0xff become "[1, 255]", and no bytes become "[]".
std::string byte_list(std::span<const std::byte> bytes) {
    std::string out = "[";
    bool first = true;
    for (auto b : bytes) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
    }
    out += ']';
    return out;
}

bool is_valid_utf8(std::string_view text) { return base::utf8::is_valid(text); }

std::string utf8_lossy(std::string_view bytes) { return base::utf8::sanitize(bytes); }

namespace {

// Arrays element by element and scalars by ==; objects member by member, found by key or taken in
// order.
template <bool InOrder>
bool compare_values(const boost::json::value& a, const boost::json::value& b) {
    // In order, different kinds settle it at once. Otherwise the library's == decides, which
    // counts a signed and an unsigned integer of the same value as equal.
    if (a.kind() != b.kind()) return InOrder ? false : a == b;
    if (const auto* x = a.if_object()) {
        const auto& y = b.get_object();
        // Equal sizes let the ordered walk move both iterators under one end check. For the
        // lookup, keys are unique within an object, so with equal sizes, finding each key of `a`
        // in `b` leaves none over in `b`.
        if (x->size() != y.size()) return false;
        if constexpr (InOrder) {
            for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
                if (i->key() != j->key() || !compare_values<InOrder>(i->value(), j->value())) return false;
        } else {
            for (const auto& member : *x) {
                const auto it = y.find(member.key());
                if (it == y.end() || !compare_values<InOrder>(member.value(), it->value())) return false;
            }
        }
        return true;
    }
    if (const auto* x = a.if_array()) {
        const auto& y = b.get_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!compare_values<InOrder>((*x)[i], y[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

// Member order does not count at any depth: {"a":1,"b":2} equals {"b":2,"a":1}. The order of array
// elements does.
bool equal_values(const boost::json::value& a, const boost::json::value& b) { return compare_values<false>(a, b); }

// Here those two objects differ, because their members would be written in a different order.
bool same_text_form(const boost::json::value& a, const boost::json::value& b) { return compare_values<true>(a, b); }

}  // namespace corvo::json
