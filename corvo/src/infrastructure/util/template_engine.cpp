/*
 * Compiles a Jinja-like template text into a tree and renders it against a JSON object under
 * bounds on depth, steps and bytes. split cuts the text into literal and tag segments, tokenize
 * and ExprParser read the inside of a tag, and Parser nests the statements. A Renderer then walks
 * the tree with variable frames, one step counter and depth counters that live for that render.
 * Values are borrowed from the context or the tree where possible and copied when they must
 * outlive their source. Failures travel as TemplateError results, running out of memory included.
 */
#include "infrastructure/util/template_engine.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/env.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvo::util {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Children sit in args in a fixed order that the parser writes and the renderer reads: attr holds
// its base; item the base and the key; binary left and right; cond the value, the condition and an
// optional else value; filter and test the subject, then the arguments; call the callee, then the
// arguments; dict alternates keys and values. If the order changes in one place, the other
// misreads the tree.
struct Expr {
    enum class K { literal, var, attr, item, neg, not_, binary, filter, test, cond, list, dict, call };
    K k = K::literal;
    // eval lends this value out by reference, so the tree has to stay alive for as long as a
    // render uses it.
    bj::value literal;
    std::string name;  // variable, attribute, operator, filter or test name
    std::vector<ExprPtr> args;
    bool negate = false;  // "is not"
    int line = 0;
    // A leaf is 1 and sealed computes the rest, so a.b.c is 3 deep: the variable 1, the first
    // attribute 2, the second 3.
    std::size_t depth = 1;  // of the tree below and including this node
};

// A statement or a run of literal text. An if keeps its conditions and their bodies in source
// order, which is the order they are tried in. Nested bodies are held by value, so dropping the
// outermost vector drops the whole tree.
struct Node {
    enum class K { text, output, if_, for_, set };
    K k = K::text;
    std::string text;
    ExprPtr expr;  // output value, set value, for sequence
    std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // if / elif
    std::vector<Node> body;       // for body, else branch of an if
    std::vector<Node> else_body;  // for's else
    // One name for a set, one or more for a for. With several, a loop item has to be a sequence of
    // exactly that length.
    std::vector<std::string> targets;
    int line = 0;
};

std::string at_line(int line) { return fmt::format(" (line {})", line); }

TemplateError syntax_error(std::string what, int line) {
    return {TemplateError::Kind::syntax, "syntax error: " + std::move(what) + at_line(line)};
}

TemplateError render_error(std::string what, int line) {
    return {TemplateError::Kind::render, std::move(what) + at_line(line)};
}

// Reported as kind render wherever it arises, so a template that the parser refuses for its
// nesting does not carry kind syntax.
TemplateError depth_error(std::size_t max_depth, int line) {
    return render_error(fmt::format("nesting deeper than {} levels", max_depth), line);
}

// One more level of a nesting counter for as long as it lives.
struct Level {
    // ++counter yields the counter itself, so n refers to the caller's variable and the destructor
    // undoes the step on every way out, early error returns included.
    explicit Level(std::size_t& counter) : n(++counter) {}
    ~Level() { --n; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    std::size_t& n;
};

// ---------------------------------------------------------------------------------------------
// Splitting the text into literal text and tags

struct Segment {
    // var is the inside of {{ }} and block the inside of {% %}, without the delimiters and the
    // whitespace-control signs. Comments yield no segment.
    enum class K { text, var, block } k;
    std::string content;
    int line;
};

void rstrip(std::string& s) {
    while (!s.empty() && is_ascii_space(s.back())) s.pop_back();
}

// Expects from <= to <= s.size(). A newline at to itself is not counted, so adjacent ranges can be
// counted one after the other without overlap.
int count_lines(std::string_view s, std::size_t from, std::size_t to) {
    return static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(from),
                                       s.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
}

// Finds the closing delimiter of a tag, stepping over string literals.
std::size_t find_close(std::string_view src, std::size_t from, std::string_view close) {
    // With {{ '}}' }} the first pair of braces lies inside quotes and is skipped; the tag ends at
    // the second pair.
    char quote = 0;
    for (std::size_t i = from; i < src.size(); ++i) {
        char c = src[i];
        if (quote) {
            // A backslash hides the next character, so an escaped quote does not end the string.
            // tokenize reads escapes the same way, which keeps the two in step on where a string
            // ends.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (src.compare(i, close.size(), close) == 0) return i;
    }
    return std::string_view::npos;
}

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Cuts the source in one pass. line follows pos, and strip_next carries a minus sign at the end of
// one tag over to the text behind it. For "Hi {{ name -}} !" the result is the text "Hi ", the
// variable " name " and the text "!".
std::expected<std::vector<Segment>, TemplateError> split(std::string_view src) {
    std::vector<Segment> out;
    std::size_t pos = 0;
    int line = 1;
    bool strip_next = false;
    // Trims both ends as asked and drops a text that is trimmed to nothing. The callers count
    // newlines afterwards, so the segment gets the line on which the untrimmed text starts.
    auto push_text = [&](std::string text, bool strip_right) {
        if (strip_next) {
            std::size_t i = 0;
            while (i < text.size() && is_ascii_space(text[i])) ++i;
            text.erase(0, i);
        }
        if (strip_right) rstrip(text);
        if (!text.empty()) out.push_back({Segment::K::text, std::move(text), line});
    };
    while (pos < src.size()) {
        std::size_t at = pos;
        for (;;) {
            // A brace that is not followed by {, % or # is ordinary text, and so is one in the
            // last position, which has no follower to look at.
            at = src.find('{', at);
            if (at == std::string_view::npos || at + 1 >= src.size()) {
                at = std::string_view::npos;
                break;
            }
            char n = src[at + 1];
            if (n == '{' || n == '%' || n == '#') break;
            ++at;
        }
        if (at == std::string_view::npos) {
            push_text(std::string(src.substr(pos)), false);
            break;
        }
        const char kind = src[at + 1];
        std::size_t inner = at + 2;
        bool strip_left = false;
        // A minus trims the whitespace next to the tag; a plus is accepted and dropped without
        // effect.
        if (inner < src.size() && (src[inner] == '-' || src[inner] == '+')) {
            strip_left = src[inner] == '-';
            ++inner;
        }
        push_text(std::string(src.substr(pos, at - pos)), strip_left);
        line += count_lines(src, pos, at);
        // Kept apart from line, which moves on past the newlines inside the tag: an error in a tag
        // that spans several lines names the line where it opens.
        const int tag_line = line;
        std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        // A comment ends at the first "#}" whatever quotes it holds. With find_close the
        // apostrophe in {# don't #} would open a string and hide the end.
        std::size_t end = kind == '#' ? src.find(close, inner) : find_close(src, inner, close);
        if (end == std::string_view::npos) {
            return std::unexpected(syntax_error(kind == '#' ? "unterminated comment" : "unexpected end of template, expected '" + std::string(close) + "'", tag_line));
        }
        std::size_t inner_end = end;
        // Reset only now, after push_text has used the previous tag's value for the text between
        // the two tags.
        strip_next = false;
        // The length test keeps one sign from being read twice: in {{-}} the minus was already
        // taken at the opening and the content is empty.
        if (inner_end > inner && (src[inner_end - 1] == '-' || src[inner_end - 1] == '+')) {
            strip_next = src[inner_end - 1] == '-';
            --inner_end;
        }
        std::string_view content = src.substr(inner, inner_end - inner);
        line += count_lines(src, at, end);
        pos = end + 2;
        // The signs of a comment still count: "a {#- x -#} b" gives "ab", because the left text is
        // already trimmed and strip_next stays set for the right one.
        if (kind == '#') continue;
        // The text up to endraw is copied unread, so {% raw %}{{ x }}{% endraw %} outputs {{ x }}.
        // A minus at the end of the raw tag trims the start of that text through strip_next.
        if (kind == '%' && trim_view(content) == "raw") {
            // Everything up to "{% endraw %}" is text.
            std::size_t search = pos;
            for (;;) {
                std::size_t open = src.find("{%", search);
                if (open == std::string_view::npos) return std::unexpected(syntax_error("missing endraw", tag_line));
                std::size_t body = open + 2;
                bool raw_strip_left = body < src.size() && src[body] == '-';
                if (raw_strip_left || (body < src.size() && src[body] == '+')) ++body;
                std::size_t close_at = src.find("%}", body);
                if (close_at == std::string_view::npos) return std::unexpected(syntax_error("missing endraw", tag_line));
                std::size_t content_end = close_at;
                // On the endraw tag the minus in front trims the end of the raw text and the one
                // behind it trims the text that follows.
                bool raw_strip_right = content_end > body && src[content_end - 1] == '-';
                if (raw_strip_right || (content_end > body && src[content_end - 1] == '+')) --content_end;
                if (trim_view(src.substr(body, content_end - body)) == "endraw") {
                    push_text(std::string(src.substr(pos, open - pos)), raw_strip_left);
                    line += count_lines(src, pos, close_at);
                    strip_next = raw_strip_right;
                    pos = close_at + 2;
                    break;
                }
                // Some other tag: it belongs to the raw text, so the search goes on just behind
                // its opening.
                search = body;
            }
            continue;
        }
        out.push_back({kind == '{' ? Segment::K::var : Segment::K::block, std::string(content), tag_line});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tokens of one tag

struct Token {
    // text holds the name, the operator, the string after its escapes, or the digits of a number.
    // The default kind is end, so an empty Token can close the list.
    enum class K { name, str, integer, real, op, end } k = Token::K::end;
    std::string text;
    std::int64_t integer = 0;
    double real = 0;
};

std::string describe(const Token& t) {
    switch (t.k) {
        case Token::K::end: return "end of tag";
        case Token::K::str: return "string";
        default: return "'" + t.text + "'";
    }
}

// Turns the inside of one tag into tokens. The last token is an end token, and ExprParser relies
// on it: its lookahead clamps to the last element and would index out of range on an empty list.
std::expected<std::vector<Token>, TemplateError> tokenize(std::string_view s, int line) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (is_ascii_space(c)) {
            ++i;
            continue;
        }
        // The cast to unsigned char is needed here and below: passing a negative char to the ctype
        // functions is undefined, and bytes of non-ASCII text are negative where char is signed.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            out.push_back({Token::K::name, std::string(s.substr(i, j - i))});
            i = j;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            // A dot starts a fraction only when a digit follows, so 1.5 is one real token, while
            // items.0.name splits into five tokens and reads as member access.
            bool real = j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]));
            if (real) {
                ++j;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            }
            // Underscores group digits and are dropped: 1_000 becomes 1000.
            std::string digits;
            for (char d : s.substr(i, j - i))
                if (d != '_') digits += d;
            Token t;
            // The digits are kept as text as well, because an integer after a dot serves as an
            // attribute name, as in items.0.
            t.text = digits;
            if (real) {
                t.k = Token::K::real;
                t.real = std::strtod(digits.c_str(), nullptr);
            } else {
                t.k = Token::K::integer;
                // digits holds nothing but digits, so the one failure left is a number above the
                // int64 maximum. A minus sign is a separate operator token.
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.integer);
                if (ec != std::errc()) return std::unexpected(syntax_error("integer out of range: " + digits, line));
            }
            out.push_back(std::move(t));
            i = j;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string value;
            std::size_t j = i + 1;
            for (; j < s.size() && s[j] != c; ++j) {
                if (s[j] == '\\' && j + 1 < s.size()) {
                    // The escaped character is consumed together with its backslash, so \' does
                    // not end the string. A character without a case of its own stands for itself:
                    // \q gives q.
                    char e = s[++j];
                    switch (e) {
                        case 'n': value += '\n'; break;
                        case 't': value += '\t'; break;
                        case 'r': value += '\r'; break;
                        default: value += e;
                    }
                } else {
                    value += s[j];
                }
            }
            if (j >= s.size()) return std::unexpected(syntax_error("unterminated string", line));
            out.push_back({Token::K::str, std::move(value)});
            i = j + 1;
            continue;
        }
        // Tried before the single characters; otherwise <= would be read as < followed by =.
        static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//", "**"};
        bool matched = false;
        for (auto op : two) {
            if (s.compare(i, 2, op) == 0) {
                out.push_back({Token::K::op, std::string(op)});
                i += 2;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (std::string_view("<>+-*/%~()[]{},.:|=!").find(c) != std::string_view::npos) {
            out.push_back({Token::K::op, std::string(1, c)});
            ++i;
            continue;
        }
        return std::unexpected(syntax_error(fmt::format("unexpected character '{}'", c), line));
    }
    out.push_back({});
    return out;
}

// ---------------------------------------------------------------------------------------------
// Expression parser

class ExprParser {
public:
    // Recursive descent over the tokens of one tag, with a method per precedence level, loosest
    // first: conditional, or, and, not, comparison, + and -, ~, then * / // %, then the sign.
    // Access, calls and filters bind tightest. A method consumes the tokens it recognises and
    // leaves i_ at the first one it does not, which is how expect_end notices leftovers.
    ExprParser(std::vector<Token> tokens, int line, std::size_t max_depth)
        : t_(std::move(tokens)), line_(line), max_depth_(max_depth) {}

    // Looking past the end gives the end token again, so callers need no bounds check of their
    // own.
    const Token& peek(std::size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
    bool at_end() const { return peek().k == Token::K::end; }
    bool is_op(std::string_view op, std::size_t ahead = 0) const {
        return peek(ahead).k == Token::K::op && peek(ahead).text == op;
    }
    bool is_name(std::string_view n, std::size_t ahead = 0) const {
        return peek(ahead).k == Token::K::name && peek(ahead).text == n;
    }
    Token next() { return t_[std::min(i_++, t_.size() - 1)]; }
    int line() const { return line_; }

    // Describes the token at the current position, so it has to be called before the offending
    // token is consumed.
    std::unexpected<TemplateError> unexpected(std::string expected) const {
        return std::unexpected(syntax_error("unexpected " + describe(peek()) + ", expected " + expected, line_));
    }

    std::expected<void, TemplateError> expect_op(std::string_view op) {
        if (!is_op(op)) return unexpected("'" + std::string(op) + "'");
        ++i_;
        return {};
    }
    std::expected<std::string, TemplateError> expect_name() {
        if (peek().k != Token::K::name) return unexpected("a name");
        return next().text;
    }
    std::expected<void, TemplateError> expect_end() {
        if (!at_end()) return unexpected("end of tag");
        return {};
    }

    using R = std::expected<ExprPtr, TemplateError>;

    R expression() { return conditional(); }

private:
    // Stamps the node with the line on which the tag opens. Its depth stays 1 until sealed has
    // seen its children.
    ExprPtr make(Expr::K k, std::string name = {}) {
        auto e = std::make_unique<Expr>();
        e->k = k;
        e->name = std::move(name);
        e->line = line_;
        return e;
    }
    // A node whose parts are in place: its depth, refused past the bound.
    R sealed(ExprPtr e) const {
        // nest_ bounds the parser's own recursion, but loops such as the one in math1 build a
        // left-leaning tree without recursing: 1+1+1+1 is 4 deep. Bounding the finished depth here
        // keeps the recursive evaluation, and the recursive destruction of the nodes, within the
        // same limit.
        std::size_t below = 0;
        for (const auto& a : e->args) below = std::max(below, a->depth);
        e->depth = below + 1;
        if (e->depth > max_depth_) return std::unexpected(depth_error(max_depth_, line_));
        return e;
    }
    R binary(std::string op, ExprPtr l, ExprPtr r) {
        auto e = make(Expr::K::binary, std::move(op));
        e->args.push_back(std::move(l));
        e->args.push_back(std::move(r));
        return sealed(std::move(e));
    }

    R conditional() {
        // Parentheses, indexes, arguments and list items come back through here, so counting at
        // this point bounds that recursion. not_expr and unary recurse into themselves and count
        // separately.
        Level level(nest_);
        if (nest_ > max_depth_) return std::unexpected(depth_error(max_depth_, line_));
        auto body = or_expr();
        // The value in front of the if is already parsed as body. The else part is a full
        // conditional again, so a if x else b if y else z groups as a if x else (b if y else z).
        while (body && is_name("if")) {
            ++i_;
            auto cond = or_expr();
            if (!cond) return cond;
            auto e = make(Expr::K::cond);
            e->args.push_back(std::move(*body));
            e->args.push_back(std::move(*cond));
            // Without an else the node keeps two children, and eval yields an empty string when
            // the condition is false.
            if (is_name("else")) {
                ++i_;
                auto other = conditional();
                if (!other) return other;
                e->args.push_back(std::move(*other));
            }
            body = sealed(std::move(e));
        }
        return body;
    }
    R or_expr() {
        auto l = and_expr();
        while (l && is_name("or")) {
            ++i_;
            auto r = and_expr();
            if (!r) return r;
            l = binary("or", std::move(*l), std::move(*r));
        }
        return l;
    }
    R and_expr() {
        auto l = not_expr();
        while (l && is_name("and")) {
            ++i_;
            auto r = not_expr();
            if (!r) return r;
            l = binary("and", std::move(*l), std::move(*r));
        }
        return l;
    }
    R not_expr() {
        // not binds looser than comparison: not a == b means not (a == b).
        if (is_name("not")) {
            Level level(nest_);
            if (nest_ > max_depth_) return std::unexpected(depth_error(max_depth_, line_));
            ++i_;
            auto inner = not_expr();
            if (!inner) return inner;
            auto e = make(Expr::K::not_);
            e->args.push_back(std::move(*inner));
            return sealed(std::move(e));
        }
        return compare();
    }
    R compare() {
        auto l = math1();
        while (l) {
            std::string op;
            if (peek().k == Token::K::op &&
                (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == "<=" ||
                 peek().text == ">" || peek().text == ">=")) {
                op = next().text;
            } else if (is_name("in")) {
                ++i_;
                op = "in";
            } else if (is_name("not") && is_name("in", 1)) {
                // Two tokens form this operator. The second was checked before either is consumed,
                // so a stray not behind an operand is left in place for the caller to report.
                i_ += 2;
                op = "not in";
            } else {
                break;
            }
            auto r = math1();
            if (!r) return r;
            l = binary(op, std::move(*l), std::move(*r));
        }
        return l;
    }
    R math1() {
        auto l = concat();
        // Operators of one level group to the left: 10 - 4 - 3 is parsed as (10 - 4) - 3 and gives
        // 3.
        while (l && (is_op("+") || is_op("-"))) {
            std::string op = next().text;
            auto r = concat();
            if (!r) return r;
            l = binary(op, std::move(*l), std::move(*r));
        }
        return l;
    }
    // ~ binds tighter than + and - but looser than *: 'n' ~ 2 * 3 gives "n6".
    R concat() {
        auto l = math2();
        while (l && is_op("~")) {
            ++i_;
            auto r = math2();
            if (!r) return r;
            l = binary("~", std::move(*l), std::move(*r));
        }
        return l;
    }
    R math2() {
        auto l = unary();
        while (l && (is_op("*") || is_op("/") || is_op("//") || is_op("%"))) {
            std::string op = next().text;
            auto r = unary();
            if (!r) return r;
            l = binary(op, std::move(*l), std::move(*r));
        }
        return l;
    }
    R unary() {
        // The sign applies to the operand together with its filters: -3|abs is -(3|abs) and gives
        // -3. A plus sign leaves no node, so +x is just x.
        if (is_op("-") || is_op("+")) {
            Level level(nest_);
            if (nest_ > max_depth_) return std::unexpected(depth_error(max_depth_, line_));
            bool minus = next().text == "-";
            auto inner = unary();
            if (!inner || !minus) return inner;
            auto e = make(Expr::K::neg);
            e->args.push_back(std::move(*inner));
            return sealed(std::move(e));
        }
        // The order fixes what binds first: access and calls attach to the primary, then filters
        // and tests wrap the result. A dot behind a filter is therefore not taken up, and
        // (xs|first).name needs its parentheses.
        auto e = primary();
        if (!e) return e;
        e = postfix(std::move(*e));
        if (!e) return e;
        return filters_and_tests(std::move(*e));
    }
    // Expects the current token to be the opening parenthesis and leaves the position behind the
    // closing one. A trailing comma is accepted. An unclosed list cannot loop forever, because
    // expression refuses the end token.
    std::expected<std::vector<ExprPtr>, TemplateError> call_args() {
        std::vector<ExprPtr> out;
        ++i_;  // "("
        while (!is_op(")")) {
            // Keyword arguments are accepted by name and passed by position.
            if (peek().k == Token::K::name && is_op("=", 1)) i_ += 2;
            // The name in front of = was skipped unchecked, so default('x', boolean=true) reaches
            // the filter as arguments 0 and 1.
            auto a = expression();
            if (!a) return std::unexpected(a.error());
            out.push_back(std::move(*a));
            if (is_op(",")) {
                ++i_;
                continue;
            }
            if (!is_op(")")) return unexpected("',' or ')'");
        }
        ++i_;
        return out;
    }
    R postfix(ExprPtr e) {
        for (;;) {
            if (is_op(".")) {
                ++i_;
                // Integers are allowed so that items.0 can address a sequence; member turns such a
                // name into an index.
                if (peek().k != Token::K::name && peek().k != Token::K::integer) return unexpected("an attribute name");
                auto a = make(Expr::K::attr, next().text);
                a->args.push_back(std::move(e));
                auto ok = sealed(std::move(a));
                if (!ok) return ok;
                e = std::move(*ok);
            } else if (is_op("[")) {
                ++i_;
                auto index = expression();
                if (!index) return index;
                if (auto ok = expect_op("]"); !ok) return std::unexpected(ok.error());
                auto a = make(Expr::K::item);
                a->args.push_back(std::move(e));
                a->args.push_back(std::move(*index));
                auto ok = sealed(std::move(a));
                if (!ok) return ok;
                e = std::move(*ok);
            } else if (is_op("(")) {
                auto args = call_args();
                if (!args) return std::unexpected(args.error());
                // The callee is stored as an ordinary expression. Whether it can be called is
                // settled by the renderer's call method.
                auto c = make(Expr::K::call);
                c->args.push_back(std::move(e));
                for (auto& a : *args) c->args.push_back(std::move(a));
                auto ok = sealed(std::move(c));
                if (!ok) return ok;
                e = std::move(*ok);
            } else {
                return e;
            }
        }
    }
    // Wraps e in filters and tests from left to right: s|trim|upper trims first. The names are not
    // checked here; an unknown one fails when a render reaches it.
    R filters_and_tests(ExprPtr e) {
        for (;;) {
            if (is_op("|")) {
                ++i_;
                auto name = expect_name();
                if (!name) return std::unexpected(name.error());
                auto f = make(Expr::K::filter, *name);
                f->args.push_back(std::move(e));
                if (is_op("(")) {
                    auto args = call_args();
                    if (!args) return std::unexpected(args.error());
                    for (auto& a : *args) f->args.push_back(std::move(a));
                }
                auto ok = sealed(std::move(f));
                if (!ok) return ok;
                e = std::move(*ok);
            } else if (is_name("is")) {
                ++i_;
                bool negate = false;
                // "is not" is kept as a flag on the node, and test_expr applies it to the result.
                if (is_name("not")) {
                    ++i_;
                    negate = true;
                }
                std::string name;
                if (peek().k == Token::K::name) name = next().text;
                else return unexpected("a test name");
                auto t = make(Expr::K::test, name);
                t->negate = negate;
                t->args.push_back(std::move(e));
                if (is_op("(")) {
                    auto args = call_args();
                    if (!args) return std::unexpected(args.error());
                    for (auto& a : *args) t->args.push_back(std::move(a));
                } else if (peek().k == Token::K::str || peek().k == Token::K::integer || peek().k == Token::K::real) {
                    // One string or number literal may follow without parentheses: x is eq 3 is
                    // the same as x is eq(3). Names are not taken as arguments, so in "x is
                    // defined and y" the and stays an operator.
                    auto arg = primary();
                    if (!arg) return arg;
                    t->args.push_back(std::move(*arg));
                }
                auto ok = sealed(std::move(t));
                if (!ok) return ok;
                e = std::move(*ok);
            } else {
                return e;
            }
        }
    }
    R primary() {
        // The reference stays valid while i_ advances, because the token list does not change
        // after construction.
        const Token& t = peek();
        switch (t.k) {
            case Token::K::str: {
                auto e = make(Expr::K::literal);
                e->literal = bj::string(next().text);
                // Adjacent string literals join.
                while (peek().k == Token::K::str) e->literal.as_string().append(next().text);
                return e;
            }
            case Token::K::integer: {
                auto e = make(Expr::K::literal);
                e->literal = next().integer;
                return e;
            }
            case Token::K::real: {
                auto e = make(Expr::K::literal);
                e->literal = next().real;
                return e;
            }
            case Token::K::name: {
                std::string n = next().text;
                auto e = make(Expr::K::literal);
                // Both spellings of the constants are reserved: a context variable called true or
                // None cannot be read by its bare name.
                if (n == "true" || n == "True") e->literal = true;
                else if (n == "false" || n == "False") e->literal = false;
                else if (n == "none" || n == "None") e->literal = nullptr;
                else e = make(Expr::K::var, n);
                return e;
            }
            case Token::K::op:
                if (t.text == "(") {
                    ++i_;
                    // Parentheses leave no node of their own; they show only in how the tree is
                    // grouped.
                    auto inner = expression();
                    if (!inner) return inner;
                    if (auto ok = expect_op(")"); !ok) return std::unexpected(ok.error());
                    return inner;
                }
                if (t.text == "[") {
                    ++i_;
                    auto e = make(Expr::K::list);
                    // Commas separate the items and one may trail: [1, 2,] has two items.
                    while (!is_op("]")) {
                        auto item = expression();
                        if (!item) return item;
                        e->args.push_back(std::move(*item));
                        if (is_op(",")) ++i_;
                        else if (!is_op("]")) return unexpected("',' or ']'");
                    }
                    ++i_;
                    return sealed(std::move(e));
                }
                if (t.text == "{") {
                    ++i_;
                    auto e = make(Expr::K::dict);
                    while (!is_op("}")) {
                        // Keys are expressions too, so {name: 1} takes the value of the variable
                        // name as its key, not the word.
                        auto key = expression();
                        if (!key) return key;
                        if (auto ok = expect_op(":"); !ok) return std::unexpected(ok.error());
                        auto value = expression();
                        if (!value) return value;
                        e->args.push_back(std::move(*key));
                        e->args.push_back(std::move(*value));
                        if (is_op(",")) ++i_;
                        else if (!is_op("}")) return unexpected("',' or '}'");
                    }
                    ++i_;
                    return sealed(std::move(e));
                }
                break;
            case Token::K::end: break;
        }
        return unexpected("an expression");
    }

    std::vector<Token> t_;
    std::size_t i_ = 0;
    int line_;
    std::size_t max_depth_;
    std::size_t nest_ = 0;  // the parser's own recursion
};

// ---------------------------------------------------------------------------------------------
// Statement parser

class Parser {
public:
    // Turns the flat segment list into nested nodes: parse_body collects nodes and hands an
    // opening tag to parse_statement, which calls parse_body again for the inside of a block.
    // last_line serves the error that has no segment to point at, a block still open at the end of
    // the text.
    Parser(std::vector<Segment> segs, int last_line, std::size_t max_depth)
        : segs_(std::move(segs)), last_line_(last_line), max_depth_(max_depth) {}

    std::expected<std::vector<Node>, TemplateError> parse() {
        std::string stop;
        // With no end keyword to stop at, a stray endif or else on the top level goes to
        // parse_statement and fails there as an unknown block.
        auto body = parse_body({}, stop);
        if (!body) return body;
        return body;
    }

private:
    // Parses nodes until a block tag whose keyword is in `ends`; that keyword goes to `stop` and
    // the tag's parser stays in `tail_` for its arguments.
    std::expected<std::vector<Node>, TemplateError> parse_body(std::initializer_list<std::string_view> ends,
                                                               std::string& stop) {
        std::vector<Node> out;
        while (i_ < segs_.size()) {
            // i_ moves on before the segment is handled, so a nested parse_body started below
            // continues with the next one.
            Segment& s = segs_[i_++];
            if (s.k == Segment::K::text) {
                Node n;
                n.k = Node::K::text;
                n.text = std::move(s.content);
                n.line = s.line;
                out.push_back(std::move(n));
                continue;
            }
            auto tokens = tokenize(s.content, s.line);
            if (!tokens) return std::unexpected(tokens.error());
            ExprParser p(std::move(*tokens), s.line, max_depth_);
            if (s.k == Segment::K::var) {
                auto e = p.expression();
                if (!e) return std::unexpected(e.error());
                if (auto ok = p.expect_end(); !ok) return std::unexpected(ok.error());
                Node n;
                n.k = Node::K::output;
                n.expr = std::move(*e);
                n.line = s.line;
                out.push_back(std::move(n));
                continue;
            }
            if (p.peek().k != Token::K::name) return std::unexpected(syntax_error("expected a block keyword", s.line));
            std::string keyword = p.next().text;
            // Checked before the statements, so an end keyword closes the innermost open block.
            // The tag's parser moves into tail_ with its position just behind the keyword, where
            // the caller can still read an elif condition.
            if (std::find(ends.begin(), ends.end(), keyword) != ends.end()) {
                stop = keyword;
                tail_.emplace(std::move(p));
                return out;
            }
            auto node = parse_statement(keyword, p, s.line);
            if (!node) return std::unexpected(node.error());
            out.push_back(std::move(*node));
        }
        // Out of segments while a block is still open: the message lists the tags that could have
        // continued it, for an if "elif or else or endif".
        if (ends.size() != 0) {
            std::string expected;
            for (auto e : ends) expected += (expected.empty() ? "" : " or ") + std::string(e);
            return std::unexpected(syntax_error("unexpected end of template, expected " + expected, last_line()));
        }
        return out;
    }

    int last_line() const { return last_line_; }

    // Has to run before the next parse_body, which uses the single tail_ slot for its own end tag.
    std::expected<void, TemplateError> tail_end() {
        auto ok = tail_->expect_end();
        tail_.reset();
        return ok;
    }

    std::expected<Node, TemplateError> parse_statement(const std::string& keyword, ExprParser& p, int line) {
        Node n;
        n.line = line;
        // The count goes up for a set as well, but only if and for have bodies through which the
        // parser recurses, so only they are checked.
        Level level(nest_);
        if ((keyword == "if" || keyword == "for") && nest_ > max_depth_)
            return std::unexpected(depth_error(max_depth_, line));
        if (keyword == "if") {
            n.k = Node::K::if_;
            auto cond = p.expression();
            if (!cond) return std::unexpected(cond.error());
            if (auto ok = p.expect_end(); !ok) return std::unexpected(ok.error());
            for (;;) {
                std::string stop;
                auto body = parse_body({"elif", "else", "endif"}, stop);
                if (!body) return std::unexpected(body.error());
                // cond is moved out here and filled again only for an elif, whose condition must
                // be read from tail_ before the next body is parsed.
                n.branches.emplace_back(std::move(*cond), std::move(*body));
                if (stop == "elif") {
                    cond = tail_->expression();
                    if (!cond) return std::unexpected(cond.error());
                    if (auto ok = tail_end(); !ok) return std::unexpected(ok.error());
                    continue;
                }
                if (auto ok = tail_end(); !ok) return std::unexpected(ok.error());
                if (stop == "else") {
                    // Behind an else only endif closes the block; a second else or an elif there
                    // fails as an unknown block.
                    auto other = parse_body({"endif"}, stop);
                    if (!other) return std::unexpected(other.error());
                    if (auto ok = tail_end(); !ok) return std::unexpected(ok.error());
                    n.body = std::move(*other);
                }
                return n;
            }
        }
        if (keyword == "for") {
            n.k = Node::K::for_;
            // Reads one or more names separated by commas, as in "for k, v in pairs".
            for (;;) {
                auto name = p.expect_name();
                if (!name) return std::unexpected(name.error());
                n.targets.push_back(*name);
                if (!p.is_op(",")) break;
                p.next();
            }
            if (!p.is_name("in")) return p.unexpected("'in'");
            p.next();
            auto seq = p.expression();
            if (!seq) return std::unexpected(seq.error());
            if (auto ok = p.expect_end(); !ok) return std::unexpected(ok.error());
            n.expr = std::move(*seq);
            std::string stop;
            auto body = parse_body({"else", "endfor"}, stop);
            if (!body) return std::unexpected(body.error());
            if (auto ok = tail_end(); !ok) return std::unexpected(ok.error());
            n.body = std::move(*body);
            if (stop == "else") {
                // For a for, the else part holds what is shown when there is nothing to loop over;
                // it is parsed like a body that only endfor can end.
                auto other = parse_body({"endfor"}, stop);
                if (!other) return std::unexpected(other.error());
                if (auto ok = tail_end(); !ok) return std::unexpected(ok.error());
                n.else_body = std::move(*other);
            }
            return n;
        }
        if (keyword == "set") {
            n.k = Node::K::set;
            // A set has one plain name as its target and no body, so there is no end tag to look
            // for.
            auto name = p.expect_name();
            if (!name) return std::unexpected(name.error());
            n.targets.push_back(*name);
            if (auto ok = p.expect_op("="); !ok) return std::unexpected(ok.error());
            auto value = p.expression();
            if (!value) return std::unexpected(value.error());
            if (auto ok = p.expect_end(); !ok) return std::unexpected(ok.error());
            n.expr = std::move(*value);
            return n;
        }
        return std::unexpected(syntax_error("unknown block '" + keyword + "'", line));
    }

    std::vector<Segment> segs_;
    std::size_t i_ = 0;
    std::optional<ExprParser> tail_;
    int last_line_;
    std::size_t max_depth_;
    std::size_t nest_ = 0;  // blocks open around the statement being parsed
};

// ---------------------------------------------------------------------------------------------
// Values during a render: a JSON value that is borrowed from the context, owned, or undefined.

class Value {
public:
    // Carries the name it was looked up by, so that the error raised where the value is used can
    // tell what was missing.
    static Value undefined(std::string name) {
        Value v;
        v.name_ = std::move(name);
        return v;
    }
    // Keeps only the address, so v must outlive the result. The renderer borrows, for example,
    // from the context, from literals in the tree and from variables in its frames.
    static Value borrow(const bj::value& v) {
        Value out;
        out.kind_ = Kind::borrowed;
        out.ptr_ = &v;
        return out;
    }
    static Value own(bj::value v) {
        Value out;
        out.kind_ = Kind::owned;
        out.owned_ = std::move(v);
        return out;
    }
    bool is_undefined() const { return kind_ == Kind::undefined; }
    bool is_owned() const { return kind_ == Kind::owned; }
    // Callers rule out an undefined value first: its ptr_ is null and would be dereferenced here.
    // For an owned value the reference points into this object and goes stale when the Value is
    // moved or destroyed.
    const bj::value& get() const { return kind_ == Kind::owned ? owned_ : *ptr_; }
    const std::string& name() const { return name_; }
    // An owned copy, for values that outlive their source.
    bj::value take() && { return kind_ == Kind::owned ? std::move(owned_) : *ptr_; }

private:
    enum class Kind { undefined, borrowed, owned };
    Kind kind_ = Kind::undefined;
    const bj::value* ptr_ = nullptr;
    bj::value owned_;
    std::string name_;
};

using Result = std::expected<Value, TemplateError>;

TemplateError undefined_error(const Value& v, int line) {
    return render_error("undefined value '" + v.name() + "'", line);
}

std::string template_kind_name(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "none";
        case bj::kind::bool_: return "bool";
        case bj::kind::int64:
        case bj::kind::uint64: return "integer";
        case bj::kind::double_: return "float";
        case bj::kind::string: return "string";
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    return "value";
}

// Booleans are not numbers, so true + 1 is refused.
bool is_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }
bool is_integer(const bj::value& v) { return v.is_int64() || v.is_uint64(); }
double as_double(const bj::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}
// Sizes and loop counters are stored as uint64, so both integer kinds have to be accepted. A
// uint64 above INT64_MAX gives nothing, and arithmetic then continues with doubles.
std::optional<std::int64_t> as_int(const bj::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

void write_float(std::string& out, double d) {
    // Whole floats below 1e16 keep one decimal, so 3.0 prints as "3.0" and stays distinct from the
    // integer 3. Fractions, larger values, infinities and NaN take fmt's default form.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        fmt::format_to(std::back_inserter(out), "{:.1f}", d);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", d);
    }
}

// The two writers call each other: write_value passes sequences and maps here, and write_repr
// passes back the scalars other than strings. Both handle strings themselves, so the exchange
// ends.
void write_repr(std::string& out, const bj::value& v);

// The text form of a value in output.
void write_value(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::string: out.append(v.get_string()); break;
        case bj::kind::null: out.append("none"); break;
        case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
        case bj::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
        case bj::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
        case bj::kind::double_: write_float(out, v.get_double()); break;
        default: write_repr(out, v);
    }
}

// Inside a sequence or map, strings are quoted.
void write_repr(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        // serialize adds the quotes and the JSON escapes. The sequence ['a', none] prints as ["a",
        // none], while 'a' on its own prints bare.
        case bj::kind::string: out.append(bj::serialize(v)); break;
        case bj::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.append(", ");
                first = false;
                write_repr(out, e);
            }
            out.push_back(']');
            break;
        }
        case bj::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.get_object()) {
                if (!first) out.append(", ");
                first = false;
                out.append(bj::serialize(bj::value(k)));
                out.append(": ");
                write_repr(out, e);
            }
            out.push_back('}');
            break;
        }
        default: write_value(out, v);
    }
}

std::string to_text(const bj::value& v) {
    std::string s;
    write_value(s, v);
    return s;
}

// Zero, null and empty strings, sequences and maps count as false. The text 'false' and a sequence
// that holds just 0 are true.
bool truthy(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return false;
        case bj::kind::bool_: return v.get_bool();
        case bj::kind::int64: return v.get_int64() != 0;
        case bj::kind::uint64: return v.get_uint64() != 0;
        case bj::kind::double_: return v.get_double() != 0;
        case bj::kind::string: return !v.get_string().empty();
        case bj::kind::array: return !v.get_array().empty();
        case bj::kind::object: return !v.get_object().empty();
    }
    return false;
}

// Whether `v` nests sequences and maps more than `limit` levels deep (a scalar is 0 deep, a
// sequence of scalars 1), found without recursion and without looking below the limit.
bool nested_deeper_than(const bj::value& v, std::size_t limit) {
    // Hides the nesting counter of the same name inside this function: here a Level is a cursor
    // over the members of one open container.
    struct Level {
        const bj::value* begin;  // the members of an array, or nothing for an object
        const bj::key_value_pair* pairs;
        std::size_t at, size;
    };
    auto open = [](const bj::value& x) -> std::optional<Level> {
        if (const auto* a = x.if_array()) return Level{a->data(), nullptr, 0, a->size()};
        if (const auto* o = x.if_object()) return Level{nullptr, o->begin(), 0, o->size()};
        return std::nullopt;
    };
    // The stack holds one entry per open container, so its size is the current depth, and a deeply
    // nested context cannot exhaust the call stack.
    std::vector<Level> stack;
    if (auto top = open(v)) stack.push_back(*top);
    else return false;
    // For [[1]] with a limit of 1 the outer sequence passes here and the inner one is caught in
    // the loop; with a limit of 2 both fit.
    if (stack.size() > limit) return true;
    while (!stack.empty()) {
        Level& level = stack.back();
        // Empty containers leave here at once, before their member pointer is used.
        if (level.at == level.size) {
            stack.pop_back();
            continue;
        }
        const bj::value& member = level.begin ? level.begin[level.at] : level.pairs[level.at].value();
        // Advanced before the push below, which may reallocate the stack and leave level dangling.
        ++level.at;
        if (auto below = open(member)) {
            if (stack.size() + 1 > limit) return true;
            stack.push_back(*below);
        }
    }
    return false;
}

// `work` counts the values compared.
bool equal(const bj::value& a, const bj::value& b, std::uint64_t& work) {
    ++work;
    if (is_number(a) && is_number(b)) {
        // Both integer kinds meet in int64, so an int64 5 equals a uint64 5. A uint64 above
        // INT64_MAX has no int64 form and equals only the same uint64.
        if (is_integer(a) && is_integer(b)) {
            auto x = as_int(a), y = as_int(b);
            if (x && y) return *x == *y;
            return a.is_uint64() && b.is_uint64() && a.get_uint64() == b.get_uint64();
        }
        // At least one side is a float here, so 1 == 1.0 is true.
        return as_double(a) == as_double(b);
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        // Members are compared with this function rather than the library's ==, so [1] equals
        // [1.0] just as 1 equals 1.0. The size test comes first, which keeps y[i] in range.
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i], work)) return false;
        return true;
    }
    if (a.is_object()) work += a.get_object().size();
    return a == b;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): é is stored as C3 A9, and
    // only C3 counts.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Where `needle` first occurs in `s` at or after `from`. glibc's memmem runs in linear time, so a
// crafted text and pattern cannot make a search quadratic, as std::string_view::find can be.
std::size_t find_text(std::string_view s, std::string_view needle, std::size_t from = 0) {
    // Comes first because s.size() - from would wrap around below.
    if (from > s.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    const void* hit = ::memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// Nothing when the result would pass `max` bytes.
std::optional<std::string> replace_all(std::string_view s, std::string_view from, std::string_view to,
                                       std::size_t max) {
    // An empty pattern would match at pos without advancing it and the loop would not end, so the
    // text is returned unchanged.
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = find_text(s, from, pos);
        if (at == std::string::npos) break;
        // Measured before the append, so out does not grow past max.
        if (out.size() + (at - pos) + to.size() > max) return std::nullopt;
        out.append(s, pos, at - pos);
        out.append(to);
        // Matches do not overlap, and a replacement is not searched again: in "aaa", replacing
        // "aa" by "b" gives "ba".
        pos = at + from.size();
    }
    if (out.size() + (s.size() - pos) > max) return std::nullopt;
    out.append(s, pos);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct Frame {
    // One scope of variables: the template has one, and a running loop adds another. Lookups walk
    // it linearly, which is why they are charged as work.
    std::vector<std::pair<std::string, Value>> vars;
    // `work` counts the names looked at.
    const Value* find(std::string_view name, std::uint64_t& work) const {
        work += vars.size();
        // Searched from the back, so of two equal names the later wins: the loop object, added
        // last, hides a loop target that is also called loop.
        for (auto it = vars.rbegin(); it != vars.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
    void set(const std::string& name, Value v, std::uint64_t& work) {
        // Replaces the variable if the frame already has it, so repeated set statements do not
        // make the frame grow.
        work += vars.size();
        for (auto& [n, old] : vars) {
            if (n == name) {
                old = std::move(v);
                return;
            }
        }
        vars.emplace_back(name, std::move(v));
    }
};

// The size and nesting of values a render builds. A value weighs about the bytes of its compact
// text: a string its length, any other scalar 8, and each member of a sequence or map 8 more.
struct Weight {
    // ['ab', 1] weighs 26 bytes, 8 + 2 for the string and 8 + 8 for the number, and is 1 deep.
    std::size_t bytes = 0;
    std::size_t depth = 0;  // 0 for a scalar, 1 for a sequence or map of scalars
};

using Check = std::expected<void, TemplateError>;

class Renderer {
public:
    // One Renderer serves one render: the step count and the list of measured values start empty.
    // The frame added here is the top scope and stays to the end. Context and limits are held by
    // reference and must outlive the object.
    Renderer(const bj::object& context, const TemplateLimits& limits) : context_(context), limits_(limits) {
        frames_.emplace_back();
    }

    Check run(const std::vector<Node>& nodes, std::string& out) {
        for (const Node& n : nodes) {
            // A node costs a step even if it prints nothing, so an empty body inside long nested
            // loops still uses up the budget.
            if (auto ok = spend(1, n.line); !ok) return ok;
            switch (n.k) {
                case Node::K::text:
                    // The length is known in advance here, so the check comes before the append;
                    // an output value is measured after it has been written.
                    if (out.size() + n.text.size() > limits_.max_output_bytes) return std::unexpected(output_error(n.line));
                    out.append(n.text);
                    break;
                case Node::K::output: {
                    auto v = eval(*n.expr);
                    if (!v) return std::unexpected(v.error());
                    // Printing an undefined value is an error, not an empty text. A template that
                    // expects gaps uses the default filter or asks "is defined".
                    if (v->is_undefined()) return std::unexpected(undefined_error(*v, n.line));
                    write_value(out, v->get());
                    if (out.size() > limits_.max_output_bytes) return std::unexpected(output_error(n.line));
                    break;
                }
                case Node::K::set: {
                    auto v = eval(*n.expr);
                    if (!v) return std::unexpected(v.error());
                    // An undefined value stays undefined under its new name.
                    if (v->is_undefined()) {
                        // The name now hides a context variable of the same name and still counts
                        // as undefined. Errors keep naming the variable that was missing in the
                        // first place.
                        frames_.back().set(n.targets[0], std::move(*v), steps_);
                        break;
                    }
                    // A borrowed value may point into a loop item or into the very variable about
                    // to be replaced, so it is copied, and the copy is weighed and paid for. An
                    // owned value was bounded when it was built and is just moved.
                    Result kept = v->is_owned() ? Result(std::move(*v)) : made(std::move(*v).take(), n.line);
                    if (!kept) return std::unexpected(kept.error());
                    frames_.back().set(n.targets[0], std::move(*kept), steps_);
                    break;
                }
                case Node::K::if_: {
                    // The guard lowers the count again when the case is left. The parser bounds
                    // the same nesting, but with the limits given to compile; a render may be
                    // given others.
                    Level level(block_depth_);
                    if (block_depth_ > limits_.max_depth) return std::unexpected(depth_error(limits_.max_depth, n.line));
                    bool done = false;
                    for (const auto& [cond, body] : n.branches) {
                        // Conditions are tried in source order and only until one holds, so an
                        // elif may rely on the earlier ones having failed.
                        auto t = test(*cond);
                        if (!t) return std::unexpected(t.error());
                        if (*t) {
                            if (auto ok = run(body, out); !ok) return ok;
                            done = true;
                            break;
                        }
                    }
                    // body holds the else part; without an else it is empty and running it does
                    // nothing.
                    if (!done)
                        if (auto ok = run(n.body, out); !ok) return ok;
                    break;
                }
                case Node::K::for_: {
                    Level level(block_depth_);
                    if (block_depth_ > limits_.max_depth) return std::unexpected(depth_error(limits_.max_depth, n.line));
                    if (auto ok = run_for(n, out); !ok) return ok;
                    break;
                }
            }
        }
        return {};
    }

private:
    TemplateError output_error(int line) const {
        return render_error(fmt::format("output larger than {} bytes", limits_.max_output_bytes), line);
    }
    // Uses the same bound as the output: a single value larger than the whole output may be is
    // refused, even if it would not be printed.
    TemplateError value_error(int line) const {
        return render_error(fmt::format("value larger than {} bytes", limits_.max_output_bytes), line);
    }

    // Counts `n` steps of work against the render's budget.
    Check spend(std::uint64_t n, int line) {
        // The budget covers the whole render and is not reset between statements or loop passes.
        steps_ += n;
        if (steps_ > limits_.max_steps)
            return std::unexpected(render_error(fmt::format("render exceeded {} steps", limits_.max_steps), line));
        return {};
    }
    // Work already counted in steps_ (comparisons), checked against the budget.
    Check spent(int line) { return spend(0, line); }

    // Adds the weight of `v` as a member at `level` (1 for a member of the top value) to `w`;
    // stops once past either bound.
    void weigh(const bj::value& v, std::size_t level, Weight& w) const {
        // Tested on entry and again after each member, so weighing a huge value stops soon after
        // it passes a bound, and the recursion cannot run far beyond max_depth.
        if (w.bytes > limits_.max_output_bytes || w.depth > limits_.max_depth) return;
        switch (v.kind()) {
            case bj::kind::string: w.bytes += v.get_string().size(); return;
            case bj::kind::array:
                w.depth = std::max(w.depth, level);
                for (const auto& x : v.get_array()) {
                    w.bytes += 8;
                    weigh(x, level + 1, w);
                    if (w.bytes > limits_.max_output_bytes || w.depth > limits_.max_depth) return;
                }
                return;
            case bj::kind::object:
                w.depth = std::max(w.depth, level);
                for (const auto& [k, x] : v.get_object()) {
                    w.bytes += 8 + k.size();
                    weigh(x, level + 1, w);
                    if (w.bytes > limits_.max_output_bytes || w.depth > limits_.max_depth) return;
                }
                return;
            default: w.bytes += 8; return;
        }
    }
    Check within(const Weight& w, int line) const {
        if (w.depth > limits_.max_depth) return std::unexpected(depth_error(limits_.max_depth, line));
        if (w.bytes > limits_.max_output_bytes) return std::unexpected(value_error(line));
        return {};
    }
    // Adds a member to the weight of a sequence or map being built.
    Check add_member(Weight& w, const bj::value& member, std::size_t key_bytes, int line) {
        // The member is weighed as a value of its own and then moved one level down. Adding [1],
        // which weighs 16 bytes at depth 1, to an empty sequence gives 8 + 16 = 24 bytes at depth
        // 2.
        Weight m;
        weigh(member, 1, m);
        w.bytes += 8 + key_bytes + m.bytes;
        w.depth = std::max({w.depth, std::size_t{1}, m.depth + 1});
        return within(w, line);
    }
    // A value the render built (or copied), within the bounds and paid for.
    Result made(bj::value v, int line) {
        // Bounds first, then payment: one step plus one for each full 64 bytes, so a value of 640
        // bytes costs 11 steps.
        Weight w;
        weigh(v, 1, w);
        if (auto ok = within(w, line); !ok) return std::unexpected(ok.error());
        if (auto ok = spend(1 + w.bytes / 64, line); !ok) return std::unexpected(ok.error());
        return Value::own(std::move(v));
    }
    Result made(std::string s, int line) {
        if (s.size() > limits_.max_output_bytes) return std::unexpected(value_error(line));
        if (auto ok = spend(1 + s.size() / 64, line); !ok) return std::unexpected(ok.error());
        return Value::own(bj::string(s));
    }
    // Reading a string of `n` bytes.
    Check read(std::size_t n, int line) { return spend(n / 64, line); }
    // Serves if, not, and, or and the condition of a conditional expression. An undefined value is
    // an error here rather than false; "x is defined and x" works, because the and stops at the
    // first part.
    std::expected<bool, TemplateError> test(const Expr& e) {
        auto v = eval(e);
        if (!v) return std::unexpected(v.error());
        if (v->is_undefined()) return std::unexpected(undefined_error(*v, e.line));
        return truthy(v->get());
    }

    std::expected<void, TemplateError> run_for(const Node& n, std::string& out) {
        // Held in a local for the whole loop, because the loop variables borrow their values from
        // it or from keys.
        auto seq = eval(*n.expr);
        if (!seq) return std::unexpected(seq.error());
        if (seq->is_undefined()) return std::unexpected(undefined_error(*seq, n.line));
        const bj::value& s = seq->get();
        // A map iterates over its keys; a string over its characters.
        bj::array keys;
        Weight w;
        // Points at the sequence itself, which is not copied, or at keys once that has been
        // filled.
        const bj::array* items = nullptr;
        if (s.is_array()) {
            items = &s.get_array();
        } else if (s.is_object()) {
            for (const auto& [k, v] : s.get_object()) {
                // Checked with each key, so an oversized map is refused before all its keys are
                // copied.
                w.bytes += 16 + k.size();
                if (auto ok = within(w, n.line); !ok) return ok;
                keys.emplace_back(bj::string(k));
            }
            items = &keys;
        } else if (s.is_string()) {
            std::string_view text = s.get_string();
            // Continuation bytes (10xxxxxx) join the byte in front of them, so a two-byte
            // character such as é is one item.
            for (std::size_t i = 0; i < text.size();) {
                std::size_t len = 1;
                while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
                w.bytes += 8 + len;
                if (auto ok = within(w, n.line); !ok) return ok;
                keys.emplace_back(bj::string(text.substr(i, len)));
                i += len;
            }
            items = &keys;
        } else if (!s.is_null()) {
            return std::unexpected(render_error(template_kind_name(s) + " is not iterable", n.line));
        }
        // items stays null for a null value, which thus counts as empty instead of failing. The
        // else part runs in the surrounding frame, so a variable set there remains visible after
        // the loop.
        if (!items || items->empty()) return run(n.else_body, out);
        const std::size_t length = items->size();
        // Variables set in the body land in this frame and end with the loop. The outer frames
        // stay unchanged meanwhile, which also keeps a sequence borrowed from one of them in
        // place.
        frames_.emplace_back();
        for (std::size_t i = 0; i < length; ++i) {
            if (auto ok = spend(1, n.line); !ok) {
                frames_.pop_back();
                return ok;
            }
            // Fetched anew on each pass, since a nested loop in the body may have grown frames_
            // and moved its elements. Clearing it means that a variable set in one pass is gone in
            // the next.
            Frame& f = frames_.back();
            f.vars.clear();
            const bj::value& item = (*items)[i];
            if (n.targets.size() == 1) {
                f.vars.emplace_back(n.targets[0], Value::borrow(item));
            } else {
                // Unpacking asks for an exact match: "for k, v" takes pairs such as items gives,
                // and a longer or shorter sequence is an error.
                if (!item.is_array() || item.get_array().size() != n.targets.size()) {
                    frames_.pop_back();
                    return std::unexpected(render_error(
                        fmt::format("cannot unpack {} into {} names", template_kind_name(item), n.targets.size()), n.line));
                }
                for (std::size_t t = 0; t < n.targets.size(); ++t)
                    f.vars.emplace_back(n.targets[t], Value::borrow(item.get_array()[t]));
            }
            bj::object loop;
            loop.reserve(7);
            // For the first of three items: index 1, index0 0, revindex 3, revindex0 2, first
            // true, last false, length 3.
            loop["index"] = i + 1;
            loop["index0"] = i;
            loop["revindex"] = length - i;
            loop["revindex0"] = length - i - 1;
            loop["first"] = i == 0;
            loop["last"] = i + 1 == length;
            loop["length"] = length;
            f.vars.emplace_back("loop", Value::own(std::move(loop)));
            if (auto ok = run(n.body, out); !ok) {
                frames_.pop_back();
                return ok;
            }
        }
        frames_.pop_back();
        return {};
    }

    Result lookup(const std::string& name, int line) {
        // Innermost frame first, then the context, so a loop variable hides an outer variable and
        // both hide a context member. A name found nowhere is not an error yet; the place that
        // uses the value decides.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            // Variables of a frame stay in place while an expression is evaluated.
            if (const Value* v = it->find(name, steps_)) return v->is_undefined() ? *v : Value::borrow(v->get());
        if (auto it = context_.find(name); it != context_.end()) {
            // A value of the context is measured on its first use: everything the render reaches
            // from it (members, loop items, copies) then lies within the nesting bound.
            const bj::value* v = &it->value();
            // Compared by address, so a context variable read again and again in a loop is walked
            // only once.
            if (std::find(measured_.begin(), measured_.end(), v) == measured_.end()) {
                if (nested_deeper_than(*v, limits_.max_depth)) return std::unexpected(depth_error(limits_.max_depth, line));
                measured_.push_back(v);
            }
            return Value::borrow(*v);
        }
        return Value::undefined(name);
    }

    Result eval(const Expr& e) {
        // The parser bounded the tree with the limits given to compile; those given to render may
        // be smaller, so the depth is checked again.
        Level level(eval_depth_);
        if (eval_depth_ > limits_.max_depth) return std::unexpected(depth_error(limits_.max_depth, e.line));
        if (auto ok = spend(1, e.line); !ok) return std::unexpected(ok.error());
        switch (e.k) {
            case Expr::K::literal: return Value::borrow(e.literal);
            case Expr::K::var: return lookup(e.name, e.line);
            case Expr::K::attr: {
                auto base = eval(*e.args[0]);
                if (!base) return base;
                // A missing member is merely undefined, but going on from an undefined value
                // fails: if user has no address, user.address is undefined and user.address.city
                // is an error that names address.
                if (base->is_undefined()) return std::unexpected(undefined_error(*base, e.line));
                return member(std::move(*base), e.name, e);
            }
            case Expr::K::item: {
                auto base = eval(*e.args[0]);
                if (!base) return base;
                if (base->is_undefined()) return std::unexpected(undefined_error(*base, e.line));
                auto key = defined(*e.args[1]);
                if (!key) return key;
                return index(std::move(*base), key->get(), e);
            }
            case Expr::K::neg: {
                auto v = defined(*e.args[0]);
                if (!v) return v;
                const bj::value& x = v->get();
                // The negative of INT64_MIN does not fit in int64 and is refused. A uint64 above
                // INT64_MAX skips this branch and is negated as a float.
                if (auto i = as_int(x)) {
                    if (*i == INT64_MIN) return std::unexpected(overflow_error(e.line));
                    return Value::own(-*i);
                }
                if (is_number(x)) return Value::own(-as_double(x));
                return std::unexpected(render_error("cannot negate " + template_kind_name(x), e.line));
            }
            case Expr::K::not_: {
                auto t = test(*e.args[0]);
                if (!t) return std::unexpected(t.error());
                return Value::own(!*t);
            }
            case Expr::K::binary: return binary(e);
            case Expr::K::cond: {
                auto t = test(*e.args[1]);
                if (!t) return std::unexpected(t.error());
                // Only the chosen side is evaluated, so "x if x is defined else 'none'" works when
                // x is missing.
                if (*t) return eval(*e.args[0]);
                if (e.args.size() > 2) return eval(*e.args[2]);
                return Value::own(bj::string());
            }
            case Expr::K::list: {
                bj::array a;
                Weight w;
                for (const auto& item : e.args) {
                    auto v = defined(*item);
                    if (!v) return v;
                    // Weighed before the member is copied, so a literal that grows too large is
                    // refused without holding the excess.
                    if (auto ok = add_member(w, v->get(), 0, e.line); !ok) return std::unexpected(ok.error());
                    a.push_back(std::move(*v).take());
                }
                if (auto ok = spend(w.bytes / 64, e.line); !ok) return std::unexpected(ok.error());
                return Value::own(std::move(a));
            }
            case Expr::K::dict: {
                bj::object o;
                Weight w;
                for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
                    auto k = defined(*e.args[i]);
                    if (!k) return k;
                    auto v = defined(*e.args[i + 1]);
                    if (!v) return v;
                    // Keys are stored as text, so {1: 'a'} has the key "1". If a key repeats, the
                    // last value stays.
                    std::string key = to_text(k->get());
                    if (auto ok = add_member(w, v->get(), key.size(), e.line); !ok) return std::unexpected(ok.error());
                    o[key] = std::move(*v).take();
                }
                if (auto ok = spend(w.bytes / 64, e.line); !ok) return std::unexpected(ok.error());
                return Value::own(std::move(o));
            }
            case Expr::K::filter: return filter(e);
            case Expr::K::test: return test_expr(e);
            case Expr::K::call: return call(e);
        }
        return std::unexpected(render_error("bad expression", e.line));
    }

    // Evaluates and refuses an undefined result.
    Result defined(const Expr& e) {
        auto v = eval(e);
        if (v && v->is_undefined()) return std::unexpected(undefined_error(*v, e.line));
        return v;
    }

    // user.name and user['name'] both end here, the second by way of index. Digits on a sequence,
    // as in items.0, go the other way and become an index.
    Result member(Value base, const std::string& name, const Expr& e) {
        const bj::value& b = base.get();
        if (b.is_object()) {
            auto it = b.get_object().find(name);
            if (it == b.get_object().end()) return Value::undefined(name);
            return sub(base, it->value());
        }
        if (b.is_array() && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), i);
            if (ec != std::errc() || p != name.data() + name.size()) return Value::undefined(name);
            return index(std::move(base), bj::value(i), e);
        }
        return Value::undefined(name);
    }

    // A part of `base`: borrowed when base is, copied out when base is owned.
    static Value sub(const Value& base, const bj::value& part) {
        // An owned base is a temporary that goes away when the step is done, and a part borrowed
        // from it would dangle.
        return base.is_owned() ? Value::own(part) : Value::borrow(part);
    }

    Result index(Value base, const bj::value& key, const Expr& e) {
        const bj::value& b = base.get();
        if (b.is_array()) {
            auto i = as_int(key);
            if (!i) return std::unexpected(render_error("sequence index must be an integer", e.line));
            auto n = static_cast<std::int64_t>(b.get_array().size());
            // Negative indexes count from the end: with three items -1 becomes 2, while -4 becomes
            // -1 and lies outside. That gives an undefined value rather than an error, so the
            // default filter can step in.
            std::int64_t at = *i < 0 ? *i + n : *i;
            if (at < 0 || at >= n) return Value::undefined(fmt::format("[{}]", *i));
            return sub(base, b.get_array()[static_cast<std::size_t>(at)]);
        }
        if (b.is_object()) {
            if (!key.is_string()) return Value::undefined(to_text(key));
            return member(std::move(base), std::string(key.get_string()), e);
        }
        if (b.is_string()) {
            auto i = as_int(key);
            if (!i) return std::unexpected(render_error("string index must be an integer", e.line));
            std::string_view s = b.get_string();
            auto n = static_cast<std::int64_t>(s.size());
            std::int64_t at = *i < 0 ? *i + n : *i;
            if (at < 0 || at >= n) return Value::undefined(fmt::format("[{}]", *i));
            return Value::own(bj::string(s.substr(static_cast<std::size_t>(at), 1)));
        }
        return std::unexpected(render_error(template_kind_name(b) + " cannot be indexed", e.line));
    }

    Result binary(const Expr& e) {
        const std::string& op = e.name;
        // Handled before the operands are evaluated together, because the right side must stay
        // untouched when the left one decides. The result is the operand's own value, not a
        // boolean: '' or 'x' gives 'x', and 0 and 5 gives 0.
        if (op == "and" || op == "or") {
            auto l = test(*e.args[0]);
            if (!l) return std::unexpected(l.error());
            if (op == "and" ? !*l : *l) return eval(*e.args[0]);
            return eval(*e.args[1]);
        }
        // From here on both sides are evaluated, left first, and an undefined one is an error,
        // even in a comparison with ==.
        auto lv = defined(*e.args[0]);
        if (!lv) return lv;
        auto rv = defined(*e.args[1]);
        if (!rv) return rv;
        const bj::value& a = lv->get();
        const bj::value& b = rv->get();
        if (op == "==" || op == "!=") {
            // equal adds its comparisons straight to steps_, so the budget has to be checked right
            // after it.
            bool same = equal(a, b, steps_);
            if (auto ok = spent(e.line); !ok) return std::unexpected(ok.error());
            return Value::own(op == "==" ? same : !same);
        }
        // Joins the text forms of any two defined values: 1 ~ none gives "1none". The temporary
        // strings live until the call has returned, so passing views of them is fine.
        if (op == "~") return concatenated(to_text(a), to_text(b), e.line);
        if (op == "in" || op == "not in") {
            // For a string, in looks for a substring; for a sequence, an equal member; for a map,
            // a key, and there a left side that is not a string is simply not found.
            bool found = false;
            if (b.is_string()) {
                if (!a.is_string()) return std::unexpected(render_error("'in' on a string needs a string", e.line));
                if (auto ok = read(b.get_string().size(), e.line); !ok) return std::unexpected(ok.error());
                found = find_text(b.get_string(), a.get_string()) != std::string_view::npos;
            } else if (b.is_array()) {
                for (const auto& x : b.get_array())
                    if (equal(a, x, steps_)) found = true;
                if (auto ok = spent(e.line); !ok) return std::unexpected(ok.error());
            } else if (b.is_object()) {
                found = a.is_string() && b.get_object().contains(a.get_string());
            } else {
                return std::unexpected(render_error(template_kind_name(b) + " does not support 'in'", e.line));
            }
            return Value::own(op == "in" ? found : !found);
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            // c is negative, zero or positive as with compare. Numbers are compared as doubles and
            // strings by their bytes, so 'Z' comes before 'a'; other pairs are refused.
            int c = 0;
            if (is_number(a) && is_number(b)) {
                double x = as_double(a), y = as_double(b);
                c = x < y ? -1 : x > y ? 1 : 0;
            } else if (a.is_string() && b.is_string()) {
                c = std::string_view(a.get_string()).compare(b.get_string());
            } else {
                return std::unexpected(render_error("cannot compare " + template_kind_name(a) + " with " + template_kind_name(b), e.line));
            }
            bool r = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
            return Value::own(r);
        }
        if (op == "+" && a.is_string() && b.is_string()) return concatenated(a.get_string(), b.get_string(), e.line);
        if (op == "+" && a.is_array() && b.is_array()) {
            Weight wa, wb;
            weigh(a, 1, wa);
            weigh(b, 1, wb);
            // The two weights add up to that of the joined sequence, so the bounds are applied
            // before anything is copied.
            Weight w{wa.bytes + wb.bytes, std::max(wa.depth, wb.depth)};
            if (auto ok = within(w, e.line); !ok) return std::unexpected(ok.error());
            if (auto ok = spend(1 + w.bytes / 64, e.line); !ok) return std::unexpected(ok.error());
            bj::array out = a.get_array();
            for (const auto& x : b.get_array()) out.push_back(x);
            return Value::own(std::move(out));
        }
        if (!is_number(a) || !is_number(b))
            return std::unexpected(render_error(
                "unsupported operand types for " + op + ": " + template_kind_name(a) + " and " + template_kind_name(b), e.line));
        // Integer arithmetic needs an int64 on both sides. The / operator is left out of it and
        // divides as floats: 7 / 2 is 3.5, and 6 / 2 prints as 3.0.
        auto x = as_int(a), y = as_int(b);
        if (x && y && op != "/") {
            std::int64_t r = 0;
            if (op == "+" || op == "-" || op == "*") {
                // The builtins report overflow where plain signed arithmetic would be undefined. A
                // result out of range is an error and does not turn into a float.
                bool over = op == "+"   ? __builtin_add_overflow(*x, *y, &r)
                            : op == "-" ? __builtin_sub_overflow(*x, *y, &r)
                                        : __builtin_mul_overflow(*x, *y, &r);
                if (over) return std::unexpected(overflow_error(e.line));
                return Value::own(r);
            }
            // Must come before the integer divisions below, which are undefined for a zero
            // divisor.
            if (*y == 0) return std::unexpected(render_error("division by zero", e.line));
            // The one quotient that does not fit (and would trap).
            if (*x == INT64_MIN && *y == -1) {
                if (op == "%") return Value::own(0);
                return std::unexpected(overflow_error(e.line));
            }
            if (op == "//") {
                // C++ truncates toward zero, while // rounds down: -7 // 2 starts as -3 and, with
                // a remainder left and the signs differing, becomes -4.
                std::int64_t q = *x / *y;
                if ((*x % *y != 0) && ((*x < 0) != (*y < 0))) --q;
                return Value::own(q);
            }
            if (op == "%") {
                // The remainder takes the sign of the divisor and so fits the division above: -7 %
                // 2 starts as -1 and becomes 1, and -4 * 2 + 1 is -7 again.
                std::int64_t r = *x % *y;
                if (r != 0 && ((r < 0) != (*y < 0))) r += *y;
                return Value::own(r);
            }
        }
        // Reached when a side is a float or an integer beyond int64, and by / for any two numbers.
        double p = as_double(a), q = as_double(b);
        if (op == "+") return Value::own(p + q);
        if (op == "-") return Value::own(p - q);
        if (op == "*") return Value::own(p * q);
        // Floating-point division would quietly give infinity or NaN here; the error is the same
        // as for integers.
        if (q == 0) return std::unexpected(render_error("division by zero", e.line));
        if (op == "/") return Value::own(p / q);
        if (op == "//") return Value::own(std::floor(p / q));
        if (op == "%") return Value::own(std::fmod(p, q));
        return std::unexpected(render_error("unknown operator " + op, e.line));
    }

    static TemplateError overflow_error(int line) { return render_error("integer overflow", line); }

    Result concatenated(std::string_view a, std::string_view b, int line) {
        // Checked before the memory is reserved. made then charges the steps for the new string.
        if (a.size() + b.size() > limits_.max_output_bytes) return std::unexpected(value_error(line));
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return made(std::move(out), line);
    }

    std::expected<std::vector<Value>, TemplateError> eval_args(const Expr& e, std::size_t from) {
        std::vector<Value> out;
        for (std::size_t i = from; i < e.args.size(); ++i) {
            // Filters and calls evaluate their arguments up front, so an undefined argument fails
            // even where its value would not be needed, as in x|default(y) with x present and y
            // missing.
            auto v = defined(*e.args[i]);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }

    // One filter's call: its name, the value it applies to and its evaluated arguments.
    struct FilterCall {
        const Expr& e;
        Value subject;
        std::vector<Value> args;

        const std::string& name() const { return e.name; }
        int line() const { return e.line; }
        const bj::value& value() const { return subject.get(); }
        // Null stands for an argument that was not given, so filters test for it before they read
        // one.
        const bj::value* arg(std::size_t i) const { return i < args.size() ? &args[i].get() : nullptr; }
    };
    using Filter = Result (Renderer::*)(FilterCall&);

    Result filter(const Expr& e) {
        // Where several names share a method and differ in effect, as upper and lower do, the
        // method looks at c.name() to tell them apart. A new filter needs an entry here and a
        // method of type Filter.
        static const std::pair<std::string_view, Filter> filters[] = {
            {"safe", &Renderer::safe_filter},       {"string", &Renderer::string_filter},
            {"length", &Renderer::length_filter},   {"count", &Renderer::length_filter},
            {"upper", &Renderer::case_filter},      {"lower", &Renderer::case_filter},
            {"trim", &Renderer::case_filter},       {"capitalize", &Renderer::case_filter},
            {"title", &Renderer::case_filter},      {"replace", &Renderer::replace_filter},
            {"indent", &Renderer::indent_filter},   {"join", &Renderer::join_filter},
            {"first", &Renderer::end_filter},       {"last", &Renderer::end_filter},
            {"tojson", &Renderer::tojson_filter},   {"int", &Renderer::int_filter},
            {"float", &Renderer::float_filter},     {"abs", &Renderer::abs_filter},
            {"list", &Renderer::list_filter},       {"items", &Renderer::items_filter},
            {"reverse", &Renderer::reverse_filter}, {"sort", &Renderer::sort_filter},
            {"unique", &Renderer::unique_filter},
        };
        auto subject = eval(*e.args[0]);
        if (!subject) return subject;
        auto args = eval_args(e, 1);
        if (!args) return std::unexpected(args.error());
        FilterCall c{e, std::move(*subject), std::move(*args)};
        // Handled apart from the table because default is the filter that accepts an undefined
        // subject; the next check refuses one for the others.
        if (e.name == "default" || e.name == "d") return default_filter(c);
        if (c.subject.is_undefined()) return std::unexpected(undefined_error(c.subject, e.line));
        for (const auto& [name, member] : filters)
            if (name == e.name) return (this->*member)(c);
        return std::unexpected(render_error("unknown filter '" + e.name + "'", e.line));
    }

    // Refuses other kinds instead of converting them: 5|upper is an error, 5|string|upper is not.
    // The reading is charged here and the result later by made.
    std::expected<std::string, TemplateError> string_subject(const FilterCall& c) {
        const bj::value& v = c.value();
        if (!v.is_string())
            return std::unexpected(render_error("filter " + c.name() + " needs a string, got " + template_kind_name(v), c.line()));
        if (auto ok = read(v.get_string().size(), c.line()); !ok) return std::unexpected(ok.error());
        return std::string(v.get_string());
    }

    Result default_filter(FilterCall& c) {
        // Without a second argument only an undefined value is replaced: ''|default('x') stays
        // empty, and ''|default('x', true) gives 'x'. With no argument the replacement is an empty
        // string.
        bool use_default = c.subject.is_undefined();
        if (!use_default && c.arg(1) && truthy(*c.arg(1))) use_default = !truthy(c.value());
        if (use_default) return c.arg(0) ? made(*c.arg(0), c.line()) : Value::own(bj::string());
        return std::move(c.subject);
    }

    // Passes the value through. Output is written without escaping, so there is none to switch
    // off.
    Result safe_filter(FilterCall& c) { return std::move(c.subject); }

    Result string_filter(FilterCall& c) { return made(to_text(c.value()), c.line()); }

    Result length_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (v.is_string()) {
            if (auto ok = read(v.get_string().size(), c.line()); !ok) return std::unexpected(ok.error());
            return Value::own(char_count(v.get_string()));
        }
        if (v.is_array()) return Value::own(v.get_array().size());
        if (v.is_object()) return Value::own(v.get_object().size());
        return std::unexpected(render_error(template_kind_name(v) + " has no length", c.line()));
    }

    // upper, lower, trim, capitalize and title.
    Result case_filter(FilterCall& c) {
        const std::string& f = c.name();
        auto s = string_subject(c);
        if (!s) return std::unexpected(s.error());
        if (f == "upper") return made(upper(std::move(*s)), c.line());
        if (f == "lower") return made(lower(std::move(*s)), c.line());
        if (f == "trim") return made(std::string(trim_view(*s)), c.line());
        if (f == "capitalize") {
            // The rest is lowered as well: "hELLO" gives "Hello".
            std::string out = lower(*s);
            if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
            return made(std::move(out), c.line());
        }
        std::string out = lower(*s);
        // Set while the next letter would open a word. Anything but a letter opens one: "ab-cd 3x"
        // gives "Ab-Cd 3X".
        bool start = true;
        for (auto& ch : out) {
            if (std::isalpha(static_cast<unsigned char>(ch))) {
                if (start) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                start = false;
            } else {
                start = true;
            }
        }
        return made(std::move(out), c.line());
    }

    Result replace_filter(FilterCall& c) {
        auto s = string_subject(c);
        if (!s) return std::unexpected(s.error());
        if (!c.arg(0) || !c.arg(1) || !c.arg(0)->is_string() || !c.arg(1)->is_string())
            return std::unexpected(render_error("filter replace needs two strings", c.line()));
        // The bound goes into replace_all, so growth is stopped during the work and not after it.
        auto out = replace_all(*s, c.arg(0)->get_string(), c.arg(1)->get_string(), limits_.max_output_bytes);
        if (!out) return std::unexpected(value_error(c.line()));
        return made(std::move(*out), c.line());
    }

    Result indent_filter(FilterCall& c) {
        auto s = string_subject(c);
        if (!s) return std::unexpected(s.error());
        // A width below zero indents by nothing.
        std::size_t width = 4;
        // A string argument is used as the padding itself. A number is clamped to one past the
        // output bound, which limits the allocation of pad while an excessive width still fails
        // the check below as soon as a line needs it.
        if (c.arg(0) && !c.arg(0)->is_string())
            width = static_cast<std::size_t>(std::clamp<std::int64_t>(
                as_int(*c.arg(0)).value_or(4), 0, static_cast<std::int64_t>(limits_.max_output_bytes) + 1));
        std::string pad = c.arg(0) && c.arg(0)->is_string() ? std::string(c.arg(0)->get_string()) : std::string(width, ' ');
        // The first line is left alone unless the second argument is true.
        bool first = c.arg(1) && truthy(*c.arg(1));
        std::size_t lines = first && !s->empty() ? 1 : 0;
        // Counts the lines to be padded by the same rule as the loop that builds out; blank lines
        // and the end behind a final newline get nothing. With a width of 2, "a\n\nb\n" becomes
        // "a\n\n  b\n".
        for (std::size_t i = 0; i + 1 < s->size(); ++i)
            if ((*s)[i] == '\n' && (*s)[i + 1] != '\n') ++lines;
        // Divides instead of multiplying lines by pad.size(), which could overflow. The min keeps
        // the subtraction from wrapping.
        if (!pad.empty() && lines > (limits_.max_output_bytes - std::min(s->size(), limits_.max_output_bytes)) / pad.size())
            return std::unexpected(value_error(c.line()));
        std::string out = first && !s->empty() ? pad : "";
        for (std::size_t i = 0; i < s->size(); ++i) {
            out += (*s)[i];
            if ((*s)[i] == '\n' && i + 1 < s->size() && (*s)[i + 1] != '\n') out += pad;
        }
        return made(std::move(out), c.line());
    }

    Result join_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (!v.is_array()) return std::unexpected(render_error("filter join needs a sequence", c.line()));
        // Members are written as in output, so strings carry no quotes: ['a', 1, none]|join(', ')
        // gives "a, 1, none".
        std::string sep = c.arg(0) ? to_text(*c.arg(0)) : "";
        std::string out;
        bool first = true;
        for (const auto& x : v.get_array()) {
            if (!first) out += sep;
            first = false;
            write_value(out, x);
            if (out.size() > limits_.max_output_bytes) return std::unexpected(value_error(c.line()));
        }
        return made(std::move(out), c.line());
    }

    // first and last.
    Result end_filter(FilterCall& c) {
        const std::string& f = c.name();
        const bj::value& v = c.value();
        if (v.is_array()) {
            const auto& a = v.get_array();
            // Undefined rather than an error, so xs|first|default('none') covers an empty
            // sequence.
            if (a.empty()) return Value::undefined(f);
            return sub(c.subject, f == "first" ? a.front() : a.back());
        }
        if (v.is_string() && !v.get_string().empty()) {
            std::string_view s = v.get_string();
            return Value::own(bj::string(f == "first" ? s.substr(0, 1) : s.substr(s.size() - 1)));
        }
        return Value::undefined(f);
    }

    Result tojson_filter(FilterCall& c) {
        // Compact without an argument, one member per line with one. An argument that is not an
        // integer gives a width of 2.
        std::string text = bj::serialize(c.value());
        if (text.size() > limits_.max_output_bytes) return std::unexpected(value_error(c.line()));
        if (c.arg(0)) {
            const auto width = static_cast<std::size_t>(std::clamp<std::int64_t>(
                as_int(*c.arg(0)).value_or(2), 0, static_cast<std::int64_t>(limits_.max_output_bytes) + 1));
            auto indented = indented_json(text, width, c.line());
            if (!indented) return std::unexpected(indented.error());
            text = std::move(*indented);
        }
        return made(std::move(text), c.line());
    }

    // The compact JSON text with one member per line; a width below zero indents by nothing.
    std::expected<std::string, TemplateError> indented_json(const std::string& text, std::size_t indent_n, int line) {
        // Works on the text alone and relies on serialize writing no whitespace between tokens.
        // With a width of 2, {"a":[1]} becomes five lines: the opening brace, "a": [ indented by
        // 2, 1 by 4, ] by 2 and the closing brace by 0.
        std::string out;
        std::size_t depth = 0;
        bool in_string = false;
        auto new_line = [&]() -> Check {
            // The division stands in for depth * indent_n, which could overflow, and refuses the
            // padding before it is allocated.
            if (depth > 0 && indent_n > (limits_.max_output_bytes - std::min(out.size(), limits_.max_output_bytes)) / depth)
                return std::unexpected(value_error(line));
            out += '\n';
            out.append(depth * indent_n, ' ');
            if (out.size() > limits_.max_output_bytes) return std::unexpected(value_error(line));
            return {};
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (in_string) {
                out += c;
                // The character behind a backslash is copied unseen, so an escaped quote does not
                // end the string. Serialized JSON has one behind each backslash, which keeps
                // text[++i] in range.
                if (c == '\\') out += text[++i];
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') in_string = true;
            // An empty {} or [] stays on one line: neither of its brackets breaks the line, and
            // depth does not change.
            if ((c == '}' || c == ']') && !(i > 0 && (text[i - 1] == '{' || text[i - 1] == '['))) {
                if (depth > 0) --depth;
                if (auto ok = new_line(); !ok) return std::unexpected(ok.error());
            }
            out += c;
            if ((c == '{' || c == '[') && !(i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']'))) {
                ++depth;
                if (auto ok = new_line(); !ok) return std::unexpected(ok.error());
            } else if (c == ',') {
                if (auto ok = new_line(); !ok) return std::unexpected(ok.error());
            } else if (c == ':') {
                out += ' ';
            }
        }
        return out;
    }

    Result int_filter(FilterCall& c) {
        // NaN fails both range comparisons below and so takes the default like a float that is too
        // large.
        const bj::value& v = c.value();
        if (auto i = as_int(v)) return Value::own(*i);
        // Truncated toward zero; a float out of the integers' range takes the default.
        if (v.is_double() && v.get_double() > -9223372036854775808.0 && v.get_double() < 9223372036854775808.0)
            return Value::own(static_cast<std::int64_t>(v.get_double()));
        // The whole trimmed text has to be an integer: ' 42 ' gives 42, while '42px' and '3.7'
        // fall through to the default.
        if (v.is_string()) {
            std::int64_t i = 0;
            std::string_view s = trim_view(v.get_string());
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
            if (ec == std::errc() && p == s.data() + s.size()) return Value::own(i);
        }
        return c.arg(0) ? made(*c.arg(0), c.line()) : Value::own(0);
    }

    Result float_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (is_number(v)) return Value::own(as_double(v));
        if (v.is_string()) {
            // Copied because strtod needs a terminating zero. The emptiness test below is needed
            // too: for an empty string end sits at the start, which is also the end.
            std::string s(trim_view(v.get_string()));
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end == s.c_str() + s.size()) return Value::own(d);
        }
        return Value::own(0.0);
    }

    Result abs_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (auto i = as_int(v)) {
            // The absolute value of INT64_MIN does not fit in int64.
            if (*i == INT64_MIN) return std::unexpected(overflow_error(c.line()));
            return Value::own(*i < 0 ? -*i : *i);
        }
        if (is_number(v)) return Value::own(std::fabs(as_double(v)));
        return std::unexpected(render_error("filter abs needs a number", c.line()));
    }

    Result list_filter(FilterCall& c) {
        const bj::value& v = c.value();
        // A sequence passes through without a copy. A map gives its keys, and a number, boolean or
        // null gives an empty sequence.
        if (v.is_array()) return std::move(c.subject);
        bj::array out;
        Weight w;
        if (v.is_object()) {
            for (const auto& [k, x] : v.get_object()) {
                w.bytes += 8 + k.size();
                if (auto ok = within(w, c.line()); !ok) return std::unexpected(ok.error());
                out.emplace_back(bj::string(k));
            }
        } else if (v.is_string()) {
            for (char ch : v.get_string()) {
                w.bytes += 9;
                if (auto ok = within(w, c.line()); !ok) return std::unexpected(ok.error());
                out.emplace_back(bj::string(1, ch));
            }
        }
        return made(std::move(out), c.line());
    }

    Result items_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (!v.is_object()) return std::unexpected(render_error("filter items needs a map", c.line()));
        // Gives pairs of key and value, in the form that "for k, v in ..." unpacks.
        return made(items_of(v.get_object()), c.line());
    }

    Result reverse_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (v.is_array()) {
            bj::array out(v.get_array().rbegin(), v.get_array().rend());
            return made(std::move(out), c.line());
        }
        auto s = string_subject(c);
        if (!s) return std::unexpected(s.error());
        return made(std::string(s->rbegin(), s->rend()), c.line());
    }

    Result sort_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (!v.is_array()) return std::unexpected(render_error("filter sort needs a sequence", c.line()));
        // Numbers first, by value (NaN after the others), then the rest by their text: one
        // consistent order whatever the sequence holds.
        struct Key {
            int rank;  // 0 number, 1 NaN, 2 anything else
            double number;
            std::string text;
        };
        const bj::array& a = v.get_array();
        std::vector<Key> keys;
        // Keys are worked out once per member, so the comparisons do not have to build texts over
        // and over.
        keys.reserve(a.size());
        for (const auto& x : a) {
            if (is_number(x)) {
                double d = as_double(x);
                // NaN gets a rank of its own and a plain 0 as its number: comparing NaN with <
                // would break the strict weak ordering that stable_sort requires.
                keys.push_back({std::isnan(d) ? 1 : 0, std::isnan(d) ? 0.0 : d, {}});
            } else {
                keys.push_back({2, 0.0, to_text(x)});
                if (auto ok = read(keys.back().text.size(), c.line()); !ok) return std::unexpected(ok.error());
            }
        }
        // Positions are sorted instead of values, so a value is copied once, straight to its final
        // place.
        std::vector<std::size_t> order(a.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Charged before the sort as n times one more than the halvings of n: for 8 members 8 + 3
        // * 8 = 32 steps.
        std::uint64_t compares = a.size();
        for (std::size_t n = a.size(); n > 1; n /= 2) compares += a.size();
        if (auto ok = spend(compares, c.line()); !ok) return std::unexpected(ok.error());
        // Members with equal keys keep their order, for instance 1 and 1.0, or null and the string
        // 'none', which have the same text.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
            const Key &x = keys[i], &y = keys[j];
            if (x.rank != y.rank) return x.rank < y.rank;
            if (x.rank == 0) return x.number < y.number;
            return x.text < y.text;
        });
        bj::array out;
        out.reserve(a.size());
        for (std::size_t i : order) out.push_back(a[i]);
        return made(std::move(out), c.line());
    }

    Result unique_filter(FilterCall& c) {
        const bj::value& v = c.value();
        if (!v.is_array()) return std::unexpected(render_error("filter unique needs a sequence", c.line()));
        bj::array out;
        for (const auto& x : v.get_array()) {
            // Compares with the members kept so far and keeps the first of equal ones: [1, 1.0, 2]
            // gives [1, 2]. The cost grows with the square of the length, so the budget is checked
            // after each member.
            if (std::none_of(out.begin(), out.end(), [&](const bj::value& k) { return equal(k, x, steps_); }))
                out.push_back(x);
            if (auto ok = spent(c.line()); !ok) return std::unexpected(ok.error());
        }
        return made(std::move(out), c.line());
    }

    // Shared by the items filter and the items method of a map, so both give the same pairs.
    static bj::array items_of(const bj::object& o) {
        bj::array out;
        out.reserve(o.size());
        for (const auto& [k, x] : o) out.push_back(bj::array{bj::string(k), x});
        return out;
    }

    Result test_expr(const Expr& e) {
        const std::string& t = e.name;
        auto subject = eval(*e.args[0]);
        if (!subject) return subject;
        // Applies "is not", so the tests below state just their positive form.
        auto result = [&](bool r) { return Value::own(e.negate ? !r : r); };
        if (t == "defined") return result(!subject->is_undefined());
        if (t == "undefined") return result(subject->is_undefined());
        // defined and undefined have to come before this line; for the other tests an undefined
        // subject is an error.
        if (subject->is_undefined()) return std::unexpected(undefined_error(*subject, e.line));
        const bj::value& v = subject->get();
        if (t == "none") return result(v.is_null());
        if (t == "string") return result(v.is_string());
        if (t == "number") return result(is_number(v));
        if (t == "integer") return result(is_integer(v));
        if (t == "float") return result(v.is_double());
        if (t == "boolean") return result(v.is_bool());
        if (t == "mapping") return result(v.is_object());
        // A string counts as a sequence and as iterable, so a template that tells text from lists
        // asks "is string" first.
        if (t == "sequence") return result(v.is_array() || v.is_string());
        if (t == "iterable") return result(v.is_array() || v.is_string() || v.is_object());
        // Holds for the boolean itself and not for values that merely count as true: "1 is true"
        // gives false.
        if (t == "true") return result(v.is_bool() && v.get_bool());
        if (t == "false") return result(v.is_bool() && !v.get_bool());
        if (t == "even" || t == "odd") {
            auto i = as_int(v);
            if (!i) return std::unexpected(render_error("test " + t + " needs an integer", e.line));
            // The remainder of a negative odd number is -1, so it is compared with 0 and not with
            // 1: -3 is odd.
            return result((*i % 2 == 0) == (t == "even"));
        }
        // Only the tests from here on take arguments, so these are evaluated this late.
        auto args = eval_args(e, 1);
        if (!args) return std::unexpected(args.error());
        if ((t == "eq" || t == "equalto" || t == "sameas" || t == "ne") && args->size() == 1) {
            bool same = equal(v, (*args)[0].get(), steps_);
            if (auto ok = spent(e.line); !ok) return std::unexpected(ok.error());
            return result(t == "ne" ? !same : same);
        }
        if (t == "startingwith" && args->size() == 1 && v.is_string() && (*args)[0].get().is_string())
            return result(std::string_view(v.get_string()).starts_with((*args)[0].get().get_string()));
        if (t == "endingwith" && args->size() == 1 && v.is_string() && (*args)[0].get().is_string())
            return result(std::string_view(v.get_string()).ends_with((*args)[0].get().get_string()));
        return std::unexpected(render_error("unknown test '" + t + "'", e.line));
    }

    Result call(const Expr& e) {
        // The callee is examined as syntax and not evaluated, since range and the methods are not
        // values. A context variable called range does not hide the function, and a map with a
        // member called items still has its items method.
        const Expr& callee = *e.args[0];
        auto args = eval_args(e, 1);
        if (!args) return std::unexpected(args.error());
        auto arg = [&](std::size_t i) -> const bj::value* { return i < args->size() ? &(*args)[i].get() : nullptr; };
        if (callee.k == Expr::K::var && callee.name == "range") {
            std::int64_t start = 0, stop = 0, step = 1;
            std::vector<std::int64_t> n;
            for (auto& a : *args) {
                auto i = as_int(a.get());
                if (!i) return std::unexpected(render_error("range needs integers", e.line));
                n.push_back(*i);
            }
            // One argument is the end, two are start and end, and a third is the step: range(5, 0,
            // -2) gives 5, 3, 1.
            if (n.size() == 1) stop = n[0];
            else if (n.size() >= 2) {
                start = n[0];
                stop = n[1];
                if (n.size() > 2) step = n[2];
            }
            if (step == 0 || n.empty()) return std::unexpected(render_error("bad range arguments", e.line));
            bj::array out;
            for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
                // Checked while the sequence grows, so range(9000000000) fails early instead of
                // building the whole of it.
                if (out.size() > 100000) return std::unexpected(render_error("range too large", e.line));
                out.push_back(i);
                // If the next number lies outside int64, the sequence is complete. Without the
                // check i would wrap around and the loop would go on.
                if (__builtin_add_overflow(i, step, &i)) break;
            }
            return made(std::move(out), e.line);
        }
        // What remains are methods, which are written as an attribute of the value they work on.
        if (callee.k != Expr::K::attr) return std::unexpected(render_error("not callable", e.line));
        auto base = defined(*callee.args[0]);
        if (!base) return base;
        const bj::value& v = base->get();
        const std::string& m = callee.name;
        if (v.is_object()) {
            const auto& o = v.get_object();
            if (m == "items") return made(items_of(o), e.line);
            if (m == "keys" || m == "values") {
                bj::array out;
                for (const auto& [k, x] : o) {
                    if (m == "keys") out.emplace_back(bj::string(k));
                    else out.push_back(x);
                }
                return made(std::move(out), e.line);
            }
            if (m == "get" && arg(0) && arg(0)->is_string()) {
                auto it = o.find(arg(0)->get_string());
                if (it != o.end()) return made(it->value(), e.line);
                // A missing key gives the second argument or null, not an undefined value, so the
                // result can be printed and then reads "none".
                return arg(1) ? made(*arg(1), e.line) : Value::own(nullptr);
            }
        }
        if (v.is_string()) {
            if (auto ok = read(v.get_string().size(), e.line); !ok) return std::unexpected(ok.error());
            std::string s(v.get_string());
            if (m == "upper") return made(upper(std::move(s)), e.line);
            if (m == "lower") return made(lower(std::move(s)), e.line);
            if (m == "strip") return made(std::string(trim_view(s)), e.line);
            if ((m == "startswith" || m == "endswith") && arg(0) && arg(0)->is_string()) {
                std::string_view p = arg(0)->get_string();
                return Value::own(m == "startswith" ? std::string_view(s).starts_with(p) : std::string_view(s).ends_with(p));
            }
            if (m == "replace" && arg(0) && arg(1) && arg(0)->is_string() && arg(1)->is_string()) {
                auto out = replace_all(s, arg(0)->get_string(), arg(1)->get_string(), limits_.max_output_bytes);
                if (!out) return std::unexpected(value_error(e.line));
                return made(std::move(*out), e.line);
            }
            if (m == "split") {
                bj::array out;
                Weight w;
                // Weighs a piece as a member of the result before storing it, so splitting a long
                // text into very many small pieces stops at the bound.
                auto piece = [&](std::string_view p) -> Check {
                    w.bytes += 8 + p.size();
                    if (auto ok = within(w, e.line); !ok) return ok;
                    out.emplace_back(bj::string(p));
                    return {};
                };
                // A separator keeps empty pieces: 'a,,b' split at ',' gives 'a', '' and 'b'. An
                // empty separator would match without advancing, so it is treated as if none were
                // given.
                if (arg(0) && arg(0)->is_string() && !arg(0)->get_string().empty()) {
                    std::string_view sep = arg(0)->get_string();
                    std::size_t pos = 0;
                    for (;;) {
                        std::size_t at = find_text(s, sep, pos);
                        auto ok = piece(std::string_view(s).substr(pos, at == std::string::npos ? std::string::npos : at - pos));
                        if (!ok) return std::unexpected(ok.error());
                        if (at == std::string::npos) break;
                        pos = at + sep.size();
                    }
                } else {
                    std::string_view rest = s;
                    // Without a separator, runs of whitespace divide the text and no empty piece
                    // arises: ' a  b ' gives 'a' and 'b'.
                    for (;;) {
                        rest = trim_view(rest);
                        if (rest.empty()) break;
                        std::size_t at = 0;
                        while (at < rest.size() && !is_ascii_space(rest[at])) ++at;
                        if (auto ok = piece(rest.substr(0, at)); !ok) return std::unexpected(ok.error());
                        rest.remove_prefix(at);
                    }
                }
                return made(std::move(out), e.line);
            }
        }
        return std::unexpected(render_error(template_kind_name(v) + " has no method '" + m + "'", e.line));
    }

    const bj::object& context_;
    const TemplateLimits& limits_;
    // Scopes from the outermost to the innermost: lookup walks them backwards, and set writes to
    // the last one.
    std::vector<Frame> frames_;
    std::uint64_t steps_ = 0;
    // Blocks and expressions are counted separately, and either count is held to max_depth on its
    // own.
    std::size_t block_depth_ = 0;
    std::size_t eval_depth_ = 0;
    std::vector<const bj::value*> measured_;  // context values known to be within the bound
};

}  // namespace

// The result of a compile. A render reads it and writes nothing back.
struct Template::Impl {
    std::vector<Node> nodes;
    // Length of the source, from which render guesses its first allocation.
    std::size_t size_hint = 0;
};

TemplateLimits TemplateLimits::from_env() {
    TemplateLimits limits;
    // Zero leaves the default in place just as an absent value does, so a bound cannot be switched
    // off through the environment.
    auto positive = [](base::EnvVar var) -> std::optional<std::uint64_t> {
        auto n = base::env_u64(base::read_env_var(var));
        if (n && *n > 0) return n;
        return std::nullopt;
    };
    // A number that does not fit size_t is ignored rather than cut down to its low bits.
    if (auto n = positive(base::env::template_max_depth); n && *n <= SIZE_MAX) limits.max_depth = static_cast<std::size_t>(*n);
    if (auto n = positive(base::env::template_max_steps)) limits.max_steps = *n;
    if (auto n = positive(base::env::template_max_output_bytes); n && *n <= SIZE_MAX / 2)
        limits.max_output_bytes = static_cast<std::size_t>(*n);
    return limits;
}

const TemplateLimits& default_template_limits() {
    // Read on first use and fixed from then on; later changes to the environment have no effect.
    static const TemplateLimits limits = TemplateLimits::from_env();
    return limits;
}

std::expected<Template, TemplateError> Template::compile(std::string_view source) {
    return compile(source, default_template_limits());
}

// The try covers the whole function: segments, tokens and nodes grow with the source, and a failed
// allocation anywhere in between becomes an error value.
std::expected<Template, TemplateError> Template::compile(std::string_view source, const TemplateLimits& limits) try {
    // One final line break is dropped, so a text that ends in a newline does not add it to the
    // output. With two at the end, one remains.
    if (source.ends_with("\r\n")) source.remove_suffix(2);
    else if (source.ends_with('\n')) source.remove_suffix(1);
    auto segments = split(source);
    if (!segments) return std::unexpected(segments.error());
    auto nodes = Parser(std::move(*segments), 1 + count_lines(source, 0, source.size()), limits.max_depth).parse();
    if (!nodes) return std::unexpected(nodes.error());
    auto impl = std::make_shared<Impl>();
    impl->nodes = std::move(*nodes);
    impl->size_hint = source.size();
    return Template(std::move(impl));
} catch (const std::bad_alloc&) {
    return std::unexpected(TemplateError{TemplateError::Kind::render, "out of memory"});
} catch (const std::length_error&) {
    return std::unexpected(TemplateError{TemplateError::Kind::render, "out of memory"});
}

std::expected<std::string, TemplateError> Template::render(const boost::json::object& context) const {
    return render(context, default_template_limits());
}

// Memory running out despite the bounds still ends the render, not the process.
std::expected<std::string, TemplateError> Template::render(const boost::json::object& context,
                                                           const TemplateLimits& limits) const try {
    std::string out;
    // One and a half times the source length is a guess that saves early reallocations; the output
    // bound caps it.
    out.reserve(std::min(impl_->size_hint + impl_->size_hint / 2, limits.max_output_bytes));
    // The changing state of a render lives in this local object, so several renders of one
    // template share just the tree, which they only read.
    Renderer r(context, limits);
    // On failure the partial output is dropped together with out; the caller gets the error alone.
    if (auto ok = r.run(impl_->nodes, out); !ok) return std::unexpected(ok.error());
    return out;
} catch (const std::bad_alloc&) {
    return std::unexpected(TemplateError{TemplateError::Kind::render, "out of memory"});
} catch (const std::length_error&) {
    return std::unexpected(TemplateError{TemplateError::Kind::render, "out of memory"});
}

}  // namespace corvo::util
