/*
 * Turns broken JSON text into a value: a strict parse is tried first, and when that gives no
 * usable value a tolerant recursive reader goes over the decoded characters. The reader moves one
 * cursor through the text, and its object, list, value, number and string methods call one
 * another, each leaving the cursor where its caller goes on. A stack of roles (key, value, list)
 * records what is being read and decides where an unquoted or badly quoted string ends.
 * Precomputed tables answer the look-ahead questions. Exceptions thrown on the way become a
 * RepairError before they reach the caller.
 */
#include "infrastructure/json_repair/json_repair.hpp"

#include "corvo/base/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <stdexcept>
#include <vector>
#include <wctype.h>

namespace corvo::json_repair {

namespace bj = boost::json;

std::string RepairError::text() const {
    switch (kind) {
        case Kind::compress: return "Error compressing JSON";
        case Kind::no_left_brace: return "Error repairing JSON, src not contains left curly brace";
        case Kind::panicked: break;
    }
    return "JSON repair panicked: " + detail;
}

namespace {

// ---- characters -------------------------------------------------------------------------------

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Unicode letters and digits beyond ASCII come from the C.UTF-8 character classes; without that
// locale every non-ASCII character that is not a space counts as a letter.
locale_t unicode_locale() {
    // Made once, on first use, and kept for the life of the process; null when the system lacks
    // the locale, which the two callers test for.
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (is_space(c)) return false;
    if (auto loc = unicode_locale()) return ::iswalpha_l(static_cast<wint_t>(c), loc) != 0;
    return true;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return is_letter(c) || (c >= '0' && c <= '9');
    if (is_space(c)) return false;
    if (auto loc = unicode_locale()) return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
    return true;
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\'' || c == 0x201C || c == 0x201D; }

bool is_number_char(char32_t c) {
    // "/" and "," are taken along so that 1/2 or 1,234 is read in one piece; read_number then
    // returns such a piece as text.
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '/' || c == ',';
}

char32_t lower_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// ---- the reader -------------------------------------------------------------------------------

enum class Role : std::uint8_t { key, value, array };

struct DepthExceeded : std::runtime_error {
    DepthExceeded() : std::runtime_error("nesting depth limit exceeded") {}
};

// The characters looked ahead for by `scan`: the two closing quotes, ":" and "}".
constexpr std::array<char32_t, 4> scanned = {U'"', U'\'', U':', U'}'};

// Reads one text once: the cursor, the role stack and even the text change on the way, so a new
// text needs a new parser. When an exception leaves parse(), the roles and the depth are not
// unwound, and the parser is of no further use.
class RepairParser {
public:
    // n_ is computed from text_ after the move, which works because text_ is declared first. The
    // tables have one entry more than the text, holding n_, so that the last character can copy
    // from its successor.
    explicit RepairParser(std::u32string text) : text_(std::move(text)), n_(static_cast<std::int64_t>(text_.size())) {
        // Next unescaped occurrence of each scanned character and next non-space position, from
        // every position: each look-ahead of the readers costs one lookup, so the whole repair
        // stays linear in the length of the text.
        for (auto& table : next_) table.assign(static_cast<std::size_t>(n_) + 1, static_cast<std::int32_t>(n_));
        // Unlike next_, these rows count escaped quotes too: in a\"b" the next quote from position
        // 0 is at 4 in next_ and at 2 here.
        for (auto& table : next_raw_) table.assign(static_cast<std::size_t>(n_) + 1, static_cast<std::int32_t>(n_));
        next_non_space_.assign(static_cast<std::size_t>(n_) + 1, static_cast<std::int32_t>(n_));
        // Runs from the end to the start because an entry without a match of its own copies the
        // one after it.
        for (std::int64_t p = n_ - 1; p >= 0; --p) {
            auto up = static_cast<std::size_t>(p);
            for (std::size_t t = 0; t < scanned.size(); ++t)
                next_[t][up] = unescaped_at(p, scanned[t]) ? static_cast<std::int32_t>(p) : next_[t][up + 1];
            for (std::size_t t = 0; t < next_raw_.size(); ++t)
                next_raw_[t][up] = text_[up] == scanned[t] ? static_cast<std::int32_t>(p) : next_raw_[t][up + 1];
            next_non_space_[up] = is_space(text_[up]) ? next_non_space_[up + 1] : static_cast<std::int32_t>(p);
        }
    }

    // Starts in front of the opening brace, whereas read_value steps over the brace before it
    // calls read_object. The first read_string skips that brace along with other characters that
    // cannot begin a key.
    bj::object parse() { return read_object(); }

private:
    // -- positions --

    std::optional<char32_t> at(std::int64_t p) const {
        // Outside the text there is no character, and a comparison with a plain character is then
        // false, so callers may look past either end without a check of their own.
        if (p < 0 || p >= n_) return std::nullopt;
        return text_[static_cast<std::size_t>(p)];
    }
    std::optional<char32_t> ch(std::int64_t k = 0) const { return at(index_ + k); }
    bool ch_is(std::int64_t k, char32_t c) const {
        auto v = ch(k);
        return v && *v == c;
    }

    bool unescaped_at(std::int64_t p, char32_t c) const {
        return text_[static_cast<std::size_t>(p)] == c && (p == 0 || text_[static_cast<std::size_t>(p - 1)] != U'\\');
    }

    // The absolute position of the first `c` at or after `from` that no backslash precedes; the
    // length of the text when there is none.
    std::int64_t scan(char32_t c, std::int64_t from) const {
        if (from >= n_) return n_;
        if (from < 0) from = 0;
        for (std::size_t t = 0; t < scanned.size(); ++t)
            if (scanned[t] == c) return next_[t][static_cast<std::size_t>(from)];
        // Only the characters of scanned have a row; a scan for another one ends the repair with
        // an error.
        throw std::logic_error("unexpected scan character");
    }
    // scan_to_char as an offset from `index_`.
    std::int64_t scan_to_char(char32_t c, std::int64_t k) const { return scan(c, index_ + k) - index_; }

    // The first non-space position at or after `from` (absolute; `from` itself past the end).
    std::int64_t skip_abs(std::int64_t from) const {
        if (from >= n_ || from < 0) return from;
        return next_non_space_[static_cast<std::size_t>(from)];
    }
    std::int64_t skip_spaces(std::int64_t k) const { return skip_abs(index_ + k) - index_; }
    void skip_spaces_move() { index_ = skip_abs(index_); }

    // -- the role stack --

    void push(Role r) {
        roles_.push_back(r);
        // counts_ mirrors the stack, so holds() needs no search. Change roles_ through push and
        // pop only, or the two drift apart.
        ++counts_[static_cast<std::size_t>(r)];
    }
    void pop() {
        if (roles_.empty()) return;
        --counts_[static_cast<std::size_t>(roles_.back())];
        roles_.pop_back();
    }
    // holds() asks whether the role is anywhere on the stack, role_is() whether it is on top.
    bool holds(Role r) const { return counts_[static_cast<std::size_t>(r)] > 0; }
    bool role_is(Role r) const { return !roles_.empty() && roles_.back() == r; }

    struct Level {
        explicit Level(std::size_t& depth) : depth_(depth) {
            // When this throws, the destructor does not run and the depth stays one too high; that
            // does no harm because the exception ends the whole repair.
            if (++depth_ > max_repair_depth) throw DepthExceeded();
        }
        ~Level() { --depth_; }
        std::size_t& depth_;
    };

    // -- readers --

    bj::object read_object() {
        Level level(depth_);
        bj::object obj;
        while (ch() && *ch() != U'}') {
            skip_spaces_move();
            if (ch_is(0, U':')) ++index_;
            push(Role::key);
            std::int64_t rollback = index_;
            std::string key;
            while (ch()) {
                rollback = index_;
                bool string_key = true;
                // A list where a key should stand continues the list just read: {"a":[1],[2]}
                // gives a the elements 1 and 2. A list wrapped in another, as in [[2]], is
                // unwrapped once first. If nothing was read, the cursor goes back and the text is
                // tried as a key.
                if (ch_is(0, U'[') && key.empty() && !obj.empty() && (obj.end() - 1)->value().is_array()) {
                    ++index_;
                    bj::array more = read_array();
                    if (more.empty()) {
                        index_ = rollback;
                    } else {
                        bj::array& target = (obj.end() - 1)->value().as_array();
                        const bj::array& source =
                            more.size() == 1 && more[0].is_array() ? more[0].as_array() : more;
                        for (const auto& v : source) target.push_back(v);
                        skip_spaces_move();
                        if (ch_is(0, U',')) ++index_;
                        skip_spaces_move();
                        string_key = false;
                    }
                }
                if (!string_key) continue;
                bj::value k = read_string();
                key = k.is_string() ? std::string(k.as_string()) : std::string();
                // An empty result can also come from a comment in front of the key, so the loop
                // tries again. The empty key is accepted only when ":" or "}" follows.
                if (!key.empty()) break;
                skip_spaces_move();
                if (ch_is(0, U':') || ch_is(0, U'}')) break;
            }
            if (holds(Role::array) && obj.contains(key)) {
                // A repeated key inside a list starts the next object: the character before the
                // key becomes its "{" and this object closes here.
                if (rollback < 1) throw std::logic_error("no room for the next object");
                text_[static_cast<std::size_t>(rollback - 1)] = U'{';
                refresh_scans(rollback);
                // The step after the loop moves on to rollback - 1, the new brace, where
                // read_array finds its next element: [{"a":1,"a":2}] becomes {"a":1} and {"a":2}.
                index_ = rollback - 2;
                break;
            }
            skip_spaces_move();
            // A key with nothing after it is dropped: {"a":1,"b"} keeps only a.
            if (!ch() || *ch() == U'}') continue;
            skip_spaces_move();
            ++index_;  // the colon, whatever stands there
            // The role changes from key to value before the read, because read_string ends a key
            // and a value by different rules.
            pop();
            push(Role::value);
            bj::value v = read_value();
            pop();
            // Outside a list a repeated key overwrites the earlier value.
            obj[key] = std::move(v);
            if (ch_is(0, U',') || ch_is(0, U'"') || ch_is(0, U'\'')) ++index_;
            skip_spaces_move();
        }
        // Steps over the closing brace. At the end of the text the cursor goes past n_, which at()
        // allows for.
        ++index_;
        return obj;
    }

    // The look-ahead tables at `p` - 1, which has just become "{", and at `p`, whose preceding
    // character it is. Reading goes on from `p` - 1, so earlier entries are never asked for again.
    void refresh_scans(std::int64_t p) {
        auto up = static_cast<std::size_t>(p);
        if (p < n_)
            for (std::size_t t = 0; t < scanned.size(); ++t)
                next_[t][up] = text_[up] == scanned[t] ? static_cast<std::int32_t>(p) : next_[t][up + 1];
        // The new brace is none of the scanned characters, so the position before p has the same
        // next occurrences as p.
        for (auto& table : next_) table[up - 1] = table[up];
        for (auto& table : next_raw_) table[up - 1] = table[up];
        next_non_space_[up - 1] = static_cast<std::int32_t>(p - 1);
    }

    bj::array read_array() {
        Level level(depth_);
        push(Role::array);
        bj::array arr;
        // A "}" closes the list just as "]" does, and the step after the loop goes over whichever
        // it was.
        while (ch() && *ch() != U']' && *ch() != U'}') {
            skip_spaces_move();
            bj::value v = read_value();
            // Empty strings are not added, and comments, which read as empty strings, vanish the
            // same way. Bare dots are dropped too: [1, 2, ...] gives 1 and 2. A quoted "..." stays
            // an element, because the character before the cursor is then its closing quote, not a
            // dot.
            if (v.is_string() && v.as_string().empty()) {
                ++index_;
            } else if (v.is_string() && v.as_string() == "..." && at(index_ - 1) == U'.') {
                // a placeholder for more elements
            } else {
                arr.push_back(std::move(v));
            }
            while (ch() && (is_space(*ch()) || *ch() == U',')) ++index_;
        }
        ++index_;
        pop();
        return arr;
    }

    bj::value read_value() {
        for (;;) {
            auto c = ch();
            if (!c) return bj::string();
            if (*c == U'[') {
                ++index_;
                return read_array();
            }
            if (*c == U'{') {
                ++index_;
                return read_object();
            }
            // The value is missing. The brace is left for read_object, which closes on it: {"a":}
            // gives a the empty string.
            if (*c == U'}' && role_is(Role::value)) return bj::string();
            if (is_quote(*c) || is_letter(*c)) return read_string();
            if ((*c >= U'0' && *c <= U'9') || *c == U'-' || *c == U'.') return read_number();
            if (*c == U'#' || *c == U'/') return skip_comment();
            // Nothing starts with this character, so it is skipped and the next one tried.
            ++index_;
        }
    }

    bj::value read_number() {
        std::u32string num;
        while (ch() && is_number_char(*ch())) {
            // In a list the comma separates elements, so [1,234] has two. As the value of a key,
            // 1,234 is read whole and becomes text.
            if (*ch() == U',' && role_is(Role::array)) break;
            num.push_back(*ch());
            ++index_;
        }
        char32_t last = num.empty() ? 0 : num.back();
        // A sign, exponent mark, slash or comma at the end is not part of the number and goes
        // back: in {"a":1,"b":2} the first read takes "1," and returns the comma to read_object.
        if (!num.empty() && (last == U'-' || last == U'e' || last == U'E' || last == U'/' || last == U',')) {
            num.pop_back();
            --index_;
        } else if (ch() && is_letter(*ch())) {
            // A letter follows, so this was no number: the cursor goes back to its first character
            // and 12ab is read as a string.
            index_ -= static_cast<std::int64_t>(num.size());
            return read_string();
        }
        std::string t = base::utf8::encode(num);
        if (t.find(',') != std::string::npos) return bj::string(t);
        if (t.find_first_of(".eE") != std::string::npos) {
            if (auto f = parse_float(t)) return *f;
            return bj::string(t);
        }
        if (t == "-") return read_value();
        std::string_view digits = t;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        // Whatever is not one whole 64-bit integer stays text with its digits intact: 1/2,
        // 2024-01-02 or 99999999999999999999, which does not fit.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bj::string(t);
        // Zero and positive numbers are stored unsigned, negative ones signed; the strict parse
        // stores small positive numbers signed, so callers of repair_json_value have to accept
        // both kinds.
        if (i >= 0) return bj::value(static_cast<std::uint64_t>(i));
        return bj::value(i);
    }

    // An optional sign, digits with an optional point and fraction (or a point and a fraction), an
    // optional exponent; finite values only.
    static std::optional<double> parse_float(const std::string& t) {
        std::size_t i = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t int_digits = 0, frac_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
        if (i < t.size() && t[i] == '.') {
            ++i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
        }
        // The syntax is checked by hand because strtod alone would accept a valid beginning and
        // ignore the rest.
        if (int_digits + frac_digits == 0) return std::nullopt;
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
            if (exp_digits == 0) return std::nullopt;
        }
        if (i != t.size()) return std::nullopt;
        // strtod follows the process locale, where the decimal point may be a comma; the fixed "C"
        // locale keeps 1.5 readable.
        static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
        double d = c_locale ? ::strtod_l(t.c_str(), nullptr, c_locale) : std::strtod(t.c_str(), nullptr);
        // 1e999 overflows to infinity, which JSON cannot express, so read_number keeps it as text.
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }

    // Letter case is ignored, so True and NULL match. On a mismatch the cursor goes back and an
    // empty string tells read_string to read plain text: None fails at its second letter and
    // becomes the string "None". The caller makes sure that a character is there and that it is t,
    // f or n.
    bj::value match_literal() {
        std::int64_t start = index_;
        auto first = lower_ascii(*ch());
        std::u32string_view word = first == U't' ? U"true" : first == U'f' ? U"false" : U"null";
        for (char32_t w : word) {
            auto c = ch();
            if (!c || lower_ascii(*c) != w) {
                index_ = start;
                return bj::string();
            }
            ++index_;
        }
        if (first == U't') return true;
        if (first == U'f') return false;
        return nullptr;
    }

    bj::value skip_comment() {
        // A line comment also ends at the bracket, brace or colon that belongs to something still
        // open, so a comment on the same line does not swallow the structure. The terminator
        // itself is left for the caller.
        auto terminator = [this](char32_t c) {
            return c == U'\n' || c == U'\r' || (c == U']' && holds(Role::array)) ||
                   (c == U'}' && holds(Role::value)) || (c == U':' && holds(Role::key));
        };
        auto c = ch();
        if (c == U'#') {
            while (ch() && !terminator(*ch())) ++index_;
        } else if (c == U'/' && ch_is(1, U'/')) {
            index_ += 2;
            while (ch() && !terminator(*ch())) ++index_;
        } else if (c == U'/' && ch_is(1, U'*')) {
            // A block comment ignores those terminators; without its end mark it runs to the end
            // of the text.
            index_ += 2;
            // The comment counted from its "/*" ends with "*/": so "/*/" closes at once.
            char32_t prev = U'*';
            while (ch()) {
                char32_t cur = *ch();
                ++index_;
                if (prev == U'*' && cur == U'/') break;
                prev = cur;
            }
        } else {
            ++index_;
        }
        return bj::string();
    }

    bj::value read_string() {
        std::u32string acc;
        char32_t close = U'"';
        // unquoted: no opening quote was found. doubled: the string began with two quotes and ends
        // with two. pending: a quote inside the text was kept as text, and the next one is taken
        // as its partner.
        bool unquoted = false, doubled = false, pending = false;
        // The last brace taken into `acc`, for the missing-quote test.
        char32_t last_brace = 0;
        auto append = [&](char32_t c) {
            acc.push_back(c);
            if (c == U'{' || c == U'}') last_brace = c;
        };

        auto c = ch();
        if (!c) return bj::string();
        if (*c == U'#' || *c == U'/') return skip_comment();
        while (ch() && !is_quote(*ch()) && !is_alnum(*ch())) ++index_;
        if (!ch()) return bj::string();
        c = ch();
        // A curly quote may open the string, but the straight one closes it; the look-ahead tables
        // know no curly quotes.
        if (*c == U'"' || *c == 0x201C || *c == 0x201D) {
            close = U'"';
            ++index_;
        } else if (*c == U'\'') {
            close = U'\'';
            ++index_;
        } else {
            unquoted = true;
            close = U'"';
            auto lc = lower_ascii(*c);
            // Literals are tried outside keys only, so {true: 1} has the key "true".
            if (!role_is(Role::key) && (lc == U't' || lc == U'f' || lc == U'n')) {
                bj::value lit = match_literal();
                if (!lit.is_string()) return lit;
            }
        }

        if (ch() && is_quote(*ch())) {
            if (*ch() == close) {
                // An empty key: the cursor stops on the colon, where read_object accepts it.
                if (role_is(Role::key) && ch_is(1, U':')) {
                    ++index_;
                    return bj::string();
                }
                if (ch_is(1, close)) return bj::string();
                // If the next quote is itself doubled, as in ""b"", the pair wraps the text, and b
                // is read until two quotes stand together again.
                std::int64_t j = scan_to_char(close, 1);
                if (ch(j) && ch(j + 1) && *ch(j + 1) == close) {
                    doubled = true;
                    ++index_;
                } else {
                    // What follows the second quote decides. Before ",", "]" or "}" the string is
                    // empty and the cursor stays on its closing quote, which the end of the method
                    // steps over. Before another quote or an opening bracket it is empty too.
                    // Otherwise the second quote is a stray and is skipped: ""b" reads as b.
                    auto d = ch(skip_spaces(1));
                    if (d && (is_quote(*d) || *d == U'{' || *d == U'[')) {
                        ++index_;
                        return bj::string();
                    }
                    if (!(d && (*d == U',' || *d == U']' || *d == U'}'))) ++index_;
                }
            } else if (scan(close, index_ + 1) >= n_) {
                return bj::string();
            }
        }

        while (ch() && *ch() != close) {
            c = ch();
            if (unquoted && role_is(Role::key) && (*c == U':' || is_space(*c))) break;
            if (unquoted && role_is(Role::value) && (*c == U',' || *c == U'}' || *c == U']') &&
                missing_quote_ends(close, last_brace))
                break;
            // With no quote left in the text, an unquoted string inside a list ends at the
            // bracket.
            if (unquoted && *c == U']' && holds(Role::array) && scan(close, index_) >= n_) break;
            append(*c);
            ++index_;
            c = ch();
            // A backslash that ends the whole text escapes nothing and is dropped.
            if (!c && !acc.empty() && acc.back() == U'\\') acc.pop_back();
            // The backslash is already in acc, so it is taken out and replaced by the character it
            // stands for. Escapes not listed here keep their backslash in the text.
            if (c && !acc.empty() && acc.back() == U'\\' &&
                (*c == close || *c == U't' || *c == U'n' || *c == U'r' || *c == U'b' || *c == U'\\')) {
                acc.pop_back();
                switch (*c) {
                    case U't': append(U'\t'); break;
                    case U'n': append(U'\n'); break;
                    case U'r': append(U'\r'); break;
                    case U'b': append(U'\b'); break;
                    default: append(*c);
                }
                ++index_;
                c = ch();
            }
            // A quoted key may lack its closing quote. In {"a: "b"} the next two quotes enclose b
            // and a brace follows, so the key ends at this colon. In {"a:b":"c"} the second quote
            // ahead is followed by c, and the colon stays in the key.
            if (c && *c == U':' && !unquoted && role_is(Role::key)) {
                std::int64_t j = scan(close, index_ + 1);
                if (j >= n_) break;
                std::int64_t j2 = scan(close, j + 1);
                auto after = at(skip_abs(j2 + 1));
                if (at(j2) && after && (*after == U',' || *after == U'}')) break;
            }
            if (c && *c == close) {
                if (doubled && ch_is(1, close)) {
                    ++index_;
                    break;
                }
                // In {"a": foo "b": 1} the next quote is followed by a colon, so this one opens a
                // key. The step back keeps the end of the method from consuming it as a closing
                // quote.
                if (unquoted && role_is(Role::value)) {
                    // the quote opens the next key
                    std::int64_t i = find_raw(close, index_ + 1);
                    if (i < n_ && at(skip_abs(i + 1)) == U':') --index_;
                    break;
                }
                // The partner of a kept quote: "say "hi" now" keeps the quote before hi through
                // quote_continues and the one after it here.
                if (pending) {
                    append(close);
                    ++index_;
                    pending = false;
                    continue;
                }
                // After a "$" the quote stays in the text, unless a comma or closing brace follows
                // it directly.
                if (role_is(Role::value) && !ch_is(1, U',') && !ch_is(1, U'}') && !acc.empty() && acc.back() == U'$') {
                    append(close);
                    ++index_;
                    pending = false;
                    continue;
                }
                if (!quote_continues(close, pending, append)) break;
            }
        }

        if (ch() && unquoted && role_is(Role::key) && is_space(*ch())) {
            skip_spaces_move();
            // An unquoted key ended at a space but no colon or comma follows. The empty result
            // makes read_object read again from the next word, so {my key: 1} has the key "key".
            if (!ch_is(0, U':') && !ch_is(0, U',')) return bj::string();
        }
        // Not there when the string ended at a separator, a colon or the end of the text.
        if (ch_is(0, close)) ++index_;
        return bj::string(base::utf8::encode(acc));
    }

    // The first closing quote `c` at or after `from`, escaped or not.
    std::int64_t find_raw(char32_t c, std::int64_t from) const {
        if (from >= n_) return n_;
        if (from < 0) from = 0;
        return next_raw_[c == U'"' ? 0 : 1][static_cast<std::size_t>(from)];
    }

    // At a closing quote inside a string: whether the quote belongs to the text (it is appended and
    // stepped over, and the string goes on) or ends the string.
    template <class Append>
    bool quote_continues(char32_t close, bool& pending, Append& append) {
        // commas stays true until a letter is seen, all_space until something other than a space.
        // The loop looks for the first character that tells the two cases apart, given the roles
        // on the stack.
        bool commas = true;
        bool all_space = true;
        std::int64_t i = 1;
        enum class Stop { close, comma, other, end } stop = Stop::end;
        for (;; ++i) {
            auto d = ch(i);
            if (!d) {
                stop = Stop::end;
                break;
            }
            if (is_letter(*d)) commas = false;
            if (*d == close) {
                stop = Stop::close;
                break;
            }
            if (holds(Role::key) && (*d == U':' || *d == U'}')) {
                stop = Stop::other;
                break;
            }
            if (holds(Role::value) && *d == U'}') {
                stop = Stop::other;
                break;
            }
            if (holds(Role::array) && (*d == U']' || *d == U',')) {
                stop = *d == U',' ? Stop::comma : Stop::other;
                break;
            }
            if (*d == U',' && commas && role_is(Role::value)) {
                stop = Stop::comma;
                break;
            }
            if (!is_space(*d)) all_space = false;
        }
        if (stop == Stop::comma && role_is(Role::value)) {
            // A comma normally means the value is over. If the next quote after it stands before a
            // "}", that one is the real end and this quote belongs to the text.
            std::int64_t j = scan(close, index_ + i + 1);
            if (at(skip_abs(j + 1)) == U'}') {
                append(close);
                ++index_;
                pending = true;
                return true;
            }
            return false;
        }
        if (stop == Stop::close && ch(i - 1) != U'\\') {
            // Only spaces lie between the two quotes, so the second opens a new string: ["a" "b"]
            // has two elements.
            if (all_space) return false;
            if (role_is(Role::key)) {
                append(close);
                ++index_;
                return true;
            }
            if (role_is(Role::value)) {
                // Looks behind the quote after the next. A colon there means a key was quoted, so
                // the value ends here: {"a":"x" y "b":1} gives a the value x. Reaching a
                // separator, another quote or the end first makes this quote part of the text.
                std::int64_t j = scan(close, index_ + i + 1);
                for (std::int64_t p = j + 1;; ++p) {
                    auto e = at(p);
                    if (e && *e == U':') return false;
                    if (!e || *e == U',' || *e == U']' || *e == U'}' || (*e == close && at(p - 1) != U'\\')) break;
                }
                append(close);
                ++index_;
                pending = true;
                return true;
            }
            if (role_is(Role::array)) {
                append(close);
                ++index_;
                pending = true;
                return true;
            }
        }
        return false;
    }

    // At a ",", "}" or "]" of an unquoted value: whether the value ends there.
    bool missing_quote_ends(char32_t close, char32_t last_brace) const {
        std::int64_t i = scan(close, index_ + 1);
        if (i < n_) {
            std::int64_t k = skip_abs(i + 1);
            auto d = at(k);
            // The next quote ends a value, so it closes this one and the separator here is part of
            // its text.
            if (!d || *d == U',' || *d == U'}') return false;
            std::int64_t j = scan(close, k);
            if (j >= n_) return false;
            // Otherwise that quote should open a key: the one after it has to be followed by a
            // colon, or by the end of the text.
            auto e = at(skip_abs(j + 1));
            return !e || *e == U':';
        }
        // No quote ahead, but a colon: an unquoted key follows, as at the comma in {a: x, b: y}.
        if (scan(U':', index_ + 1) < n_) return true;
        std::int64_t s = skip_abs(index_ + 1);
        std::int64_t j = scan(U'}', s);
        // More than one character before the next brace is still text: {a: x, yz} gives a the
        // value "x, yz".
        if (j - s > 1) return false;
        if (j >= n_) return true;
        // Another brace follows at once. If the last brace taken in was an opening one, this one
        // closes it and is text: {a: x{y}} gives "x{y}".
        return last_brace != U'{';
    }

    // Not constant: read_object writes a brace into it for a repeated key, and refresh_scans must
    // follow such a write.
    std::u32string text_;
    std::int64_t n_;
    std::int64_t index_ = 0;
    std::vector<Role> roles_;
    std::array<std::size_t, 3> counts_{};
    std::size_t depth_ = 0;
    // Row t belongs to scanned[t]. With next_raw_ and next_non_space_ there are seven 32-bit
    // entries per character, 28 bytes beside the 4 of the text.
    std::array<std::vector<std::int32_t>, scanned.size()> next_;
    std::array<std::vector<std::int32_t>, 2> next_raw_;  // the two quotes, escaped or not
    std::vector<std::int32_t> next_non_space_;
};

// Whether every number of `v` is finite: the reader takes an overflowing number such as 1e999 for
// infinity, which has no JSON form, so such text goes to the repair like any other broken input.
// The depth is bounded by the parse.
bool all_finite(const bj::value& v) {
    if (v.is_double()) return std::isfinite(v.get_double());
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            if (!all_finite(e)) return false;
    } else if (v.is_object()) {
        for (const auto& m : v.get_object())
            if (!all_finite(m.value())) return false;
    }
    return true;
}

std::expected<bj::value, RepairError> repair_value(std::string_view src) {
    constexpr std::string_view fence = "```json";
    // Text before the first brace is dropped unless the fence opens it. Without a brace the text
    // stays as it is, so a plain list can still pass the strict parse.
    if (src.starts_with(fence)) {
        src.remove_prefix(fence.size());
    } else if (!src.starts_with('{')) {
        if (auto brace = src.find('{'); brace != std::string_view::npos) src.remove_prefix(brace);
    }

    boost::system::error_code ec;
    bj::parse_options opts;
    opts.max_depth = max_repair_depth;
    bj::value parsed = bj::parse(src, ec, {}, opts);
    if (!ec && all_finite(parsed)) return parsed;

    std::u32string chars = base::utf8::decode(src);
    // The tables hold positions as 32-bit integers, so a longer text could not be indexed.
    if (chars.size() > static_cast<std::size_t>(INT32_MAX) - 8)
        return std::unexpected(RepairError{RepairError::Kind::panicked, "input too large"});
    RepairParser parser(std::move(chars));
    bj::value out = parser.parse();
    // Without a brace the reader may still find something, as in a: 1, which gives {"a":1}. Only
    // an empty result from such text is an error; with a brace an empty object is a valid answer.
    if (out.is_object() && out.get_object().empty() && src.find('{') == std::string_view::npos)
        return std::unexpected(RepairError{RepairError::Kind::no_left_brace, {}});
    return out;
}

}  // namespace

namespace {

// An internal fault of the repair is its error, never an exception of the caller.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        // DepthExceeded and the logic errors of the reader arrive here, and their message becomes
        // the detail.
        return std::unexpected(RepairError{RepairError::Kind::panicked, e.what()});
    } catch (...) {
        return std::unexpected(RepairError{RepairError::Kind::panicked, "Unknown panic"});
    }
}

}  // namespace

std::expected<std::string, RepairError> repair_json(std::string_view text) {
    return guarded([&]() -> std::expected<std::string, RepairError> {
        auto value = repair_value(text);
        if (!value) return std::unexpected(std::move(value.error()));
        // Valid input is written anew as well, so its spacing is not kept: { "a": 1 } returns as
        // {"a":1}.
        return bj::serialize(*value);
    });
}

std::expected<bj::value, RepairError> repair_json_value(std::string_view text) {
    return guarded([&] { return repair_value(text); });
}

}  // namespace corvo::json_repair
